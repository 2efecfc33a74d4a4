#include "AlpacaServer.h"

#include "PortUtils.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

namespace {
using TProtocol = TAlpacaProtocol;
struct TMember;
} // namespace

// One call of a device member, its common checks passed: the focuser, the
// call's parameters, and the ways to answer it, at once or once the focuser
// is done (a copy may be kept for that).
class TAlpacaMemberCall
{
public:
    TAlpacaMemberCall(TAlpacaServer &server, int number, const TMember &member, const TAlpacaRequest &request,
                      const TProtocol::TCall &call, const TAlpacaReply &reply)
        : server(&server)
        , number(number)
        , member(&member)
        , request(request)
        , call(call)
        , reply(reply)
    {
    }

    TAlpacaServer &Server() const { return *server; }
    int Number() const { return number; }
    // As the path names it.
    QString MemberName() const;
    TAlpacaFocuser &Focuser() const { return server->Focuser(number); }
    // The member's own parameter, read and checked before the handler runs.
    bool Flag() const { return flag; }
    qint32 Integer() const { return integer; }
    // Any other parameter, named as the standard spells it.
    std::optional<QString> Value(const QString &name) const { return call.Value(name); }

    // Success: a read's (or an action's) value; a method's without one.
    void Answer(const QJsonValue &value) const { Send(value, TProtocol::Ok, QString()); }
    void Done() const { Send(std::nullopt, TProtocol::Ok, QString()); }
    // An ASCOM error. A read's answer carries its Value all the same, empty,
    // as the API lists it for every answer of a read.
    void Fail(int errorNumber, const QString &message) const;
    // Done() when error is empty, else Fail(errorNumber, error): how the
    // focuser's completions end a call.
    void Finish(const QString &error, int errorNumber) const
    {
        if (error.isEmpty())
            Done();
        else
            Fail(errorNumber, error);
    }
    // HTTP 400: the client's call is malformed.
    void BadRequest(const QString &reason) const { server->Send(request, reply, TProtocol::BadRequest(reason)); }
    // The 0x407 answer, when the focuser is not connected: false then.
    bool RequireConnection() const
    {
        if (Focuser().Connected())
            return true;
        Fail(TProtocol::NotConnected, Focuser().NotConnectedMessage());
        return false;
    }

private:
    friend class TAlpacaServer;
    void Send(const std::optional<QJsonValue> &value, int errorNumber, const QString &message) const
    {
        server->Send(request, reply, server->protocol.Answer(call, value, errorNumber, message));
    }

    TAlpacaServer *server;
    int number;
    const TMember *member;
    TAlpacaRequest request;
    TProtocol::TCall call;
    TAlpacaReply reply;
    bool flag = false;
    qint32 integer = 0;
};

namespace {

using TCall = TAlpacaMemberCall;
using THandler = void (*)(const TCall &);

// What a read answers in Value, and what a method's one parameter is.
enum class TKind { None, Boolean, Integer, Number, Text, List };

enum TNeeds { Anytime, Connection };

// A member of a focuser: its name in the path, its HTTP method, the kind of
// value a read answers, whether it needs the focuser connected, the one form
// parameter a method must have, and its handler. Everything but the handler
// is checked in one step before it runs, parameters first: a malformed call
// is the client's fault whatever the focuser's state.
struct TMember
{
    const char *name;
    bool put;
    TKind value;
    TNeeds needs;
    const char *parameter;
    TKind parameterKind;
    THandler handler;
};

constexpr TMember Read(const char *name, TKind value, THandler handler, TNeeds needs = Anytime)
{
    return {name, false, value, needs, nullptr, TKind::None, handler};
}

constexpr TMember Method(const char *name, THandler handler, TNeeds needs = Anytime, const char *parameter = nullptr,
                         TKind parameterKind = TKind::None)
{
    return {name, true, TKind::None, needs, parameter, parameterKind, handler};
}

QJsonValue EmptyValue(TKind kind)
{
    switch (kind) {
    case TKind::Boolean: return false;
    case TKind::Integer: return 0;
    case TKind::Number: return 0.0;
    case TKind::Text: return QString();
    case TKind::List: return QJsonArray();
    case TKind::None: break;
    }
    return QJsonValue();
}

// What the clients that still use a focuser (the manager and the INDI driver
// through the action) are told when one client disconnects it: Alpaca has
// one connection state for all of them.
QString DisconnectedByClient()
{
    return QStringLiteral("an Alpaca client disconnected it (Connected=false); it is connected again with Connected=true.");
}

// Used for an absent parameter and, except for the Parameters of an action, for an empty one too.
QString MissingParameter(const QString &name)
{
    return QStringLiteral("The parameter %1 is missing (parameter names of PUT requests are case-sensitive).").arg(name);
}

// --- Actions: the server's own functions beyond the interface -------------

// Parameters: one command of the focuser's protocol; its reply line is the
// value.
void MireltoCommand(const TCall &c, const QString &parameters)
{
    // Nothing reaches the focuser that is not exactly one command of its
    // protocol: no second command, no stray bytes, nothing it does not know.
    const QByteArray text = parameters.toLatin1();
    const std::optional<FocuserProtocol::TParsedCommand> command =
        QString::fromLatin1(text) == parameters ? FocuserProtocol::ParseCommand(std::string_view(text.constData(), size_t(text.size())))
                                                : std::nullopt;
    if (!command) {
        c.Fail(TProtocol::InvalidValue, QStringLiteral("\"%1\" is not one command of the focuser's protocol.").arg(parameters.left(200)));
        return;
    }
    // The firmware switch leaves the focuser a bootloader until it is
    // flashed: it belongs to the firmware tool beside the focuser.
    if (command->command == FocuserProtocol::TCommand::EnterFirmwareUpgrade) {
        c.Fail(TProtocol::InvalidOperation,
               QStringLiteral("The firmware upgrade is started by Mirelto_FirmwareUpgrade on the computer of the focuser, not over the network."));
        return;
    }
    if (!c.RequireConnection())
        return;
    c.Focuser().Command(*command, QString::fromLatin1(text), [c](const TAlpacaFocuser::TCommandAnswer &a) {
        switch (a.result) {
        case TMireltoFocuserCore::TPassResult::Ok: c.Answer(a.reply); break;
        case TMireltoFocuserCore::TPassResult::NoReply: c.Fail(TProtocol::CommandFailed, a.message); break;
        case TMireltoFocuserCore::TPassResult::NotConnected: c.Fail(TProtocol::NotConnected, a.message); break;
        }
    });
}

// Keeps the changed settings, in use at once; a file that cannot be
// written leaves them in use until the server stops, and the client is told.
void KeepMotion(const TCall &c, const TMotionSettings &m, const std::function<void()> &then)
{
    QString error;
    if (c.Server().SetMotion(c.Number(), m, &error))
        then();
    else
        c.Fail(TProtocol::SettingsFault, QStringLiteral("The change is in use but not kept: %1").arg(error));
}

// The temperature compensation's parameters and state, as the action's
// value: positions, offsets and coefficients in Alpaca positions.
QString TempCompState(const TAlpacaFocuser &focuser)
{
    const TMotionSettings &m = focuser.Settings();
    const TFocuserState::TCompensation &s = focuser.State().compensation;
    const auto orNull = [](const auto &v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); };
    const TCoefficientFit::TResult fit = focuser.Suggestion();
    const bool ok = fit.status == TCoefficientFit::TStatus::Ok;
    const QJsonObject suggestion{
        {QStringLiteral("Coefficient"), ok ? QJsonValue(fit.coefficient) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("Spread"), ok ? QJsonValue(fit.spread) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("Points"), fit.points},
        {QStringLiteral("Used"), fit.used},
        {QStringLiteral("Why"), QString::fromStdString(fit.why)},
    };
    const bool connected = focuser.Connected();
    const QJsonObject state{
        {QStringLiteral("Coefficient"), m.compensationCoefficient},
        {QStringLiteral("Window"), m.compensationWindowSeconds},
        {QStringLiteral("SmallestCorrection"), m.compensationSmallestCorrection},
        {QStringLiteral("Enabled"), m.compensationEnabled},
        {QStringLiteral("SensorAvailable"), focuser.TempCompAvailable()},
        {QStringLiteral("AverageTemperature"), connected ? orNull(s.average) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("ReferenceTemperature"), orNull(s.referenceTemperature)},
        {QStringLiteral("ReferencePosition"), orNull(focuser.CompensationReferencePosition())},
        {QStringLiteral("AppliedOffset"), focuser.CompensationAppliedOffset()},
        {QStringLiteral("Suggestion"), suggestion},
    };
    return QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Compact));
}

// An integral JSON number within min..max.
std::optional<int> JsonInteger(const QJsonValue &v, int min, int max)
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (!(d >= min && d <= max) || std::trunc(d) != d)
        return std::nullopt;
    return int(d);
}

// Parameters: empty, or a JSON object of the parameters to change; the
// state (with the change) is the value. A change is all or nothing.
void MireltoTempComp(const TCall &c, const QString &parameters)
{
    TAlpacaFocuser &focuser = c.Focuser();
    if (parameters.trimmed().isEmpty()) {
        c.Answer(TempCompState(focuser));
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(parameters.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        c.Fail(TProtocol::InvalidValue,
               QStringLiteral("The parameters are empty (to read the state) or a JSON object of the ones to change "
                              "(Coefficient, Window, SmallestCorrection), not \"%1\".")
                   .arg(parameters.left(200)));
        return;
    }
    const QJsonObject changes = document.object();
    TMotionSettings m = focuser.Settings();
    const QString max = QString::number(TTempCompensation::MaxCoefficient);
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        const QString &name = it.key();
        const QJsonValue &v = it.value();
        if (name == QLatin1String("Coefficient")) {
            const double d = v.toDouble();
            if (!v.isDouble() || !std::isfinite(d) || std::abs(d) > TTempCompensation::MaxCoefficient) {
                c.Fail(TProtocol::InvalidValue,
                       QStringLiteral("Coefficient is a number of steps per \u00b0C from -%1 to %1.").arg(max));
                return;
            }
            m.compensationCoefficient = d;
        } else if (name == QLatin1String("Window")) {
            const std::optional<int> seconds = JsonInteger(v, 0, TTempCompensation::MaxWindowSeconds);
            if (!seconds) {
                c.Fail(TProtocol::InvalidValue,
                       QStringLiteral("Window is a whole number of seconds from 0 to %1.").arg(TTempCompensation::MaxWindowSeconds));
                return;
            }
            m.compensationWindowSeconds = *seconds;
        } else if (name == QLatin1String("SmallestCorrection")) {
            const std::optional<int> steps = JsonInteger(v, 1, TTempCompensation::MaxSmallestCorrection);
            if (!steps) {
                c.Fail(TProtocol::InvalidValue, QStringLiteral("SmallestCorrection is a whole number of steps from 1 to %1.")
                                                    .arg(TTempCompensation::MaxSmallestCorrection));
                return;
            }
            m.compensationSmallestCorrection = *steps;
        } else if (name == QLatin1String("Enabled")) {
            c.Fail(TProtocol::InvalidValue, QStringLiteral("Enabled is switched with TempComp."));
            return;
        } else {
            c.Fail(TProtocol::InvalidValue,
                   QStringLiteral("\"%1\" is not a parameter of the temperature compensation: it has Coefficient, Window "
                                  "and SmallestCorrection.")
                       .arg(name.left(100)));
            return;
        }
    }
    KeepMotion(c, m, [c] { c.Answer(TempCompState(c.Focuser())); });
}

// The actions by name (which clients give in any casing) and their handlers.
struct TAction
{
    const char *name;
    void (*handler)(const TCall &, const QString &parameters);
};

const TAction Actions[] = {
    {TAlpacaServer::CommandAction, MireltoCommand},
    {TAlpacaServer::TempCompAction, MireltoTempComp},
};

QString ActionNames()
{
    QStringList names;
    for (const TAction &a : Actions)
        names.append(QLatin1String(a.name));
    return names.join(QStringLiteral(", "));
}

// --- The members' handlers --------------------------------------------------

void Absolute(const TCall &c) { c.Answer(true); }
void Connected(const TCall &c) { c.Answer(c.Focuser().Connected()); }
void Connecting(const TCall &c) { c.Answer(c.Focuser().Connecting()); }
void Description(const TCall &c) { c.Answer(QStringLiteral("MIRELTO motorised telescope focuser")); }
void DriverVersion(const TCall &c) { c.Answer(QStringLiteral(MIRELTO_VERSION)); }
void InterfaceVersion(const TCall &c) { c.Answer(4); }
void IsMoving(const TCall &c) { c.Answer(c.Focuser().IsMoving()); }
// Every target up to MaxStep is one move.
void MaxStep(const TCall &c) { c.Answer(qint64(c.Focuser().Settings().maxPosition)); }
void Name(const TCall &c) { c.Answer(TAlpacaServer::DeviceNameOf(c.Number())); }
void Position(const TCall &c) { c.Answer(c.Focuser().Position()); }
void StepSize(const TCall &c) { c.Fail(TProtocol::NotImplemented, QStringLiteral("The step size is not known.")); }
// On while switched on and the sensor gives readings: a focuser whose
// TempCompAvailable is false reads TempComp false, as the interface has it.
// The switch itself stays on while the sensor is away.
void TempComp(const TCall &c) { c.Answer(c.Focuser().Settings().compensationEnabled && c.Focuser().TempCompAvailable()); }
void TempCompAvailable(const TCall &c) { c.Answer(c.Focuser().TempCompAvailable()); }

void DriverInfo(const TCall &c)
{
    c.Answer(QStringLiteral("MireltoAlpaca %1, the ASCOM Alpaca server of the MIRELTO focuser").arg(QLatin1String(MIRELTO_VERSION)));
}

void SupportedActions(const TCall &c)
{
    QJsonArray names;
    for (const TAction &a : Actions)
        names.append(QLatin1String(a.name));
    c.Answer(names);
}

void Temperature(const TCall &c)
{
    const TFocuserState &s = c.Focuser().State();
    if (s.temperatureKnown && !s.temperature)
        c.Fail(TProtocol::NotImplemented, QStringLiteral("The focuser has no temperature sensor."));
    else if (!s.temperature)
        c.Fail(TProtocol::ValueNotSet, QStringLiteral("The temperature has not been read yet."));
    else
        c.Answer(*s.temperature);
}

void DeviceState(const TCall &c)
{
    const TAlpacaFocuser &focuser = c.Focuser();
    const auto item = [](const char *name, const QJsonValue &v) {
        return QJsonObject{{QStringLiteral("Name"), QLatin1String(name)}, {QStringLiteral("Value"), v}};
    };
    QJsonArray list{item("IsMoving", focuser.IsMoving()), item("Position", focuser.Position())};
    if (focuser.State().temperature)
        list.append(item("Temperature", *focuser.State().temperature));
    list.append(item("TimeStamp", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)));
    c.Answer(list);
}

void Action(const TCall &c)
{
    const std::optional<QString> name = c.Value(QStringLiteral("Action"));
    if (!name || name->isEmpty()) {
        c.BadRequest(MissingParameter(QStringLiteral("Action")));
        return;
    }
    const TAction *action = nullptr;
    for (const TAction &a : Actions)
        if (name->compare(QLatin1String(a.name), Qt::CaseInsensitive) == 0)
            action = &a;
    if (!action) {
        c.Fail(TProtocol::ActionNotImplemented,
               QStringLiteral("Unknown action \"%1\": this focuser has the actions %2.").arg(*name, ActionNames()));
        return;
    }
    const std::optional<QString> parameters = c.Value(QStringLiteral("Parameters"));
    if (!parameters) {
        c.BadRequest(MissingParameter(QStringLiteral("Parameters")));
        return;
    }
    action->handler(c, *parameters);
}

// Deprecated in the interface's fourth version: the action takes their place.
void CommandNotImplemented(const TCall &c)
{
    c.Fail(TProtocol::NotImplemented, QStringLiteral("%1 is not implemented.").arg(c.MemberName()));
}

// Asynchronous: Connecting tells when it is done.
void Connect(const TCall &c)
{
    if (!c.Focuser().WillBeConnected())
        c.Focuser().Connect(c.Server().DevicePath(c.Number()), {});
    c.Done();
}

void Disconnect(const TCall &c)
{
    c.Focuser().Disconnect({}, DisconnectedByClient());
    c.Done();
}

// Setting Connected returns once the focuser is connected or not.
void SetConnected(const TCall &c)
{
    TAlpacaFocuser &focuser = c.Focuser();
    const auto done = [c](const QString &error) { c.Finish(error, TProtocol::PortFault); };
    if (!c.Flag())
        focuser.Disconnect(done, DisconnectedByClient());
    else if (focuser.Connected() && !focuser.Connecting())
        done(QString());
    else
        focuser.Connect(c.Server().DevicePath(c.Number()), done);
}

void Halt(const TCall &c)
{
    c.Focuser().Halt();
    c.Done();
}

void Move(const TCall &c)
{
    c.Focuser().Move(c.Integer());
    c.Done();
}

// A focuser whose TempCompAvailable is false refuses TempComp=true as not
// implemented, as the interface asks; false is always taken. A Move while it
// is on is honoured, and its end is the compensation's new reference.
void SetTempComp(const TCall &c)
{
    TAlpacaFocuser &focuser = c.Focuser();
    if (c.Flag() && !focuser.TempCompAvailable()) {
        const TFocuserState &s = focuser.State();
        c.Fail(TProtocol::NotImplemented,
               !focuser.Connected()  ? QStringLiteral("The temperature compensation needs the focuser connected and its temperature sensor giving readings.")
               : !s.temperature      ? QStringLiteral("The focuser's temperature sensor gives no readings: no temperature compensation.")
                                     : QStringLiteral("The focuser's temperature sensor gives no steady readings yet: no temperature compensation."));
        return;
    }
    TMotionSettings m = focuser.Settings();
    if (m.compensationEnabled == c.Flag()) {
        c.Done();
        return;
    }
    m.compensationEnabled = c.Flag();
    KeepMotion(c, m, [c] { c.Done(); });
}

// The members of every focuser.
const TMember Members[] = {
    Read("absolute", TKind::Boolean, Absolute),
    Read("connected", TKind::Boolean, Connected),
    Read("connecting", TKind::Boolean, Connecting),
    Read("description", TKind::Text, Description),
    Read("devicestate", TKind::List, DeviceState, Connection),
    Read("driverinfo", TKind::Text, DriverInfo),
    Read("driverversion", TKind::Text, DriverVersion),
    Read("interfaceversion", TKind::Integer, InterfaceVersion),
    Read("ismoving", TKind::Boolean, IsMoving, Connection),
    Read("maxincrement", TKind::Integer, MaxStep),
    Read("maxstep", TKind::Integer, MaxStep),
    Read("name", TKind::Text, Name),
    Read("position", TKind::Integer, Position, Connection),
    Read("stepsize", TKind::Number, StepSize),
    Read("supportedactions", TKind::List, SupportedActions),
    Read("tempcomp", TKind::Boolean, TempComp),
    Read("tempcompavailable", TKind::Boolean, TempCompAvailable),
    Read("temperature", TKind::Number, Temperature, Connection),
    Method("action", Action),
    Method("commandblind", CommandNotImplemented),
    Method("commandbool", CommandNotImplemented),
    Method("commandstring", CommandNotImplemented),
    Method("connect", Connect),
    Method("connected", SetConnected, Anytime, "Connected", TKind::Boolean),
    Method("disconnect", Disconnect),
    Method("halt", Halt, Connection),
    Method("move", Move, Connection, "Position", TKind::Integer),
    Method("tempcomp", SetTempComp, Anytime, "TempComp", TKind::Boolean),
};

// Finds the row for this name and method. A row with the right name but the other method does not
// end the search, since the wanted row may follow: PUT connected first passes the GET row, sets
// otherMethod and then finds its own. So otherMethod has a meaning only when the result is null,
// where it tells a wrong method from an unknown name.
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

} // namespace

QString TAlpacaMemberCall::MemberName() const
{
    return QLatin1String(member->name);
}

void TAlpacaMemberCall::Fail(int errorNumber, const QString &message) const
{
    Send(member->put ? std::nullopt : std::optional<QJsonValue>(EmptyValue(member->value)), errorNumber, message);
}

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

bool TAlpacaServer::SetMotion(int n, const TMotionSettings &m, QString *error)
{
    TUnit &u = *units.at(size_t(n));
    u.focuser->SetSettings(m);
    if (u.settings->SetMotion(m))
        return true;
    if (error)
        *error = u.settings->LastError();
    return false;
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

// Judges where a change comes from by the best evidence in the request: Origin first, then
// Sec-Fetch-Site, then Referer. The first of them that is present decides alone; the later ones
// are not consulted. With none of them the request is taken to come from a program and is let
// through.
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
    // "none" is what a browser sends when the user opened the address directly, without a page
    // leading there. "same-site" and "cross-site" are refused.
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
    // Without a configured origin, a request that has no Origin header would compare equal, empty
    // with empty; the first test keeps that case out.
    if (options.corsOrigin.isEmpty() || request.Header("origin") != options.corsOrigin.toUtf8())
        return;
    response->AddHeader("Access-Control-Allow-Origin", options.corsOrigin.toUtf8());
    // The answer depends on the asking origin, so a cache must not hand it to a page of another
    // one.
    response->AddHeader("Vary", "Origin");
}

// The common way out for the answers built in this class. The response is taken by value because
// AddCors adds to it. Refusals and errors pass here too, so a page of the permitted origin can
// read the reason as well.
void TAlpacaServer::Send(const TAlpacaRequest &request, const TAlpacaReply &reply, TAlpacaResponse response) const
{
    AddCors(request, &response);
    reply.Send(response);
}

void TAlpacaServer::Handle(const TAlpacaRequest &request, const TAlpacaReply &reply)
{
    const QString &path = request.path;
    // Decided from the method alone and before the routing, so the one check covers the set-up
    // pages as well as the device calls.
    const bool changes = request.method == "PUT" || request.method == "POST" || request.method == "DELETE"
        || request.method == "PATCH";
    if (changes && !ChangeAllowed(request)) {
        Send(request, reply, TProtocol::PlainText(403, QStringLiteral("Changes from pages of another origin are refused.")));
        return;
    }
    // Answered for any path, before the routing: the handlers below would refuse the method or the
    // path, and the browser would then not send the real PUT.
    if (request.method == "OPTIONS") {
        // A browser asks before a cross-origin PUT: only --cors-origin may.
        TAlpacaResponse r;
        r.status = 204;
        if (!options.corsOrigin.isEmpty() && request.Header("origin") == options.corsOrigin.toUtf8()) {
            r.AddHeader("Access-Control-Allow-Methods", "GET, PUT");
            r.AddHeader("Access-Control-Allow-Headers", "Content-Type");
            // Lets the browser reuse this permission for 600 seconds, ten minutes, before it asks
            // again.
            r.AddHeader("Access-Control-Max-Age", "600");
        } else {
            r = TProtocol::PlainText(403, QStringLiteral("Cross-origin calls are not allowed."));
        }
        // Send adds the Access-Control-Allow-Origin header, without which the 204 would permit
        // nothing.
        Send(request, reply, r);
        return;
    }
    // The two tests together accept "/setup" and "/setup/v1/x" but not "/setupx", which ends as an
    // unknown path below.
    if (path == QLatin1String("/setup") || path.startsWith(QLatin1String("/setup/"))) {
        setupPage.Handle(request, reply);
        return;
    }
    if (path.startsWith(QLatin1String("/management/"))) {
        HandleManagement(request, reply);
        return;
    }
    if (path.startsWith(QLatin1String("/api/"))) {
        // The leading slash gives an empty first part: "/api/v1/focuser/0/position" becomes six
        // parts. A trailing slash would add an empty seventh, which HandleDevice refuses.
        const QStringList parts = path.split(QLatin1Char('/'));
        HandleDevice(request, parts, reply);
        return;
    }
    Send(request, reply, TProtocol::BadRequest(QStringLiteral("Unknown path %1.").arg(path)));
}

std::optional<TProtocol::TCall> TAlpacaServer::ParseCall(const TAlpacaRequest &request, const TAlpacaReply &reply) const
{
    QString error;
    std::optional<TProtocol::TCall> call = TProtocol::ParseCall(request, &error);
    if (!call)
        Send(request, reply, TProtocol::BadRequest(error));
    return call;
}

void TAlpacaServer::HandleManagement(const TAlpacaRequest &request, const TAlpacaReply &reply)
{
    if (request.method != "GET") {
        Send(request, reply, TProtocol::BadRequest(QStringLiteral("The management API is read with GET.")));
        return;
    }
    const std::optional<TProtocol::TCall> call = ParseCall(request, reply);
    if (!call)
        return;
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
    const auto badRequest = [&](const QString &reason) { Send(request, reply, TProtocol::BadRequest(reason)); };
    // "", "api", "v1", type, number, member
    if (parts.size() != 6 || parts.at(2) != QLatin1String("v1")) {
        badRequest(QStringLiteral("Unknown path %1.").arg(request.path));
        return;
    }
    if (parts.at(3) != QLatin1String("focuser")) {
        badRequest(QStringLiteral("Unknown device type %1: this server has a focuser.").arg(parts.at(3)));
        return;
    }
    const std::optional<quint32> number = TProtocol::ParseUnsigned(parts.at(4));
    if (!number || *number >= quint32(FocuserCount())) {
        badRequest(FocuserCount() == 0 ? QStringLiteral("Focuser %1 does not exist: this server has no focuser yet.").arg(parts.at(4))
                   : FocuserCount() == 1 ? QStringLiteral("Focuser %1 does not exist: this server has focuser 0.").arg(parts.at(4))
                                         : QStringLiteral("Focuser %1 does not exist: this server has focusers 0 to %2.")
                                               .arg(parts.at(4))
                                               .arg(FocuserCount() - 1));
        return;
    }
    const QString &name = parts.at(5);
    if (request.method != "GET" && request.method != "PUT") {
        badRequest(QStringLiteral("Device members are called with GET or PUT."));
        return;
    }
    const bool put = request.method == "PUT";
    bool otherMethod = false;
    const TMember *member = FindMember(name, put, &otherMethod);
    if (!member) {
        badRequest(otherMethod ? QStringLiteral("%1 is called with %2.").arg(name, put ? QStringLiteral("GET") : QStringLiteral("PUT"))
                               : QStringLiteral("Unknown member %1.").arg(name));
        return;
    }
    const std::optional<TProtocol::TCall> parsed = ParseCall(request, reply);
    if (!parsed)
        return;
    TAlpacaMemberCall call(*this, int(*number), *member, request, *parsed, reply);
    if (member->parameter) {
        const QString parameter = QLatin1String(member->parameter);
        const std::optional<QString> text = parsed->Value(parameter);
        if (!text || text->isEmpty()) {
            badRequest(MissingParameter(parameter));
            return;
        }
        if (member->parameterKind == TKind::Boolean) {
            const std::optional<bool> v = TProtocol::ParseBool(*text);
            if (!v) {
                badRequest(QStringLiteral("%1 must be true or false, not \"%2\".").arg(parameter, *text));
                return;
            }
            call.flag = *v;
        } else {
            const std::optional<qint32> v = TProtocol::ParseInteger(*text);
            if (!v) {
                badRequest(QStringLiteral("%1 must be a 32-bit integer, not \"%2\".").arg(parameter, *text));
                return;
            }
            call.integer = *v;
        }
    }
    if (member->needs == Connection && !call.RequireConnection())
        return;
    member->handler(call);
}
