#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// A target whose input can name files the program then opens (the Alpaca
// server's port is any path a client posts) must not reach the machine's
// devices: a serial console or a terminal would be set to 9600 baud and
// written to. The process therefore runs in a mount namespace of its own in
// which /dev holds only null, zero and urandom, and the lock-file folders and
// /tmp are empty and private. As root that takes a mount namespace; otherwise a user
// namespace as well. Where neither can be made the target refuses to run.
inline void FuzzSandbox(const char *target)
{
    const auto fail = [target](const char *what) {
        std::fprintf(stderr, "%s: cannot isolate the devices (%s: %s); not fuzzing without\n", target, what,
                     std::strerror(errno));
        std::exit(2);
    };
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            fail("unshare");
        const auto write = [](const char *file, const std::string &text) {
            const int f = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool ok = f >= 0 && ::write(f, text.data(), text.size()) == ssize_t(text.size());
            if (f >= 0)
                ::close(f);
            return ok;
        };
        write("/proc/self/setgroups", "deny");
        if (!write("/proc/self/uid_map", std::to_string(uid) + ' ' + std::to_string(uid) + " 1")
            || !write("/proc/self/gid_map", std::to_string(gid) + ' ' + std::to_string(gid) + " 1"))
            fail("user namespace maps");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("private mounts");
    // The few devices kept are bound from the real ones through a staging
    // folder, which works in a user namespace too (mknod would not).
    char staging[] = "/tmp/mirelto-fuzz-dev-XXXXXX";
    if (!::mkdtemp(staging))
        fail("staging folder");
    const char *kept[] = {"null", "zero", "urandom"};
    for (const char *name : kept) {
        const std::string file = std::string(staging) + '/' + name;
        const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (f < 0)
            fail("staging file");
        ::close(f);
        if (::mount((std::string("/dev/") + name).c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
            fail("keeping a device");
    }
    if (::mount("none", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=755") != 0)
        fail("/dev");
    for (const char *name : kept) {
        const std::string device = std::string("/dev/") + name;
        const int f = ::open(device.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (f < 0)
            fail("device file");
        ::close(f);
        if (::mount((std::string(staging) + '/' + name).c_str(), device.c_str(), nullptr, MS_BIND, nullptr) != 0)
            fail("device bind");
    }
    for (const char *name : kept)
        ::umount2((std::string(staging) + '/' + name).c_str(), MNT_DETACH);
    for (const char *name : kept)
        ::unlink((std::string(staging) + '/' + name).c_str());
    ::rmdir(staging);
    // The lock-file folders, and /tmp, where the target keeps its settings:
    // in memory, where writing them costs no disk flush.
    for (const char *locks : {"/run/lock", "/var/lock", "/var/spool/locks", "/var/spool/uucp", "/etc/locks", "/tmp"}) {
        if (::access(locks, F_OK) == 0 && ::mount("none", locks, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=1m") != 0)
            fail(locks);
    }
}
