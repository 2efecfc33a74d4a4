#include "AlpacaServer.h"

#include "PortUtils.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>

#include <algorithm>

namespace {

using TProtocol = TAlpacaProtocol;

// The members of focuser 0 and the HTTP method each is called with.
struct TMember
{
    const char *name;
    bool put;
    // Needs a connected focuser.
    bool needsFocuser;
};

constexpr TMember Members[] = {
    {"absolute", false, false},       {"connected", false, false},     {"connecting", false, false},
    {"description", false, false},    {"devicestate", false, true},    {"driverinfo", false, false},
    {"driverversion", false, false},  {"interfaceversion", false, false}, {"ismoving", false, true},
    {"maxincrement", false, false},   {"maxstep", false, false},       {"name", false, false},
    {"position", false, true},        {"stepsize", false, false},      {"supportedactions", false, false},
    {"tempcomp", false, false},       {"tempcompavailable", false, false}, {"temperature", false, true},
    {"action", true, false},          {"commandblind", true, false},   {"commandbool", true, false},
    {"commandstring", true, false},   {"connect", true, false},        {"connected", true, false},
    {"disconnect", true, false},      {"halt", true, true},            {"move", true, true},
    {"tempcomp", true, false},
};

const TMember *FindMember(const QString &name, bool put, bool *otherMethod)
{
    *otherMethod = false;
    for (const TMember &m : Members) {
        if (name != QLatin1String(m.name))
            continue;
        if (m.put == put)
            return &m;
        *otherMethod = true;
    }
    return nullptr;
}

// What the clients that still use a focuser (the manager and the INDI driver
// through the action) are told when one client disconnects it: Alpaca has
// one connection state for all of them.
QString DisconnectedByClient()
{
    return QStringLiteral("an Alpaca client disconnected it (Connected=false); it is connected again with Connected=true.");
}

QString MissingParameter(const QString &name)
{
    return QStringLiteral("The parameter %1 is missing (parameter names of PUT requests are case-sensitive).").arg(name);
}

} // namespace

TAlpacaServer::TAlpacaServer(const TAlpacaServerOptions &o, QObject *parent)
    : QObject(parent)
    , options(o)
    , setupPage(*this)
{
    for (const QString &device : options.devices)
        AddFocuser(device);
    if (!options.deviceDir.isEmpty()) {
        // The folder's focusers seen before keep their numbers, whether they
        // are there now or not; new ones follow.
        const QString folder = TAlpacaSettings::FolderFor(options.settingsDir);
        const QString prefix = QDir::cleanPath(options.deviceDir) + QLatin1Char('/');
        for (int n = FocuserCount(); QFileInfo::exists(QDir(folder).filePath(TAlpacaSettings::FileNameFor(n))); ++n) {
            const TAlpacaSettings earlier(folder, n);
            if (!earlier.GivenPort().startsWith(prefix))
                break;
            AddFocuser(earlier.GivenPort());
        }
        ScanDeviceDir();
        // A focuser plugged in for the first time is served from then on.
        scanTimer.setInterval(2000);
        connect(&scanTimer, &QTimer::timeout, this, [this] {
            const int before = FocuserCount();
            ScanDeviceDir();
            for (int n = before; n < FocuserCount(); ++n)
                emit FocuserAdded(n);
        });
        scanTimer.start();
    }
    router.SetHandler([this](const TAlpacaRequest &request, const TAlpacaReply &reply) { Handle(request, reply); });
}

TAlpacaServer::~TAlpacaServer() = default;

void TAlpacaServer::AddFocuser(const QString &given)
{
    const int n = FocuserCount();
    auto unit = std::make_unique<TUnit>();
    unit->given = given;
    unit->settings = std::make_unique<TAlpacaSettings>(TAlpacaSettings::FolderFor(options.settingsDir), n);
    // The file remembers whose it is, so that the device folder's focusers
    // keep their numbers; a port chosen in the set-up page for another
    // given port was not this one's choice.
    if (unit->settings->GivenPort() != given)
        unit->settings->SetPort(QString(), given);
    unit->focuser = std::make_unique<TAlpacaFocuser>();
    unit->focuser->SetSettings(unit->settings->Motion());
    unit->history = std::make_unique<TFocusHistoryRecorder>(TFocusHistory::FolderFor(options.settingsDir), n, *unit->focuser);
    units.push_back(std::move(unit));
}

void TAlpacaServer::ScanDeviceDir()
{
    const QDir dir(options.deviceDir);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            continue;
        const QString path = QDir::cleanPath(dir.filePath(entry.fileName()));
        const bool served = std::any_of(units.begin(), units.end(), [&](const auto &u) { return u->given == path; });
        if (!served)
            AddFocuser(path);
    }
}

QString TAlpacaServer::DeviceNameOf(int n)
{
    return n == 0 ? QLatin1String(DeviceName) : QStringLiteral("%1 %2").arg(QLatin1String(DeviceName)).arg(n + 1);
}

bool TAlpacaServer::Listen(const QHostAddress &address, quint16 port, QString *error)
{
    return router.Listen(address, port, error);
}

QString TAlpacaServer::PortPath(int n) const
{
    const TUnit &u = *units.at(size_t(n));
    return u.settings->PortFor(u.given);
}

bool TAlpacaServer::SetPort(int n, const QString &port)
{
    TUnit &u = *units.at(size_t(n));
    return u.settings->SetPort(port, u.given);
}

QString TAlpacaServer::DevicePath(int n) const
{
    static const QRegularExpression comName(QStringLiteral("^COM([1-9][0-9]{0,8})$"));
    const QString port = PortPath(n);
    const QRegularExpressionMatch m = comName.match(port);
    if (!m.hasMatch())
        return port;
    const QString device = ComPortDevicePath(m.captured(1).toInt());
    // A number that maps to nothing is opened by its name, which fails
    // with a message that names it.
    return device.isEmpty() ? port : device;
}

bool TAlpacaServer::ChangeAllowed(const TAlpacaRequest &request) const
{
    const QByteArray host = request.Header("host");
    const QByteArray origin = request.Header("origin");
    if (!origin.isEmpty()) {
        if (!options.corsOrigin.isEmpty() && origin == options.corsOrigin.toUtf8())
            return true;
        return !host.isEmpty() && origin.compare("http://" + host, Qt::CaseInsensitive) == 0;
    }
    const QByteArray site = request.Header("sec-fetch-site");
    if (!site.isEmpty())
        return site == "same-origin" || site == "none";
    const QByteArray referer = request.Header("referer");
    if (!referer.isEmpty())
        return !host.isEmpty() && referer.startsWith("http://" + host + '/');
    // No browser: programs are not led by other sites' pages.
    return true;
}

void TAlpacaServer::AddCors(const TAlpacaRequest &request, TAlpacaResponse *response) const
{
    if (options.corsOrigin.isEmpty() || request.Header("origin") != options.corsOrigin.toUtf8())
        return;
    response->AddHeader("Access-Control-Allow-Origin", options.corsOrigin.toUtf8());
    response->AddHeader("Vary", "Origin");
}

void TAlpacaServer::Send(const TAlpacaRequest &request, const TAlpacaReply &reply, TAlpacaResponse response) const
{
    AddCors(request, &response);
    reply.Send(response);
}

void TAlpacaServer::Handle(const TAlpacaRequest &request, const TAlpacaReply &reply)
{
    const QString &path = request.path;
    const bool changes = request.method == "PUT" || request.method == "POST" || request.method == "DELETE"
        || request.method == "PATCH";
    if (changes && !ChangeAllowed(request)) {
        Send(request, reply, TProtocol::PlainText(403, QStringLiteral("Changes from pages of another origin are refused.")));
        return;
    }
    if (request.method == "OPTIONS") {
        // A browser asks before a cross-origin PUT: only --cors-origin may.
        TAlpacaResponse r;
        r.status = 204;
        if (!options.corsOrigin.isEmpty() && request.Header("origin") == options.corsOrigin.toUtf8()) {
            r.AddHeader("Access-Control-Allow-Methods", "GET, PUT");
            r.AddHeader("Access-Control-Allow-Headers", "Content-Type");
            r.AddHeader("Access-Control-Max-Age", "600");
        } else {
            r = TProtocol::PlainText(403, QStringLiteral("Cross-origin calls are not allowed."));
        }
        Send(request, reply, r);
        return;
    }
    if (path == QLatin1String("/setup") || path.startsWith(QLatin1String("/setup/"))) {
        setupPage.Handle(request, reply);
        return;
    }
    if (path.startsWith(QLatin1String("/management/"))) {
        HandleManagement(request, reply);
        return;
    }
    if (path.startsWith(QLatin1String("/api/"))) {
        const QStringList parts = path.split(QLatin1Char('/'));
        HandleDevice(request, parts, reply);
        return;
    }
    Send(request, reply, TProtocol::BadRequest(QStringLiteral("Unknown path %1.").arg(path)));
}

void TAlpacaServer::HandleManagement(const TAlpacaRequest &request, const TAlpacaReply &reply)
{
    if (request.method != "GET") {
        Send(request, reply, TProtocol::BadRequest(QStringLiteral("The management API is read with GET.")));
        return;
    }
    QString error;
    const std::optional<TProtocol::TCall> call = TProtocol::ParseCall(request, &error);
    if (!call) {
        Send(request, reply, TProtocol::BadRequest(error));
        return;
    }
    const QString &path = request.path;
    if (path == QLatin1String("/management/apiversions")) {
        Send(request, reply, protocol.Answer(*call, QJsonArray{1}));
    } else if (path == QLatin1String("/management/v1/description")) {
        const QJsonObject d{{QStringLiteral("ServerName"), QStringLiteral("MireltoAlpaca")},
                            {QStringLiteral("Manufacturer"), QStringLiteral("MIRELTO")},
                            {QStringLiteral("ManufacturerVersion"), QStringLiteral(MIRELTO_VERSION)},
                            {QStringLiteral("Location"), QSysInfo::machineHostName()}};
        Send(request, reply, protocol.Answer(*call, d));
    } else if (path == QLatin1String("/management/v1/configureddevices")) {
        QJsonArray devices;
        for (int n = 0; n < FocuserCount(); ++n)
            devices.append(QJsonObject{{QStringLiteral("DeviceName"), DeviceNameOf(n)},
                                       {QStringLiteral("DeviceType"), QStringLiteral("Focuser")},
                                       {QStringLiteral("DeviceNumber"), n},
                                       {QStringLiteral("UniqueID"), Settings(n).UniqueId()}});
        Send(request, reply, protocol.Answer(*call, devices));
    } else {
        Send(request, reply, TProtocol::BadRequest(QStringLiteral("Unknown management call %1.").arg(path)));
    }
}

void TAlpacaServer::HandleDevice(const TAlpacaRequest &request, const QStringList &parts, const TAlpacaReply &reply)
{
    // "", "api", "v1", type, number, member
    if (parts.size() != 6 || parts.at(2) != QLatin1String("v1")) {
        Send(request, reply, TProtocol::BadRequest(QStringLiteral("Unknown path %1.").arg(request.path)));
        return;
    }
    if (parts.at(3) != QLatin1String("focuser")) {
        Send(request, reply, TProtocol::BadRequest(QStringLiteral("Unknown device type %1: this server has a focuser.").arg(parts.at(3))));
        return;
    }
    const std::optional<quint32> number = TProtocol::ParseUnsigned(parts.at(4));
    if (!number || *number >= quint32(FocuserCount())) {
        Send(request, reply, TProtocol::BadRequest(
                                 FocuserCount() == 0 ? QStringLiteral("Focuser %1 does not exist: this server has no focuser yet.").arg(parts.at(4))
                                 : FocuserCount() == 1 ? QStringLiteral("Focuser %1 does not exist: this server has focuser 0.").arg(parts.at(4))
                                                       : QStringLiteral("Focuser %1 does not exist: this server has focusers 0 to %2.")
                                                             .arg(parts.at(4))
                                                             .arg(FocuserCount() - 1)));
        return;
    }
    const QString member = parts.at(5);
    if (request.method != "GET" && request.method != "PUT") {
        Send(request, reply, TProtocol::BadRequest(QStringLiteral("Device members are called with GET or PUT.")));
        return;
    }
    bool otherMethod = false;
    const TMember *m = FindMember(member, request.method == "PUT", &otherMethod);
    if (!m) {
        Send(request, reply, TProtocol::BadRequest(
                                 otherMethod ? QStringLiteral("%1 is called with %2.").arg(member, request.method == "PUT" ? QStringLiteral("GET") : QStringLiteral("PUT"))
                                             : QStringLiteral("Unknown member %1.").arg(member)));
        return;
    }
    QString error;
    const std::optional<TProtocol::TCall> call = TProtocol::ParseCall(request, &error);
    if (!call) {
        Send(request, reply, TProtocol::BadRequest(error));
        return;
    }
    Member(int(*number), member, request, *call, reply);
}

void TAlpacaServer::Member(int n, const QString &member, const TAlpacaRequest &request, const TProtocol::TCall &call,
                           const TAlpacaReply &reply)
{
    TAlpacaFocuser &focuser = Focuser(n);
    const bool put = request.method == "PUT";
    const auto answer = [&](const std::optional<QJsonValue> &value, int error = TProtocol::Ok,
                            const QString &message = QString()) {
        Send(request, reply, protocol.Answer(call, value, error, message));
    };
    const auto badRequest = [&](const QString &reason) { Send(request, reply, TProtocol::BadRequest(reason)); };
    // A boolean parameter that must be there.
    const auto boolParameter = [&](const QString &name) -> std::optional<bool> {
        const std::optional<QString> text = call.Value(name);
        if (!text || text->isEmpty()) {
            badRequest(MissingParameter(name));
            return std::nullopt;
        }
        const std::optional<bool> v = TProtocol::ParseBool(*text);
        if (!v)
            badRequest(QStringLiteral("%1 must be true or false, not \"%2\".").arg(name, *text));
        return v;
    };

    bool dummy = false;
    const TMember *m = FindMember(member, put, &dummy);
    // Checked before the focuser is asked: parameters first (a malformed
    // call is the client's fault whatever the focuser's state).
    std::optional<qint32> target;
    if (put && member == QLatin1String("move")) {
        const std::optional<QString> text = call.Value(QStringLiteral("Position"));
        if (!text || text->isEmpty()) {
            badRequest(MissingParameter(QStringLiteral("Position")));
            return;
        }
        target = TProtocol::ParseInteger(*text);
        if (!target) {
            badRequest(QStringLiteral("Position must be a 32-bit integer, not \"%1\".").arg(*text));
            return;
        }
    }
    std::optional<bool> flag;
    if (put && (member == QLatin1String("connected") || member == QLatin1String("tempcomp"))) {
        flag = boolParameter(member == QLatin1String("connected") ? QStringLiteral("Connected") : QStringLiteral("TempComp"));
        if (!flag)
            return;
    }
    if (m->needsFocuser && !focuser.Connected()) {
        answer(put ? std::nullopt : std::optional<QJsonValue>(), TProtocol::NotConnected, focuser.NotConnectedMessage());
        return;
    }

    if (!put) {
        if (member == QLatin1String("absolute")) {
            answer(true);
        } else if (member == QLatin1String("connected")) {
            answer(focuser.Connected());
        } else if (member == QLatin1String("connecting")) {
            answer(focuser.Connecting());
        } else if (member == QLatin1String("description")) {
            answer(QStringLiteral("MIRELTO motorised telescope focuser"));
        } else if (member == QLatin1String("driverinfo")) {
            answer(QStringLiteral("MireltoAlpaca %1, the ASCOM Alpaca server of the MIRELTO focuser").arg(QLatin1String(MIRELTO_VERSION)));
        } else if (member == QLatin1String("driverversion")) {
            answer(QStringLiteral(MIRELTO_VERSION));
        } else if (member == QLatin1String("interfaceversion")) {
            answer(4);
        } else if (member == QLatin1String("name")) {
            answer(DeviceNameOf(n));
        } else if (member == QLatin1String("supportedactions")) {
            answer(QJsonArray{QLatin1String(CommandAction)});
        } else if (member == QLatin1String("ismoving")) {
            answer(focuser.IsMoving());
        } else if (member == QLatin1String("maxincrement") || member == QLatin1String("maxstep")) {
            answer(qint64(focuser.Settings().maxPosition));
        } else if (member == QLatin1String("position")) {
            answer(focuser.Position());
        } else if (member == QLatin1String("stepsize")) {
            answer(std::nullopt, TProtocol::NotImplemented, QStringLiteral("The step size is not known."));
        } else if (member == QLatin1String("tempcomp") || member == QLatin1String("tempcompavailable")) {
            answer(false);
        } else if (member == QLatin1String("temperature")) {
            const TFocuserState &s = focuser.State();
            if (s.temperatureKnown && !s.temperature)
                answer(std::nullopt, TProtocol::NotImplemented, QStringLiteral("The focuser has no temperature sensor."));
            else if (!s.temperature)
                answer(std::nullopt, TProtocol::ValueNotSet, QStringLiteral("The temperature has not been read yet."));
            else
                answer(*s.temperature);
        } else if (member == QLatin1String("devicestate")) {
            const auto item = [](const char *name, const QJsonValue &v) {
                return QJsonObject{{QStringLiteral("Name"), QLatin1String(name)}, {QStringLiteral("Value"), v}};
            };
            QJsonArray list{item("IsMoving", focuser.IsMoving()), item("Position", focuser.Position())};
            if (focuser.State().temperature)
                list.append(item("Temperature", *focuser.State().temperature));
            list.append(item("TimeStamp", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)));
            answer(list);
        }
        return;
    }

    if (member == QLatin1String("action")) {
        Action(focuser, request, call, reply);
    } else if (member.startsWith(QLatin1String("command"))) {
        answer(std::nullopt, TProtocol::NotImplemented, QStringLiteral("%1 is not implemented.").arg(member));
    } else if (member == QLatin1String("tempcomp")) {
        if (*flag)
            answer(std::nullopt, TProtocol::NotImplemented, QStringLiteral("The focuser has no temperature compensation."));
        else
            answer(std::nullopt);
    } else if (member == QLatin1String("move")) {
        focuser.Move(*target);
        answer(std::nullopt);
    } else if (member == QLatin1String("halt")) {
        focuser.Halt();
        answer(std::nullopt);
    } else if (member == QLatin1String("connect")) {
        // Asynchronous: Connecting tells when it is done.
        if (!focuser.Connected() && !focuser.Connecting())
            focuser.Connect(DevicePath(n), {});
        answer(std::nullopt);
    } else if (member == QLatin1String("disconnect")) {
        focuser.Disconnect({}, DisconnectedByClient());
        answer(std::nullopt);
    } else if (member == QLatin1String("connected")) {
        // Setting Connected returns once the focuser is connected or not.
        TAlpacaProtocol *p = &protocol;
        const auto done = [this, p, request, call, reply](const QString &error) {
            if (error.isEmpty())
                Send(request, reply, p->Answer(call, std::nullopt));
            else
                Send(request, reply, p->Answer(call, std::nullopt, TProtocol::PortFault, error));
        };
        if (*flag && focuser.Connected())
            done(QString());
        else if (*flag)
            focuser.Connect(DevicePath(n), done);
        else
            focuser.Disconnect(done, DisconnectedByClient());
    }
}

void TAlpacaServer::Action(TAlpacaFocuser &focuser, const TAlpacaRequest &request, const TProtocol::TCall &call, const TAlpacaReply &reply)
{
    const auto answer = [&](int error, const QString &message) {
        Send(request, reply, protocol.Answer(call, std::nullopt, error, message));
    };
    const std::optional<QString> action = call.Value(QStringLiteral("Action"));
    if (!action || action->isEmpty()) {
        Send(request, reply, TProtocol::BadRequest(MissingParameter(QStringLiteral("Action"))));
        return;
    }
    // Action names are not case-sensitive.
    if (action->compare(QLatin1String(CommandAction), Qt::CaseInsensitive) != 0) {
        answer(TProtocol::ActionNotImplemented,
               QStringLiteral("Unknown action \"%1\": this focuser has the action %2.").arg(*action, QLatin1String(CommandAction)));
        return;
    }
    const std::optional<QString> parameters = call.Value(QStringLiteral("Parameters"));
    if (!parameters) {
        Send(request, reply, TProtocol::BadRequest(MissingParameter(QStringLiteral("Parameters"))));
        return;
    }
    // Nothing reaches the focuser that is not exactly one command of its
    // protocol: no second command, no stray bytes, nothing it does not know.
    const QByteArray text = parameters->toLatin1();
    const std::optional<FocuserProtocol::TParsedCommand> command =
        QString::fromLatin1(text) == *parameters ? FocuserProtocol::ParseCommand(std::string_view(text.constData(), size_t(text.size())))
                                                 : std::nullopt;
    if (!command) {
        answer(TProtocol::InvalidValue,
               QStringLiteral("\"%1\" is not one command of the focuser's protocol.").arg(parameters->left(200)));
        return;
    }
    // The firmware switch leaves the focuser a bootloader until it is
    // flashed: it belongs to the firmware tool beside the focuser.
    if (command->command == FocuserProtocol::TCommand::EnterFirmwareUpgrade) {
        answer(TProtocol::InvalidOperation,
               QStringLiteral("The firmware upgrade is started by Mirelto_FirmwareUpgrade on the computer of the focuser, not over the network."));
        return;
    }
    if (!focuser.Connected()) {
        answer(TProtocol::NotConnected, focuser.NotConnectedMessage());
        return;
    }
    TAlpacaProtocol *p = &protocol;
    focuser.Command(*command, QString::fromLatin1(text),
                    [this, p, request, call, reply](const TAlpacaFocuser::TCommandAnswer &a) {
                        switch (a.result) {
                        case TMireltoFocuserCore::TPassResult::Ok:
                            Send(request, reply, p->Answer(call, QJsonValue(a.reply)));
                            break;
                        case TMireltoFocuserCore::TPassResult::NoReply:
                            Send(request, reply, p->Answer(call, std::nullopt, TProtocol::CommandFailed, a.message));
                            break;
                        case TMireltoFocuserCore::TPassResult::NotConnected:
                            Send(request, reply, p->Answer(call, std::nullopt, TProtocol::NotConnected, a.message));
                            break;
                        }
                    });
}
