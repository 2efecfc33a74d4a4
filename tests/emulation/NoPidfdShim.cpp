// Loaded with LD_PRELOAD into the tests of a cross build while they run under
// qemu-user on the build machine; never part of a program or the package.
//
// Qt starts processes through forkfd, which asks the kernel whether it has
// process file descriptors with waitid(P_PIDFD, ...) and, when it has, forks
// with clone(CLONE_PIDFD). Under Debian 12's qemu-user the first call reaches
// the kernel and succeeds, the clone is then refused by the emulator, and
// Qt 6.4 reports every QProcess start as a fork failure instead of falling
// back. Answering the question "no" (ENOSYS) makes Qt take its plain fork
// from the start. Everything else goes to the C library unchanged. On a real
// ARM machine none of this happens and nothing is preloaded.

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <sys/syscall.h>

namespace {
// <linux/wait.h>'s P_PIDFD; glibc 2.36 does not name it.
constexpr long WhichPidfd = 3;
using SyscallFunction = long (*)(long, ...);
}

// syscall() takes at most six arguments after the number, each passed as a
// long; they are handed on as they came, in the same places.
extern "C" long syscall(long number, ...) noexcept
{
    va_list args;
    va_start(args, number);
    long a[6];
    for (long &argument : a)
        argument = va_arg(args, long);
    va_end(args);
    bool refused = number == SYS_waitid && a[0] == WhichPidfd;
#ifdef SYS_clone3 // clone3 takes its flags (CLONE_PIDFD among them) in a structure
    refused = refused || number == SYS_clone3;
#endif
    if (refused) {
        errno = ENOSYS;
        return -1;
    }
    static const auto next = reinterpret_cast<SyscallFunction>(dlsym(RTLD_NEXT, "syscall"));
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
