// Both programs on Wayland: under Debian's weston with its headless back
// end, each program starts, maps its window (its surface is configured and
// a picture committed to it, as the protocol trace shows) and quits cleanly
// when its window is closed.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <memory>

#include "Processes.h"

namespace {

constexpr int Deadline = 30000;

// Where `pattern` first matches in the protocol trace from `from` on, or -1.
// The trace names an object "interface@id" up to libwayland 1.22 and
// "interface#id" from 1.23 on (Debian 13), so the patterns allow both.
qsizetype IndexOf(const QByteArray &trace, const QString &pattern, qsizetype from)
{
    if (from < 0)
        return -1;
    const QRegularExpressionMatch match
        = QRegularExpression(pattern).match(QString::fromLatin1(trace), from);
    return match.hasMatch() ? match.capturedStart() : -1;
}

} // namespace

class TstWaylandSmoke : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void startsMapsAndQuits_data();
    void startsMapsAndQuits();

private:
    std::unique_ptr<QTemporaryDir> runtimeDir;
    QString socketName;
    QProcess weston;
};

void TstWaylandSmoke::initTestCase()
{
    const QString westonPath = QStandardPaths::findExecutable(QStringLiteral("weston"));
    QVERIFY2(!westonPath.isEmpty(), "weston is not installed (Debian package weston)");
    // A private runtime folder and socket: nothing is shared with a desktop
    // session or a parallel test run.
    runtimeDir = std::make_unique<QTemporaryDir>();
    QVERIFY(runtimeDir->isValid());
    QVERIFY(QFile::setPermissions(runtimeDir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    socketName = QStringLiteral("mirelto-test-%1").arg(QCoreApplication::applicationPid());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir->path());
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    weston.setProcessEnvironment(env);
    weston.setProcessChannelMode(QProcess::ForwardedChannels);
    // The compositor and the programs end with the test, even when the test
    // itself is killed (a time-out of the test driver).
    weston.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    weston.start(westonPath, {QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--socket=") + socketName,
                              QStringLiteral("--no-config"), QStringLiteral("--idle-time=0"),
                              QStringLiteral("--width=1280"), QStringLiteral("--height=1024"),
                              QStringLiteral("--log=") + QDir(runtimeDir->path()).filePath(QStringLiteral("weston.log"))});
    QVERIFY2(weston.waitForStarted(Deadline), qPrintable(weston.errorString()));
    const QString socketPath = QDir(runtimeDir->path()).filePath(socketName);
    QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(socketPath) || weston.state() == QProcess::NotRunning,
                              "weston did not open its socket", Deadline);
    QVERIFY2(weston.state() == QProcess::Running, "weston ended at start");
}

void TstWaylandSmoke::cleanupTestCase()
{
    StopProcess(weston);
}

void TstWaylandSmoke::startsMapsAndQuits_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("title");
    QTest::newRow("MireltoManager") << QStringLiteral(MIRELTO_MANAGER_PATH) << QStringLiteral("MIRELTO");
    QTest::newRow("Mirelto_FirmwareUpgrade") << QStringLiteral(MIRELTO_FWUPGRADE_PATH)
                                             << QStringLiteral("Mirelto Firmware Upgrade");
}

void TstWaylandSmoke::startsMapsAndQuits()
{
    QFETCH(QString, program);
    QFETCH(QString, title);

    QTemporaryDir ports;
    QVERIFY(ports.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir->path());
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), socketName);
    env.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
    env.insert(QStringLiteral("MIRELTO_PORT_DIR"), ports.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), ports.path());
#ifdef MIRELTO_PRELOAD_FIRST
    // A sanitizer build: the AddressSanitizer runtime refuses to start
    // unless it is the first library loaded, ahead of the preloaded hook.
    env.insert(QStringLiteral("LD_PRELOAD"),
               QStringLiteral(MIRELTO_PRELOAD_FIRST ":" MIRELTO_CLOSEHOOK_PATH));
#else
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(MIRELTO_CLOSEHOOK_PATH));
#endif
#ifdef MIRELTO_LSAN_SUPPRESSIONS
    // Qt's Wayland client keeps what it binds until the process ends, which
    // the leak checker would report as the programs' leaks and fail their
    // exit. Suppressed by Qt's function names, which only the full stack of
    // an allocation shows (the fast unwinder stops in libwayland).
    env.insert(QStringLiteral("LSAN_OPTIONS"),
               QStringLiteral("suppressions=" MIRELTO_LSAN_SUPPRESSIONS ":print_suppressions=0"));
    const QString asanOptions = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asanOptions.isEmpty() ? QString() : asanOptions + QLatin1Char(':'))
                   + QStringLiteral("fast_unwind_on_malloc=0"));
#endif

    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QByteArray trace;
    connect(&p, &QProcess::readyRead, this, [&] { trace += p.readAll(); });
    p.start(program, {});
    QVERIFY2(p.waitForStarted(Deadline), qPrintable(p.errorString()));
    // A program that fails a check below is not left running.
    const auto stop = qScopeGuard([&p] {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(10000);
        }
    });

    // Mapped: the window got its role and title, acknowledged the
    // compositor's configure, then attached a buffer and committed it.
    auto mapped = [&] {
        const qsizetype titled = trace.indexOf(".set_title(\"" + title.toUtf8() + "\")");
        const qsizetype acked = trace.indexOf("ack_configure(", titled);
        const qsizetype attached = IndexOf(trace, QStringLiteral(R"(\.attach\(wl_buffer[@#])"), acked);
        return titled >= 0 && acked >= 0 && attached >= 0 && trace.indexOf(".commit()", attached) >= 0;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(mapped() || p.state() == QProcess::NotRunning,
                              "the window was not mapped on the compositor", Deadline);
    QVERIFY2(p.state() == QProcess::Running, trace.right(3000).constData());

    ::kill(pid_t(p.processId()), SIGUSR2);
    QVERIFY2(p.waitForFinished(Deadline), "the program did not end after its window was closed");
    trace += p.readAll();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    // The window was taken down over the protocol, not dropped with a
    // broken connection.
    QVERIFY2(IndexOf(trace, QStringLiteral(R"(xdg_toplevel[@#]\d+\.destroy\(\))"), 0) >= 0,
             trace.right(3000).constData());
    QVERIFY2(!trace.contains("Wayland connection broke"), trace.right(3000).constData());
    QVERIFY2(!trace.contains("protocol error"), trace.right(3000).constData());
}

QTEST_GUILESS_MAIN(TstWaylandSmoke)
#include "tst_wayland_smoke.moc"
