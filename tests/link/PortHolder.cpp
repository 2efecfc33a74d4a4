// Test helper: another program that holds a serial device open until its
// standard input is closed, or a user without rights on the device.
//   mirelto_port_holder qserialport <device>   QSerialPort (lock file, TIOCEXCL)
//   mirelto_port_holder flock <device>         open() plus an exclusive flock()
//   mirelto_port_holder open-as-nobody <COM n> drops root rights to "nobody",
//                                              opens COM n with the serial
//                                              component, prints the error text

#include "ComPort.h"

#include <QCoreApplication>
#include <QSerialPort>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s qserialport|flock <device>\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "open-as-nobody") == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            std::perror("dropping rights");
            return 1;
        }
        try {
            TComPort com(std::atoi(argv[2]));
            com.PutString("#QP!");
            std::printf("OPENED\n");
        } catch (const EComPortError &e) {
            std::printf("%s\n", e.what());
        }
        return 0;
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
