#include "PortLockFile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::string FirstLine(const char *file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string OwnProgramName()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    const std::string exe(buf, size_t(n));
    return exe.substr(exe.rfind('/') + 1);
}

std::string HostName()
{
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

bool DirUsable(const std::string &dir, const std::string &file)
{
    if (::access(dir.c_str(), R_OK) != 0)
        return false;
    return ::access(file.c_str(), F_OK) == 0 || ::access(dir.c_str(), W_OK) == 0;
}

// True when the lock at path is held by a running process other than us, or
// is being held under its flock(). pid receives the owner's pid when known.
bool HeldByOther(const std::string &path, long *pid)
{
    *pid = 0;
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line))
        *pid = std::strtol(line.c_str(), nullptr, 10);
    const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        const bool locked = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
        if (!locked)
            ::flock(probe, LOCK_UN);
        ::close(probe);
        if (locked)
            return true;
    }
    if (*pid > 0 && *pid != long(::getpid()))
        return ::kill(pid_t(*pid), 0) == 0 || errno == EPERM;
    return false;
}

} // namespace

TPortLockFile::~TPortLockFile()
{
    Release();
}

std::string TPortLockFile::PathFor(const std::string &device)
{
    // The directories QSerialPort tries, in its order.
    std::string name = device.compare(0, 5, "/dev/") == 0 ? device.substr(5) : device;
    for (char &c : name)
        if (c == '/')
            c = '_';
    name = "/LCK.." + name;
    const char *tmp = std::getenv("TMPDIR");
    const std::string dirs[] = {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp",
                                "/var/tmp", "/var/lock/lockdev", "/run/lock", tmp && *tmp ? tmp : "/tmp"};
    for (const std::string &dir : dirs) {
        if (DirUsable(dir, dir + name))
            return dir + name;
    }
    return std::string();
}

bool TPortLockFile::Acquire(const std::string &device, std::string *error)
{
    Release();
    const std::string file = PathFor(device);
    if (file.empty())
        return true;   // nowhere to lock: QSerialPort would not lock either
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (f >= 0) {
            const std::string contents = std::to_string(::getpid()) + "\n" + OwnProgramName() + "\n" + HostName()
                + "\n" + FirstLine("/etc/machine-id") + "\n" + FirstLine("/proc/sys/kernel/random/boot_id") + "\n";
            const bool written = ::write(f, contents.data(), contents.size()) == ssize_t(contents.size());
            if (!written || ::flock(f, LOCK_EX | LOCK_NB) != 0) {
                ::close(f);
                ::unlink(file.c_str());
                *error = "cannot write the lock file " + file;
                return false;
            }
            fd = f;
            path = file;
            return true;
        }
        if (errno != EEXIST) {
            *error = "cannot create the lock file " + file + ": " + std::strerror(errno);
            return false;
        }
        long pid = 0;
        if (HeldByOther(file, &pid)) {
            *error = "it is in use by another program"
                + (pid > 0 ? " (process " + std::to_string(pid) + ", lock file " + file + ")" : " (lock file " + file + ")");
            return false;
        }
        // Left behind by a program that has ended.
        ::unlink(file.c_str());
    }
    *error = "cannot take the lock file " + file;
    return false;
}

void TPortLockFile::Release()
{
    if (fd < 0)
        return;
    ::unlink(path.c_str());
    ::close(fd);
    fd = -1;
    path.clear();
}
