// Makes one device slow to open, for bench_alpaca only: loaded into the
// server with LD_PRELOAD, it delays every open of the path named by
// MIRELTO_SLOW_OPEN (compared after resolving links) by MIRELTO_SLOW_OPEN_MS
// milliseconds (default 2000), as a hung USB adapter or a Bluetooth serial
// link does. Every other open goes straight through.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

extern "C" {

// Decides by file identity, not spelling: with MIRELTO_SLOW_OPEN set to a link to /dev/ttyUSB0, an
// open of /dev/ttyUSB0 itself matches too.
static int IsSlow(int dirfd, const char *path)
{
    const char *target = getenv("MIRELTO_SLOW_OPEN");
    char wanted[PATH_MAX];
    char given[PATH_MAX];
    // realpath() resolves a relative path against the working directory, so one given relative to
    // another directory descriptor cannot be compared here and counts as not slow.
    if (!target || !path || (path[0] != '/' && dirfd != AT_FDCWD))
        return 0;
    // A path that does not resolve, such as that of an unplugged device, is not delayed: its open
    // goes on to the real call at once.
    if (!realpath(target, wanted) || !realpath(path, given))
        return 0;
    return strcmp(wanted, given) == 0;
}

static void Delay(void)
{
    const char *text = getenv("MIRELTO_SLOW_OPEN_MS");
    const long ms = text ? atol(text) : 2000;
    // 2500 ms becomes 2 s and 500 * 1000000 = 500000000 ns; the split keeps the nanoseconds below
    // one second, as nanosleep() requires.
    struct timespec t = {time_t(ms / 1000), (ms % 1000) * 1000000L};
    // A signal ends the sleep early and leaves the remaining time in t, so the next round sleeps
    // only the rest.
    while (nanosleep(&t, &t) != 0) {
    }
}

static mode_t ModeOf(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

// RTLD_NEXT finds the definition after this library's own; a plain lookup could return this
// wrapper and recurse without end. The pointer is kept per wrapper after its first call. The delay
// comes before the real open, so it blocks the calling thread.
#define SLOW_OPEN(name)                                                              \
    int name(const char *path, int flags, ...)                                       \
    {                                                                                \
        static int (*real)(const char *, int, ...);                                  \
        va_list args;                                                                \
        va_start(args, flags);                                                       \
        const mode_t mode = ModeOf(flags, args);                                     \
        va_end(args);                                                                \
        if (!real)                                                                   \
            real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name);         \
        if (IsSlow(AT_FDCWD, path))                                                  \
            Delay();                                                                 \
        return real(path, flags, mode);                                              \
    }

// As SLOW_OPEN, but the caller's dirfd goes both to the check and to the real call.
#define SLOW_OPENAT(name)                                                            \
    int name(int dirfd, const char *path, int flags, ...)                            \
    {                                                                                \
        static int (*real)(int, const char *, int, ...);                             \
        va_list args;                                                                \
        va_start(args, flags);                                                       \
        const mode_t mode = ModeOf(flags, args);                                     \
        va_end(args);                                                                \
        if (!real)                                                                   \
            real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name);    \
        if (IsSlow(dirfd, path))                                                     \
            Delay();                                                                 \
        return real(dirfd, path, flags, mode);                                       \
    }

// Programs built for 64-bit file offsets may call the 64 names, so each variant needs its own
// wrapper.
SLOW_OPEN(open)
SLOW_OPEN(open64)
SLOW_OPENAT(openat)
SLOW_OPENAT(openat64)

} // extern "C"
