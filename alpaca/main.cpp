// MireltoAlpaca: the ASCOM Alpaca server of the MIRELTO focuser.

#include "AlpacaDiscovery.h"
#include "AlpacaServer.h"
#include "FocuserWorker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Read end first, write end second, both -1 until QuitOnSignals has made the pipe. They are global
// because a signal handler is handed no pointer of the program's own.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where Qt calls, allocation and stdio are not allowed. It therefore only
// writes a byte, and the event loop does the rest through the notifier on the read end.
void OnSignal(int)
{
    const char c = 1;
    // The result can be ignored: if the pipe is full the write fails, but the bytes already
    // waiting wake the notifier just the same.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

// SIGTERM (systemd's stop) and SIGINT end the event loop, so that the
// focuser's port is closed and its lock released on the way out.
void QuitOnSignals(QCoreApplication &app)
{
    // O_NONBLOCK keeps the handler from hanging on a full pipe. If no pipe can be made, the
    // handlers are not installed and both signals keep their former action.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // A signal that comes before the event loop runs is not lost: its byte waits in the pipe and
    // ends the loop once that starts. The app owns the notifier.
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

// For errors at start-up: exit status 2 sets them apart from the 0 of an ordinary quit. As it does
// not return, callers may go on as if their check had passed.
[[noreturn]] void Fail(const QString &text)
{
    std::fprintf(stderr, "MireltoAlpaca: %s\n", qPrintable(text));
    std::exit(2);
}

// Text that is no number, a negative one or an empty value fails in toUInt. 70000 is read without
// error, so the range is checked before the cast, which would turn it into 4464.
quint16 PortOption(const QCommandLineParser &parser, const QString &name, quint16 fallback)
{
    if (!parser.isSet(name))
        return fallback;
    bool ok = false;
    const uint v = parser.value(name).toUInt(&ok);
    if (!ok || v > 65535)
        Fail(QStringLiteral("--%1 takes a port number from 0 to 65535, not \"%2\".").arg(name, parser.value(name)));
    return quint16(v);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("MireltoAlpaca"));
    // MIRELTO_VERSION has to be a plain string literal, since QStringLiteral takes nothing else.
    // The --version option prints it.
    QCoreApplication::setApplicationVersion(QStringLiteral(MIRELTO_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "ASCOM Alpaca server of the MIRELTO focuser: focuser 0 for imaging programs on the network,\n"
        "found by Alpaca discovery, with a set-up page at http://HOST:PORT/setup."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("device"),
                      QStringLiteral("A focuser's port: a device path or COMn; again for each further focuser (1, 2, ...)."),
                      QStringLiteral("PATH|COMn")});
    parser.addOption({QStringLiteral("device-dir"),
                      QStringLiteral("Serve every entry of this folder as a focuser too (e.g. /dev/mirelto, the udev rule's links)."),
                      QStringLiteral("DIR")});
    // The parser is given no default values: 11111 here and 32227 below are only help text. The
    // values that count are the fallbacks passed to PortOption, so change both together.
    parser.addOption({QStringLiteral("http-port"), QStringLiteral("HTTP port of the Alpaca API (default 11111; 0: any free port)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("bind"), QStringLiteral("Listen on this address only (default: all addresses)."),
                      QStringLiteral("ADDRESS")});
    parser.addOption({QStringLiteral("discovery-port"), QStringLiteral("UDP port of Alpaca discovery (default 32227; 0: no discovery)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("cors-origin"),
                      QStringLiteral("Let web pages of this one origin (e.g. http://host:8080) call the API."),
                      QStringLiteral("ORIGIN")});
    parser.addOption({QStringLiteral("settings-dir"),
                      QStringLiteral("Folder of the settings file and the focus history (default: $STATE_DIRECTORY, else\n"
                                     "$XDG_CONFIG_HOME/mirelto for the settings and $XDG_STATE_HOME/mirelto for the history)."),
                      QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("wire-log"),
                      QStringLiteral("Log every command to a focuser and every reply line, with the time and the port, to\n"
                                     "standard error (the service's journal).")});
    // Ends the program itself for --help, --version and unknown options.
    parser.process(app);

    QStringList devices = parser.values(QStringLiteral("device"));
    const QString deviceDir = parser.value(QStringLiteral("device-dir"));
    // An option left out and one given as empty text both read as empty, so contains() is what
    // catches an empty --device beside a valid one.
    if ((devices.isEmpty() && deviceDir.isEmpty()) || devices.contains(QString()))
        Fail(QStringLiteral("--device PATH|COMn or --device-dir DIR is required (see --help)."));
    if (devices.removeDuplicates() > 0)
        Fail(QStringLiteral("--device names the same port twice: one focuser has one server."));
    const quint16 httpPort = PortOption(parser, QStringLiteral("http-port"), 11111);
    const quint16 discoveryPort = PortOption(parser, QStringLiteral("discovery-port"), 32227);
    // Stays at all addresses unless --bind is given. setAddress only parses numeric addresses, so
    // a host name such as localhost is refused.
    QHostAddress bind = QHostAddress::Any;
    if (parser.isSet(QStringLiteral("bind")) && !bind.setAddress(parser.value(QStringLiteral("bind"))))
        Fail(QStringLiteral("--bind takes an IP address, not \"%1\".").arg(parser.value(QStringLiteral("bind"))));

    TAlpacaServerOptions options;
    options.devices = devices;
    options.deviceDir = deviceDir;
    options.settingsDir = parser.value(QStringLiteral("settings-dir"));
    if (parser.isSet(QStringLiteral("cors-origin"))) {
        // An origin is a scheme, a host and maybe a port: no wildcard, no path.
        const QString origin = parser.value(QStringLiteral("cors-origin"));
        const QUrl url(origin, QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
            || url.host().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment()
            || !url.userInfo().isEmpty())
            Fail(QStringLiteral("--cors-origin takes an origin such as http://host:8080, not \"%1\".").arg(origin));
        options.corsOrigin = origin;
    }

    QuitOnSignals(app);
    // Has to come before the server is made: a worker reads this switch once, in its constructor.
    TFocuserWorker::SetWireLogging(parser.isSet(QStringLiteral("wire-log")));
    // Declared after app, so it is destroyed before it when main returns.
    TAlpacaServer server(options);
    const auto logFocuser = [&server, &app](int n) {
        // With several focusers each line says whose it is.
        QObject::connect(&server.Focuser(n), &TAlpacaFocuser::LogLine, &app, [&server, n](const QString &text) {
            // Counted anew for each line, so focuser 0 gets its prefix as soon as a second focuser
            // is added.
            if (server.FocuserCount() > 1)
                std::fprintf(stderr, "focuser %d: %s\n", n, qPrintable(text));
            else
                std::fprintf(stderr, "%s\n", qPrintable(text));
        });
    };
    for (int n = 0; n < server.FocuserCount(); ++n)
        logFocuser(n);
    // The loop above covers the focusers present now; those added while the server runs get their
    // log connected here.
    QObject::connect(&server, &TAlpacaServer::FocuserAdded, &app, [&server, logFocuser](int n) {
        logFocuser(n);
        std::fprintf(stderr, "focuser %d: %s\n", n, qPrintable(server.PortPath(n)));
    });
    QString error;
    if (!server.Listen(bind, httpPort, &error))
        Fail(QStringLiteral("cannot listen on %1 port %2: %3").arg(bind.toString()).arg(httpPort).arg(error));
    // Port 0 turns discovery off, as MIRELTO_DISCOVERY_PORT=0 does for the
    // manager: clients then reach the server by its address.
    std::unique_ptr<TAlpacaDiscovery> discovery;
    if (discoveryPort != 0) {
        // Made only after Listen has succeeded, because with --http-port 0 the real port is not
        // known earlier.
        discovery = std::make_unique<TAlpacaDiscovery>(server.Port(), bind);
        if (!discovery->Start(discoveryPort, &error))
            Fail(QStringLiteral("cannot answer discovery on port %1: %2").arg(discoveryPort).arg(error));
        // Text left in error after a successful start is only a warning, and the server goes on.
        if (!error.isEmpty())
            std::fprintf(stderr, "MireltoAlpaca: discovery: %s\n", qPrintable(error));
    }
    QStringList ports;
    for (int n = 0; n < server.FocuserCount(); ++n) {
        // Trouble with settings or history is reported but does not stop the server.
        if (!server.Settings(n).LastError().isEmpty())
            std::fprintf(stderr, "MireltoAlpaca: %s\n", qPrintable(server.Settings(n).LastError()));
        if (!server.History(n).LastError().isEmpty())
            std::fprintf(stderr, "MireltoAlpaca: %s\n", qPrintable(server.History(n).LastError()));
        ports.append(server.PortPath(n));
    }

    // One line for the service's log and for programs that start the server:
    // the ports of focuser 0, 1, ... separated by commas.
    std::printf("LISTENING http=%u discovery=%u port=%s settings=%s\n", server.Port(), discovery ? uint(discovery->Port()) : 0u,
                qPrintable(ports.join(QLatin1Char(','))),
                qPrintable(server.FocuserCount() > 0 ? server.Settings(0).FilePath()
                                                     : QFileInfo(TAlpacaSettings::FolderFor(options.settingsDir)).absoluteFilePath()));
    // Into a pipe or file stdout is buffered in blocks, so without the flush a program waiting for
    // this line would not see it while the event loop runs.
    std::fflush(stdout);
    return app.exec();
}
