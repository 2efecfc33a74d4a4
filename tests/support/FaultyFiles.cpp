// The C library's calls are taken under their own names (asm labels), so the
// declarations of the system's headers, whatever they redirect, stay apart.
#undef _FORTIFY_SOURCE

#include "FaultyFiles.h"

#include <QByteArray>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// What one Arm call sets up, with the tally since then. Arm replaces it whole, so no count or path
// carries over from an earlier run, and the wrappers use it only while armed is set.
struct TArmed
{
    QByteArray folder; // with a trailing '/'
    FaultyFiles::TStep step = FaultyFiles::TStep::Create;
    int failAt = 0;
    // Indexed by the numeric value of TStep, so the size must match the number of its enumerators.
    int calls[4] = {0, 0, 0, 0};
    bool fired = false;
    // The extra byte stays zero, because the copies into these buffers write at most PATH_MAX
    // characters. That keeps even a cut path terminated.
    char firedOn[PATH_MAX + 1] = {};
    char flushed[8][PATH_MAX + 1] = {}; // the first ones flushed since Arm
    int flushes = 0;
    bool flushedBefore = false;
};

// Kept outside TArmed because Arm overwrites the whole state while this flag is down.
std::atomic<bool> armed{false};
TArmed state;

template <typename F>
F Real(const char *name)
{
    // RTLD_NEXT looks past the object holding this code, so the wrappers reach the C library's
    // function. A plain lookup could find the wrapper itself and recurse without end.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The path of the call looked at last.
thread_local const char *lastPath = nullptr;

bool InFolder(const char *path)
{
    // Set even when the path does not match. Fails reads it only for a concerned call, whose check
    // has just run on the same thread.
    lastPath = path;
    if (!path)
        return false;
    // With the folder "/tmp/a/", "/tmp/a/x" matches by its first 7 characters and "/tmp/a" by the
    // 6 before the slash, while "/tmp/ab" matches neither way.
    const QByteArray &f = state.folder;
    // The folder itself (a sync of it) or a file in it.
    return std::strncmp(path, f.constData(), size_t(f.size())) == 0
        || (std::strlen(path) == size_t(f.size() - 1) && std::strncmp(path, f.constData(), size_t(f.size() - 1)) == 0);
}

bool FdInFolder(int fd)
{
    char link[64];
    // Outlives the call because lastPath still points into it when Fails copies the path; one
    // buffer per thread keeps the threads' paths apart.
    thread_local char target[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    using TReadlink = ssize_t (*)(const char *, char *, size_t);
    static const TReadlink readLink = Real<TReadlink>("readlink");
    const ssize_t n = readLink(link, target, PATH_MAX);
    if (n <= 0)
        return false;
    // readlink does not terminate what it writes; reading at most PATH_MAX bytes leaves room for
    // this zero.
    target[n] = '\0';
    return InFolder(target);
}

// Whether this call of `step` is to fail; counts it.
bool Fails(FaultyFiles::TStep step, bool concerned)
{
    if (!concerned)
        return false;
    // Calls let through are counted too. With failAt 2, the first call gets count 1 and passes,
    // the second fails, and the third gets 3 and passes, so one arming fails at most one call.
    const int count = ++state.calls[int(step)];
    const char *path = lastPath ? lastPath : "";
    bool flushed = false;
    for (int i = 0; i < state.flushes; ++i)
        flushed = flushed || std::strcmp(state.flushed[i], path) == 0;
    if (step != state.step || state.failAt == 0 || count != state.failAt) {
        // Only a flush that is let through is remembered, once per path. The bound keeps the index
        // inside the eight slots; later paths are counted but not remembered.
        if (step == FaultyFiles::TStep::Sync && !flushed && state.flushes < 8)
            std::strncpy(state.flushed[state.flushes++], path, PATH_MAX);
        return false;
    }
    state.fired = true;
    state.flushedBefore = flushed;
    std::strncpy(state.firedOn, path, PATH_MAX);
    // The wrapper returns -1 without making the real call, so this is the error its caller finds.
    errno = EIO;
    return true;
}

bool Armed()
{
    return armed.load(std::memory_order_acquire);
}

bool Creates(int flags)
{
    // O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; testing for any of
    // them would count opening a plain folder as making a file.
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// Whether this call of the open family, making a file in the folder, fails.
bool CreateFails(const char *path, int flags)
{
    return Armed() && Fails(FaultyFiles::TStep::Create, Creates(flags) && InFolder(path));
}

} // namespace

namespace FaultyFiles {

void Arm(const QString &folder, TStep step, int n)
{
    // Lowered first so that calls arriving during the reset pass straight through. The release
    // store at the end pairs with the acquire load in Armed, so a thread that sees the flag also
    // sees the filled state.
    armed.store(false, std::memory_order_release);
    state = TArmed();
    state.folder = folder.toLocal8Bit();
    // The slash keeps a sibling whose name merely starts the same from matching, and InFolder
    // relies on it being there. Paths are compared as text, so the folder must be spelled as the
    // calls and /proc/self/fd give it.
    if (!state.folder.endsWith('/'))
        state.folder += '/';
    state.step = step;
    state.failAt = n;
    armed.store(true, std::memory_order_release);
}

void Disarm()
{
    // Leaves the state alone, so the counts and the failure can still be read until the next Arm.
    armed.store(false, std::memory_order_release);
}

int Calls(TStep step)
{
    return state.calls[int(step)];
}

bool Fired()
{
    return state.fired;
}

QString FiredOn()
{
    // Empty as long as nothing has failed.
    return QString::fromLocal8Bit(state.firedOn);
}

bool FlushedBefore()
{
    return state.flushedBefore;
}

QString StepName(TStep step)
{
    switch (step) {
    case TStep::Create:
        return QStringLiteral("create");
    case TStep::Write:
        return QStringLiteral("write");
    case TStep::Sync:
        return QStringLiteral("sync");
    case TStep::Place:
        return QStringLiteral("place");
    }
    return {};
}

} // namespace FaultyFiles

using FaultyFiles::TStep;

extern "C" {

// The labels stand on separate declarations because GCC does not accept one on a function
// definition.
int FaultyOpen(const char *path, int flags, ...) __asm__("open");
int FaultyOpen64(const char *path, int flags, ...) __asm__("open64");
int FaultyOpenAt(int dirfd, const char *path, int flags, ...) __asm__("openat");
int FaultyOpenAt64(int dirfd, const char *path, int flags, ...) __asm__("openat64");
ssize_t FaultyWrite(int fd, const void *data, size_t size) __asm__("write");
int FaultyFsync(int fd) __asm__("fsync");
int FaultyFdatasync(int fd) __asm__("fdatasync");
int FaultyRename(const char *from, const char *to) __asm__("rename");
int FaultyRenameAt(int fromDir, const char *from, int toDir, const char *to) __asm__("renameat");
int FaultyRenameAt2(int fromDir, const char *from, int toDir, const char *to, unsigned flags)
    __asm__("renameat2");
int FaultyLinkAt(int fromDir, const char *from, int toDir, const char *to, int flags) __asm__("linkat");

// Paths relative to a folder's descriptor are taken as they are: the
// writers under test give whole paths, or a descriptor with an empty path.

// The mode that follows the flags of a call that makes a file.
#define FAULTY_MODE(flags)                                                                                          \
    mode_t mode = 0;                                                                                                \
    if (Creates(flags)) {                                                                                           \
        va_list args;                                                                                               \
        va_start(args, flags);                                                                                      \
        mode = mode_t(va_arg(args, int));                                                                           \
        va_end(args);                                                                                               \
    }

using TOpen = int (*)(const char *, int, ...);
using TOpenAt = int (*)(int, const char *, int, ...);

int FaultyOpen(const char *path, int flags, ...)
{
    // The caller need not pass a mode unless the flags make a file, so it is read only then;
    // otherwise 0 is passed on.
    FAULTY_MODE(flags)
    static const TOpen real = Real<TOpen>("open");
    return CreateFails(path, flags) ? -1 : real(path, flags, mode);
}

int FaultyOpen64(const char *path, int flags, ...)
{
    FAULTY_MODE(flags)
    static const TOpen real = Real<TOpen>("open64");
    return CreateFails(path, flags) ? -1 : real(path, flags, mode);
}

int FaultyOpenAt(int dirfd, const char *path, int flags, ...)
{
    FAULTY_MODE(flags)
    static const TOpenAt real = Real<TOpenAt>("openat");
    return CreateFails(path, flags) ? -1 : real(dirfd, path, flags, mode);
}

int FaultyOpenAt64(int dirfd, const char *path, int flags, ...)
{
    FAULTY_MODE(flags)
    static const TOpenAt real = Real<TOpenAt>("openat64");
    return CreateFails(path, flags) ? -1 : real(dirfd, path, flags, mode);
}

ssize_t FaultyWrite(int fd, const void *data, size_t size)
{
    using T = ssize_t (*)(int, const void *, size_t);
    static const T real = Real<T>("write");
    // Armed comes first, so an unarmed write needs no path lookup. Descriptors 0 to 2 are neither
    // counted nor failed, which leaves the test's own output alone.
    if (Armed() && fd > 2 && Fails(TStep::Write, FdInFolder(fd)))
        return -1;
    return real(fd, data, size);
}

int FaultyFsync(int fd)
{
    using T = int (*)(int);
    static const T real = Real<T>("fsync");
    if (Armed() && Fails(TStep::Sync, FdInFolder(fd)))
        return -1;
    return real(fd);
}

int FaultyFdatasync(int fd)
{
    using T = int (*)(int);
    static const T real = Real<T>("fdatasync");
    // Shares the Sync count with fsync: one call of each makes two.
    if (Armed() && Fails(TStep::Sync, FdInFolder(fd)))
        return -1;
    return real(fd);
}

int FaultyRename(const char *from, const char *to)
{
    using T = int (*)(const char *, const char *);
    static const T real = Real<T>("rename");
    // Only the destination counts: a file moved into the folder from elsewhere is a Place, one
    // moved out is not. On failure the real rename never runs, so both names stay as they were.
    if (Armed() && Fails(TStep::Place, InFolder(to)))
        return -1;
    return real(from, to);
}

int FaultyRenameAt(int fromDir, const char *from, int toDir, const char *to)
{
    using T = int (*)(int, const char *, int, const char *);
    static const T real = Real<T>("renameat");
    if (Armed() && Fails(TStep::Place, InFolder(to)))
        return -1;
    return real(fromDir, from, toDir, to);
}

int FaultyRenameAt2(int fromDir, const char *from, int toDir, const char *to, unsigned flags)
{
    using T = int (*)(int, const char *, int, const char *, unsigned);
    static const T real = Real<T>("renameat2");
    if (Armed() && Fails(TStep::Place, InFolder(to)))
        return -1;
    return real(fromDir, from, toDir, to, flags);
}

int FaultyLinkAt(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    using T = int (*)(int, const char *, int, const char *, int);
    static const T real = Real<T>("linkat");
    // A file opened with O_TMPFILE gets its name this way, so linking shares the Place count with
    // the renames.
    if (Armed() && Fails(TStep::Place, InFolder(to)))
        return -1;
    return real(fromDir, from, toDir, to, flags);
}

} // extern "C"
