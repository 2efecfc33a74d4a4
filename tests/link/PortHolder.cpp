// Test helper: another program that holds a serial device open until its
// standard input is closed.
//   mirelto_port_holder qserialport <device>   QSerialPort (lock file, TIOCEXCL)
//   mirelto_port_holder flock <device>         open() plus an exclusive flock()

#include <QCoreApplication>
#include <QSerialPort>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s qserialport|flock <device>\n", argv[0]);
        return 2;
    }
    QSerialPort port;
    int fd = -1;
    if (std::strcmp(argv[1], "qserialport") == 0) {
        port.setPortName(QString::fromLocal8Bit(argv[2]));
        if (!port.open(QIODevice::ReadWrite)) {
            std::fprintf(stderr, "open: %s\n", qPrintable(port.errorString()));
            return 1;
        }
    } else {
        fd = ::open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            std::perror("open/flock");
            return 1;
        }
    }
    std::printf("HELD\n");
    std::fflush(stdout);
    char buf[64];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    if (fd >= 0)
        ::close(fd);
    return 0;
}
