// STMFlashLoader: flashes a firmware image into the focuser's STM32 through
// its serial bootloader. The upgrade tool starts it with a fixed command line
// and judges the result by the exit code alone: 0 means the image was
// written and verified.
#include "FlashJob.h"
#include "FlashLoaderWindow.h"
#include "FontUtils.h"
#include "LoaderOptions.h"
#include "MireltoApplication.h"
#include "PortUtils.h"
#include "WindowFrame.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>

namespace {

// Codes 2 to 5 come from the checks before a job exists, so the flasher has not been started by
// then. Code 1 comes only from a job that finished without success.
enum TExitCode {
    ExitOk = 0,
    ExitFlashFailed = 1,
    ExitBadArguments = 2,
    ExitNoPort = 3,
    ExitBadImage = 4,
    ExitNoFlasher = 5,
};

// 262144 bytes: an image of exactly this size passes, one byte more is refused.
constexpr qint64 FlashSize = 256 * 1024;

void Report(const QString &message)
{
    fprintf(stderr, "STMFlashLoader: %s\n", qPrintable(message));
    fflush(stderr);
}

} // namespace

int main(int argc, char *argv[])
{
    TWindowFrame::PrepareApplication();
    TMireltoApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("STMFlashLoader"));
    try {
        InstallFonts(); // the window speaks in the programs' typeface
    } catch (const std::exception &e) {
        // Flashing does not depend on a typeface: carry on with the default.
        Report(QString::fromLocal8Bit(e.what()));
    }

    TFlashLoaderWindow window;
    int exitCode = ExitOk;
    // The one path for every failure: it sets the code that main() returns, writes the message to
    // stderr and shows it in the window. Nothing else assigns exitCode after its start value, so
    // it stays ExitOk unless this runs.
    auto fail = [&](int code, const QString &message) {
        exitCode = code;
        Report(message);
        window.ShowOutcome(false, message);
    };

    TLoaderOptions options;
    QString serialMode = QStringLiteral("8e1");
    QString device;
    QString flasher;
    const QString parity = qEnvironmentVariable("MIRELTO_LOADER_PARITY").toLower();

    window.show();
    // The first failing check ends the chain. Parsing comes first because the later checks use
    // options. Only the last branch gives flasher a value, so a flasher that is not empty means
    // below that all checks have passed.
    if (const QString error = ParseLoaderOptions(app.arguments().mid(1), options); !error.isEmpty()) {
        fail(ExitBadArguments, QStringLiteral("Invalid command line: %1.").arg(error));
    } else if (!parity.isEmpty() && parity != QLatin1String("none") && parity != QLatin1String("even")) {
        fail(ExitBadArguments, QStringLiteral("MIRELTO_LOADER_PARITY must be 'none' or 'even', not '%1'.").arg(parity));
    } else if ((device = ComPortDevicePath(options.portNumber)).isEmpty()) {
        fail(ExitNoPort, QStringLiteral("COM%1 is not assigned to any serial device.").arg(options.portNumber));
    } else if (const QFileInfo image(options.imagePath); !image.isFile() || !image.isReadable()) {
        fail(ExitBadImage, QStringLiteral("Cannot read the firmware image %1.").arg(options.imagePath));
    } else if (image.size() == 0 || image.size() > FlashSize) {
        fail(ExitBadImage, QStringLiteral("The firmware image %1 is %2 bytes long; it must be 1 to %3 bytes.")
                               .arg(options.imagePath)
                               .arg(image.size())
                               .arg(FlashSize));
    } else {
        // Pseudo-terminals carry no parity: tests and simulators run 8N1.
        if (parity == QLatin1String("none"))
            serialMode = QStringLiteral("8n1");
        // The variable wins over the search in PATH, and its value is used as given.
        flasher = qEnvironmentVariable("MIRELTO_STM32FLASH");
        if (flasher.isEmpty())
            flasher = QStandardPaths::findExecutable(QStringLiteral("stm32flash"));
        if (flasher.isEmpty())
            fail(ExitNoFlasher, QStringLiteral("stm32flash is not installed (Debian package stm32flash)."));
    }

    TFlashJob *job = nullptr;
    if (!flasher.isEmpty()) {
        window.SetTarget(QStringLiteral("%1 to COM%2 (%3)")
                             .arg(QFileInfo(options.imagePath).fileName())
                             .arg(options.portNumber)
                             .arg(device));
        job = new TFlashJob(flasher, TFlashJob::FlashSteps(device, options.imagePath, serialMode), &window);
        // Connected before Start(), so that no signal of the first step is missed. The lambdas
        // hold main()'s locals by reference, which works because app.exec() returns before those
        // go out of scope.
        QObject::connect(job, &TFlashJob::StepStarted, &window,
                         [&window](int, const QString &title) { window.SetStep(title); });
        QObject::connect(job, &TFlashJob::Progress, &window, &TFlashLoaderWindow::SetProgress);
        QObject::connect(job, &TFlashJob::Finished, &window, [&](bool ok, const QString &message) {
            if (ok)
                window.ShowOutcome(true, QString());
            else
                fail(ExitFlashFailed, message);
        });
        window.SetBusy(true);
        job->Start();
    }

    // Runs after a failed check too, so that the window can show the reason. The exit code is read
    // only when the event loop has ended, since the job sets it from within the loop.
    app.exec();
    return exitCode;
}
