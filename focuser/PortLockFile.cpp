#include "PortLockFile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// The lock file names its holder by pid only, and pids come back: a holder
// counts only while it runs and has the device open. A process that is gone,
// a defunct one (ended, its exit not yet collected by its parent: it holds no
// files any more), or one that merely got the same number later does not.
bool HoldsDevice(long pid, const std::string &device)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    if (::access("/proc/self/stat", R_OK) != 0)
        return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;   // no /proc: all we can tell is that it exists
    std::ifstream statFile(proc + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat))
        return false;   // gone
    // "pid (name) S ...": the name may hold spaces and parentheses.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size())
        return false;
    const char state = stat[nameEnd + 2];
    if (state == 'Z' || state == 'X')
        return false;   // defunct
    DIR *fds = ::opendir((proc + "/fd").c_str());
    if (fds == nullptr)
        return errno != ENOENT;   // another user's process cannot be looked into: it may hold the device
    bool holds = false;
    while (const dirent *entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[PATH_MAX];
        const std::string link = proc + "/fd/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && device.compare(0, std::string::npos, target, std::size_t(n)) == 0) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

// Whether the lock open as lockFd is held: under its flock() (what this
// driver and the desktop programs keep while they hold a port), or by the
// process it names while that process has the device open. pid receives the
// named process, 0 when the file names none.
bool HeldByOther(int lockFd, const std::string &device, long *pid)
{
    *pid = 0;
    char text[128] = {};
    const ssize_t n = ::pread(lockFd, text, sizeof text - 1, 0);
    if (n > 0)
        *pid = std::strtol(text, nullptr, 10);
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        return true;
    ::flock(lockFd, LOCK_UN);
    if (*pid <= 0 || *pid == long(::getpid()))
        return false;
    return HoldsDevice(*pid, device);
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
        const int existing = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (existing < 0) {
            if (errno == ENOENT)
                continue;   // gone meanwhile: make it again
            *error = "cannot read the lock file " + file + ": " + std::strerror(errno);
            return false;
        }
        long pid = 0;
        if (HeldByOther(existing, device, &pid)) {
            ::close(existing);
            *error = "it is in use by another program"
                + (pid > 0 ? " (process " + std::to_string(pid) + ", lock file " + file + ")" : " (lock file " + file + ")");
            return false;
        }
        // A stale lock, taken over. Removed only if it is still the file that
        // was judged, not a fresh one that another program made meanwhile.
        struct stat judged {}, now {};
        if (::fstat(existing, &judged) == 0 && ::stat(file.c_str(), &now) == 0 && judged.st_dev == now.st_dev
            && judged.st_ino == now.st_ino)
            ::unlink(file.c_str());
        ::close(existing);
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
