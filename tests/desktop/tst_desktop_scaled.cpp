// Both programs under a private Xvfb with Qt asked to scale them
// (QT_SCALE_FACTOR in the program's environment), as a desktop at 150 % or
// 200 % does: the window is its layout times the factor in device pixels,
// the emblem on screen is the drawing rendered at that factor (by the same
// renderer the build uses) and not the standard picture blown up, the title
// strip drags the window, and at 2 the pointer still lights a button, a real
// click on a step button moves the focuser and the view tab switches to the
// full view.
#include "DesktopProgram.h"
#include "SimulatorProcess.h"
#include "XSession.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <unistd.h>

namespace {

constexpr int Deadline = 30000;
const QColor WindowColor(35, 35, 35);

// Mean difference per channel, 0 to 255.
double Difference(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    if (x.size() != y.size())
        return 255;
    double sum = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * x.width() * x.height());
}

// Pixels that differ by more than `tolerance` in some channel: where a soft
// edge and a sharp one part.
int Mismatched(const QImage &a, const QImage &b, int tolerance = 24)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    if (x.size() != y.size())
        return x.width() * x.height();
    int n = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            n += qAbs(qRed(p) - qRed(q)) > tolerance || qAbs(qGreen(p) - qGreen(q)) > tolerance
                 || qAbs(qBlue(p) - qBlue(q)) > tolerance;
        }
    return n;
}

int WhitePixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            n += qRed(p) >= 235 && qGreen(p) >= 235 && qBlue(p) >= 235;
        }
    return n;
}

} // namespace

class TstDesktopScaled : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void scaled_data();
    void scaled();

private:
    QProcessEnvironment Environment(const QString &portDir, double factor) const;
    // The title strip's emblem drawn by the renderer of the build at `factor`.
    QImage ReferenceEmblem(double factor, QSize device);
    // In device pixels of the window: layout pixels times the factor.
    static QPoint At(QPoint layout, double factor)
    {
        return QPoint(int(std::lround(layout.x() * factor)), int(std::lround(layout.y() * factor)));
    }
    static QRect At(const QRect &layout, double factor)
    {
        return QRect(At(layout.topLeft(), factor), At(layout.bottomRight() + QPoint(1, 1), factor) - QPoint(1, 1));
    }

    TXSession x;
    std::unique_ptr<QTemporaryDir> home;
};

void TstDesktopScaled::initTestCase()
{
    // Room for the manager's full view at 2 (2000 x 1168).
    QVERIFY2(x.Start(TXSession::Bare, QSize(2400, 1600)), qPrintable(x.ErrorString()));
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(TDesktopProgram::MakeHome(*home));
}

void TstDesktopScaled::cleanupTestCase()
{
    x.Stop();
}

QProcessEnvironment TstDesktopScaled::Environment(const QString &portDir, double factor) const
{
    QProcessEnvironment env = TDesktopProgram::Environment(x.DisplayName(), *home);
    env.remove(QStringLiteral("QT_ENABLE_HIGHDPI_SCALING"));
    env.remove(QStringLiteral("QT_SCREEN_SCALE_FACTORS"));
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(factor));
    env.insert(QStringLiteral("MIRELTO_PORT_DIR"), portDir);
    return env;
}

QImage TstDesktopScaled::ReferenceEmblem(double factor, QSize device)
{
    const QString png = home->filePath(QStringLiteral("logo-%1.png").arg(factor));
    if (!QFile::exists(png)) {
        QProcess render;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home->filePath(QStringLiteral("runtime")));
        render.setProcessEnvironment(env);
        render.setProcessChannelMode(QProcess::ForwardedChannels);
        render.start(QStringLiteral(MIRELTO_SVGRENDER_PATH),
                     {QStringLiteral("--font"), QStringLiteral(MIRELTO_FONT_DIR "/TitilliumWeb-Regular.ttf"),
                      QStringLiteral("--font"), QStringLiteral(MIRELTO_FONT_DIR "/TitilliumWeb-Bold.ttf"),
                      QStringLiteral("--scale"), QStringLiteral(MIRELTO_ART_DIR "/logoImage.svg"), png,
                      QString::number(std::lround(300 * factor)), QString::number(std::lround(40 * factor)),
                      QStringLiteral("rgb")});
        if (!render.waitForFinished(Deadline) || render.exitCode() != 0)
            return QImage();
    }
    return QImage(png).copy(QRect(QPoint(0, 0), device));
}

void TstDesktopScaled::scaled_data()
{
    QTest::addColumn<bool>("manager");
    QTest::addColumn<double>("factor");
    for (const double factor : {1.0, 1.5, 2.0}) {
        QTest::addRow("manager at %.1f", factor) << true << factor;
        QTest::addRow("upgrade tool at %.1f", factor) << false << factor;
    }
}

void TstDesktopScaled::scaled()
{
    QFETCH(bool, manager);
    QFETCH(double, factor);
    x.MovePointer(QPoint(x.ScreenSize().width() - 5, x.ScreenSize().height() - 5));

    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--qm"), QStringLiteral("1")}), qPrintable(sim.ErrorString()));
    TDesktopProgram program(QStringLiteral("%1").arg(manager ? QStringLiteral(MIRELTO_MANAGER_PATH)
                                                            : QStringLiteral(MIRELTO_FWUPGRADE_PATH)),
                           Environment(sim.PortDir(), factor));
    QVERIFY(program.process.waitForStarted(Deadline));
    const QString title = manager ? QStringLiteral("MIRELTO") : QStringLiteral("Mirelto Firmware Upgrade");
    const XWindowId window = x.WaitForWindow(program.process.processId(), title, Deadline);
    QVERIFY2(window, "the window was not mapped");
    // The window ground, right of the title strip's captions.
    const QPoint ground = At(manager ? QPoint(260, 40) : QPoint(200, 40), factor);
    QVERIFY2(WaitUntil([&] { return x.Pixel(x.ClientOrigin(window) + ground) == WindowColor; }, Deadline),
             "the window did not show its colours");

    // The pictures at twice their size are read only where a screen needs
    // them: an unscaled program never maps their bundle.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(program.process.processId()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const bool mapped = maps.readAll().contains("mirelto-pictures-2x.rcc");
    QVERIFY2(mapped == (factor != 1.0), mapped ? "the double set is mapped at 1" : "the double set is not mapped");

    // Its size in device pixels: the layout (the compact view) times the factor.
    const QSize layout = manager ? QSize(455, 584) : QSize(394, 220);
    const QSize device = x.Geometry(window).size();
    QVERIFY2(qAbs(device.width() - layout.width() * factor) <= 1 && qAbs(device.height() - layout.height() * factor) <= 1,
             qPrintable(QStringLiteral("%1 x %2 device pixels").arg(device.width()).arg(device.height())));

    // The emblem at the left end of the title strip (the captions start at
    // 34): the drawing rendered at the factor...
    const QSize emblem(int(33 * factor), int(40 * factor));
    const QImage shown = x.Grab(QRect(x.ClientOrigin(window), emblem));
    const QImage reference = ReferenceEmblem(factor, emblem);
    QVERIFY2(!reference.isNull(), "the drawing could not be rendered");
    const double offDrawing = Difference(shown, reference);
    const int edgesOffDrawing = Mismatched(shown, reference);
    QVERIFY2(offDrawing < 2.0 && edgesOffDrawing <= 12,
             qPrintable(QStringLiteral("the emblem differs from its drawing by %1 on average, %2 pixels clearly")
                            .arg(offDrawing)
                            .arg(edgesOffDrawing)));
    // ...and not the standard picture blown up, smoothly or not.
    if (factor != 1.0) {
        const QImage standard = QImage(QStringLiteral(MIRELTO_PNG_DIR "/LOGOIMAGE.png"));
        QVERIFY(!standard.isNull());
        for (const Qt::TransformationMode mode : {Qt::SmoothTransformation, Qt::FastTransformation}) {
            const QImage blownUp =
                standard.scaled(QSize(std::lround(300 * factor), std::lround(40 * factor)), Qt::IgnoreAspectRatio, mode)
                    .copy(QRect(QPoint(0, 0), emblem));
            const int edgesOffBlownUp = Mismatched(shown, blownUp);
            QVERIFY2(edgesOffBlownUp >= 20 + 2 * edgesOffDrawing,
                     qPrintable(QStringLiteral("the emblem is the standard picture blown up (%1 pixels differ, %2 "
                                               "from the drawing)")
                                    .arg(edgesOffBlownUp)
                                    .arg(edgesOffDrawing)));
        }
    }

    // The title strip drags the window: it follows the pointer, in device
    // pixels, to within the rounding of a fractional factor.
    {
        const QPoint before = x.ClientOrigin(window);
        const QPoint start = before + At(QPoint(150, 20), factor);
        x.MovePointer(start);
        x.Press();
        const QPoint travel(90, 60);
        bool nudged = false;
        QPoint reached;
        const bool followed = WaitUntil(
            [&] {
                nudged = !nudged;
                const QPoint p = start + travel + (nudged ? QPoint(1, 0) : QPoint(0, 0));
                x.MovePointer(p);
                return WaitUntil(
                    [&] {
                        reached = x.ClientOrigin(window) - before;
                        return (reached - (p - start)).manhattanLength() <= 2;
                    },
                    200);
            },
            Deadline);
        x.Release();
        QVERIFY2(followed, qPrintable(QStringLiteral("the window moved by %1, %2 instead of following the pointer")
                                          .arg(reached.x())
                                          .arg(reached.y())));
        x.MovePointer(QPoint(x.ScreenSize().width() - 5, x.ScreenSize().height() - 5));
    }

    if (factor != 2.0)
        return;
    const QPoint origin = x.ClientOrigin(window);
    if (!manager) {
        // A bitmap button lights up under the pointer and goes dark again.
        const QRect select = At(QRect(40, 120, 152, 59), factor).translated(origin);
        const QImage before = x.Grab(select);
        x.MovePointer(select.center());
        QVERIFY2(WaitUntil([&] { return x.Grab(select) != before; }, Deadline), "no highlight under the pointer");
        x.MovePointer(origin + At(QPoint(10, 112), factor));
        QVERIFY2(WaitUntil([&] { return x.Grab(select) == before; }, Deadline), "the highlight stays");
        return;
    }

    // Connected to the simulated focuser through the port list and
    // "Open/Close", clicked where they are at this factor.
    x.Click(origin + At(QPoint(348, 317), factor));
    QVERIFY2(WaitUntil([&] { return !x.PopupsOf(program.process.processId()).isEmpty(); }, Deadline),
             "the port list did not open");
    const XWindowId popup = x.PopupsOf(program.process.processId()).constFirst();
    x.Key("Down");
    x.Key("Return");
    QVERIFY(x.WaitUntilUnmapped(popup, Deadline));
    x.Click(origin + At(QPoint(332, 346), factor));
    QVERIFY2(sim.WaitForCommand(QStringLiteral("#QSN!"), Deadline), "Open/Close did not connect");
    const QRect stop = At(QRect(181, 455, 89, 85), factor).translated(origin);
    QVERIFY2(WaitUntil([&] { return WhitePixels(x.Grab(stop)) > 0; }, Deadline), "STOP did not turn enabled");

    // The step button lights up under the pointer, and a click moves.
    const QRect step = At(QRect(104, 389, 74, 56), factor).translated(origin);
    const QImage normal = x.Grab(step);
    x.MovePointer(step.center());
    QVERIFY2(WaitUntil([&] { return x.Grab(step) != normal; }, Deadline), "the step button shows no highlight");
    auto goTos = [&] {
        int n = 0;
        for (const QString &c : sim.ReceivedCommands())
            n += c.startsWith(QLatin1String("#GT"));
        return n;
    };
    QCOMPARE(goTos(), 0);
    x.Click(step.center());
    QVERIFY2(WaitUntil([&] { return goTos() == 1; }, Deadline), "a click on the step button sent no move");

    // The view tab at the right edge opens the full view: 1000 layout pixels.
    x.Click(origin + At(QPoint(440, 95), factor));
    QVERIFY2(WaitUntil([&] { return qAbs(x.Geometry(window).width() - 1000 * factor) <= 1; }, Deadline),
             qPrintable(QStringLiteral("the full view is %1 device pixels wide").arg(x.Geometry(window).width())));
}

QTEST_GUILESS_MAIN(TstDesktopScaled)
#include "tst_desktop_scaled.moc"
