// Processor time the firmware upgrade tool uses while it waits for the
// focuser's port to go away and to come back (the two port waits of an
// upgrade), measured in-process with getrusage around each wait.
//
//   bench_fwupgrade [--seconds N] [--screenshots DIR]   (default 10 s per wait)
//
// With --screenshots, pictures of the window at start, with a file chosen
// and during each wait are saved in DIR.
//
// The port is a real pseudo-terminal published in a temporary port folder.
// The program starts an upgrade, lets the first wait run N seconds with the
// port present, removes the port, lets the second wait run N seconds with
// the port absent, then abandons the upgrade with the band's cancel button.
#include "FontUtils.h"
#include "MireltoFmwWin.h"
#include "PortUtils.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct TSample
{
    double cpu = 0;
    qint64 wallMs = 0;
};

void Report(const char *what, const TSample &s)
{
    const double percent = 100.0 * s.cpu / (double(s.wallMs) / 1000.0);
    std::printf("%-44s %8.1f ms CPU in %6.1f s wall = %6.3f %% of one core\n", what, s.cpu * 1000.0,
                double(s.wallMs) / 1000.0, percent);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    InstallFonts();
    int seconds = 10;
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--seconds"));
    if (at > 0 && at + 1 < args.size())
        seconds = qMax(1, args[at + 1].toInt());
    const int shotsAt = args.indexOf(QStringLiteral("--screenshots"));
    const QString shots = shotsAt > 0 && shotsAt + 1 < args.size() ? args[shotsAt + 1] : QString();

    QTemporaryDir portDir;
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(portDir.path()));
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "cannot make a pseudo-terminal\n");
        return 1;
    }
    const QString link = portDir.filePath(QStringLiteral("COM3"));
    if (!QFile::link(QString::fromLocal8Bit(ptsname(master)), link)) {
        std::fprintf(stderr, "cannot publish COM3\n");
        return 1;
    }

    // One look at the port, for comparison with a loop that looks back to back.
    {
        QElapsedTimer t;
        t.start();
        const int rounds = 2000;
        double before = CpuSeconds();
        for (int i = 0; i < rounds; ++i)
            (void)IsComPortConfigured(3);
        std::printf("one port test (IsComPortConfigured)          %8.1f us CPU, %6.1f us wall\n",
                    (CpuSeconds() - before) * 1e6 / rounds, double(t.nsecsElapsed()) / 1e3 / rounds);
    }

    QTemporaryDir programDir;
    const QString image = programDir.filePath(QStringLiteral("fw.bin"));
    if (!QFile(image).open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot make the firmware image %s\n", qPrintable(image));
        return 1;
    }

    TMireltoFmwWindow window;
    window.SetPauses(200, 50);
    window.show();
    auto shoot = [&](const char *name) {
        if (!shots.isEmpty())
            window.grab().save(QDir(shots).filePath(QLatin1String(name)));
    };
    QTest::qWait(50);
    shoot("fw-start.png");
    auto *combo = window.findChild<QComboBox *>(QStringLiteral("PortCombo"));
    combo->setCurrentIndex(combo->findText(QStringLiteral("COM3")));
    // The file choice goes through the dialog in the tests; here it is made
    // as the dialog would leave it. The window makes its dialog when the
    // button is clicked, so it is found once it shows.
    QTimer::singleShot(0, &window, [&] {
        QFileDialog *dialog = nullptr;
        if (!QTest::qWaitFor([&] { return (dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())); },
                             5000))
            return;
        dialog->selectFile(image);
        static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
    });
    QWidget *select = window.findChild<QWidget *>(QStringLiteral("btnSelFirmware"));
    QTest::mouseClick(select, Qt::LeftButton, Qt::NoModifier, select->rect().center());
    if (window.FirmwareFilename().isEmpty()) {
        std::fprintf(stderr, "no firmware chosen\n");
        return 1;
    }

    shoot("fw-chosen.png");
    auto *band = window.findChild<QLabel *>(QStringLiteral("OperationLabel"));
    auto *cancel = window.findChild<QAbstractButton *>(QStringLiteral("CancelWaitButton"));
    TSample gone, back;
    int stage = 0;
    double cpuStart = 0;
    QElapsedTimer wall;
    QTimer driver;
    driver.setInterval(1000);
    QObject::connect(&driver, &QTimer::timeout, &window, [&] {
        const QColor colour = band->palette().color(QPalette::Window);
        if (stage == 0 && band->isVisible() && colour == QColor(255, 0, 0)) {
            shoot("fw-wait-unplug.png");
            stage = 1; // first wait under way: measure from here
            cpuStart = CpuSeconds();
            wall.start();
        } else if (stage == 1 && wall.elapsed() >= seconds * 1000) {
            gone = {CpuSeconds() - cpuStart, wall.elapsed()};
            stage = 2;
            QFile::remove(link); // the device is unplugged
        } else if (stage == 2 && band->isVisible() && colour == QColor(0, 128, 0)) {
            shoot("fw-wait-replug.png");
            stage = 3;
            cpuStart = CpuSeconds();
            wall.start();
        } else if (stage == 3 && wall.elapsed() >= seconds * 1000) {
            back = {CpuSeconds() - cpuStart, wall.elapsed()};
            stage = 4;
            cancel->click();
        }
    });
    driver.start();
    QWidget *upload = window.findChild<QWidget *>(QStringLiteral("btnUpdate"));
    QTest::mouseClick(upload, Qt::LeftButton, Qt::NoModifier, upload->rect().center());
    // The click only starts the upgrade; it runs on in the event loop.
    const bool ended = QTest::qWaitFor([&] { return stage == 4 && !window.ProcedureRunning(); },
                                       (2 * seconds + 60) * 1000);
    driver.stop();

    if (stage != 4) {
        std::fprintf(stderr, "the procedure did not reach both waits (stage %d)\n", stage);
        return 1;
    }
    if (!ended) {
        std::fprintf(stderr, "the procedure did not end after it was cancelled\n");
        return 1;
    }
    std::printf("(the measurement includes a 1 s driver timer and the offscreen event loop)\n");
    Report("wait for the port to go away (port present)", gone);
    Report("wait for the port to come back (port absent)", back);
    ::close(master);
    return 0;
}
