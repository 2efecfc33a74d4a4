/*
 * Answers the requests under /setup: it serves the page's compiled-in files, gives the focusers'
 * state and history as JSON and carries out the page's form posts. Handle picks the focuser and
 * the kind of request from the path. A post ends in a redirect back to the page, with the outcome
 * kept as a numbered message here and only its number in the address; the state request that
 * follows turns the number back into text. The port list is made on a thread of its own, so its
 * requests are parked and answered later, by the finished listing or by a timer, whichever comes
 * first.
 */
#include "AlpacaSetupPage.h"

#include "AlpacaServer.h"
#include "PortUtils.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <array>
#include <utility>

namespace {

// Outcome messages kept for the page to fetch. Once 32 newer ones have come, an older number gives
// an empty message.
constexpr int KeptMessages = 32;

QString ConnectionText(const TFocuserState &s)
{
    // Tested before the link, so an attempt under way is shown even when the link still says lost
    // or closed.
    if (s.connecting)
        return QStringLiteral("connecting to %1").arg(s.path);
    switch (s.link) {
    case TMireltoFocuserCore::TLinkState::Ok:
        return QStringLiteral("connected on %1").arg(s.path);
    case TMireltoFocuserCore::TLinkState::Lost:
        return QStringLiteral("lost (%1)").arg(s.linkMessage);
    case TMireltoFocuserCore::TLinkState::Closed:
        break;
    }
    // Only a closed link gets here, with the reason added when there is one.
    return s.linkMessage.isEmpty() ? QStringLiteral("not connected") : QStringLiteral("not connected (%1)").arg(s.linkMessage);
}

// "-" means there is nothing to tell yet: no working link, or no temperature answer so far. "no
// sensor" is said only once the temperature is known to have no value.
QString TemperatureText(const TFocuserState &s)
{
    if (s.link != TMireltoFocuserCore::TLinkState::Ok)
        return QStringLiteral("-");
    if (s.temperature)
        return QString::number(*s.temperature, 'f', 2) + QStringLiteral(" \u00b0C");
    return s.temperatureKnown ? QStringLiteral("no sensor") : QStringLiteral("-");
}

// An integer form field in a range; nullopt when missing or wrong.
std::optional<int> FormInt(const QList<QPair<QString, QString>> &form, const QString &name, int min, int max)
{
    // The first field of that name decides: if its value is wrong the result is nullopt, even if a
    // later field of the same name would fit. Both ends of the range are allowed, so with -10000
    // to 10000 the value -10000 passes and -10001 does not.
    for (const auto &p : form) {
        if (p.first != name)
            continue;
        const std::optional<qint32> v = TAlpacaProtocol::ParseInteger(p.second.trimmed());
        if (!v || *v < min || *v > max)
            return std::nullopt;
        return *v;
    }
    return std::nullopt;
}

// An absent field gives nullopt and a present but empty one an empty string. The check boxes in
// Post depend on that difference.
std::optional<QString> FormText(const QList<QPair<QString, QString>> &form, const QString &name)
{
    for (const auto &p : form)
        if (p.first == name)
            return p.second;
    return std::nullopt;
}

} // namespace

TAlpacaSetupPage::TAlpacaSetupPage(TAlpacaServer &s)
    : server(s)
{
}

void TAlpacaSetupPage::Handle(const TAlpacaRequest &request, const TAlpacaReply &reply)
{
    const QString &path = request.path;
    if (request.method == "GET" && path == QLatin1String("/setup/setup.js")) {
        reply.Send(File(QStringLiteral("setup.js"), "text/javascript; charset=utf-8"));
        return;
    }
    if (request.method == "GET" && path == QLatin1String("/setup/setup.css")) {
        reply.Send(File(QStringLiteral("setup.css"), "text/css; charset=utf-8"));
        return;
    }
    // The reply is kept and answered later, so nothing may be sent here after the call.
    if (request.method == "GET" && path == QLatin1String(PortsPath)) {
        Ports(reply);
        return;
    }
    // "/setup" is focuser 0's page; "/setup/v1/focuser/<n>/<what>" any
    // focuser's.
    static const QRegularExpression focuserPath(QStringLiteral("^/setup/v1/focuser/(0|[1-9][0-9]{0,3})/(setup|state|status|history)$"));
    // These defaults stand for the plain "/setup" address, which skips the pattern below.
    int n = 0;
    QString what = QStringLiteral("setup");
    if (path != QLatin1String("/setup")) {
        // The pattern allows at most four digits and no leading zero, so toInt cannot overflow and
        // "01" is no focuser. A path that does not match gives -1, which the range check below
        // turns into a 400.
        const QRegularExpressionMatch m = focuserPath.match(path);
        n = m.hasMatch() ? m.captured(1).toInt() : -1;
        what = m.captured(2);
    }
    // This check must come before any use of n: the server looks its focusers up with at(), which
    // throws for a number out of range.
    if (n < 0 || n >= server.FocuserCount()) {
        reply.Send(TAlpacaProtocol::BadRequest(QStringLiteral("Unknown set-up request.")));
        return;
    }
    const bool page = what == QLatin1String("setup");
    // The order of the tests matters: with history and the page dealt with, a GET that is left can
    // only be state or status, and both get the same JSON.
    if (request.method == "GET" && what == QLatin1String("history")) {
        reply.Send(History(n, QUrlQuery(QString::fromUtf8(request.query))));
    } else if (request.method == "GET" && page) {
        // The same page for every focuser: its script finds the number in
        // the address.
        reply.Send(File(QStringLiteral("setup.html"), "text/html; charset=utf-8"));
    } else if (request.method == "GET") {
        QString message;
        const QUrlQuery query(QString::fromUtf8(request.query));
        bool ok = false;
        // A missing, malformed or outdated number is no error; the state is then sent with an
        // empty message. Reading does not remove a message, so loading the same address again
        // shows it again while it is kept.
        const int id = query.queryItemValue(QStringLiteral("m")).toInt(&ok);
        if (ok && id >= firstMessageId && id < firstMessageId + messages.size())
            message = messages.at(id - firstMessageId);
        reply.Send(State(n, message));
    } else if (request.method == "POST" && page) {
        Post(n, request, reply);
    } else {
        reply.Send(TAlpacaProtocol::BadRequest(QStringLiteral("Unknown set-up request.")));
    }
}

// Stores a message and returns its number. Numbers go on rising while old messages drop off the
// front, and firstMessageId is the number of the one at index 0. With firstMessageId at 0 and 32
// messages kept, the next one pushes out number 0, firstMessageId becomes 1 and the result is 1 +
// 32 - 1 = 32.
int TAlpacaSetupPage::Remember(const QString &message)
{
    messages.append(message);
    while (messages.size() > KeptMessages) {
        messages.removeFirst();
        ++firstMessageId;
    }
    return firstMessageId + int(messages.size()) - 1;
}

// Status 303 makes the browser fetch the page with GET after its POST, so reloading the page does
// not send the command a second time.
TAlpacaResponse TAlpacaSetupPage::Redirect(int n, int messageId)
{
    TAlpacaResponse r;
    r.status = 303;
    r.AddHeader("Location", PagePath(n).toLatin1() + "?m=" + QByteArray::number(messageId));
    r.AddHeader("Cache-Control", "no-store");
    return r;
}

// Carries out the form's action on focuser n. Fields are checked before anything is changed or
// sent. Outcomes known at once are answered through now; focuser commands get a callback from
// after, which answers when the focuser has.
void TAlpacaSetupPage::Post(int n, const TAlpacaRequest &request, const TAlpacaReply &reply)
{
    const QList<QPair<QString, QString>> form = TAlpacaProtocol::DecodeForm(request.body);
    const QString action = FormText(form, QStringLiteral("action")).value_or(QString());
    TAlpacaFocuser &focuser = server.Focuser(n);
    // The outcome of a focuser command, once the focuser has answered.
    const auto after = [this, n, reply](const QString &done) {
        // The callback can run after Post has returned, so it holds copies of n, the reply and the
        // text. An empty error means success and selects the text in done.
        return [this, n, reply, done](const QString &error) {
            reply.Send(Redirect(n, Remember(error.isEmpty() ? done : error)));
        };
    };
    // Captures by reference, so unlike after it may be used only while Post is running and must
    // not be handed to the focuser.
    const auto now = [&](const QString &message) { reply.Send(Redirect(n, Remember(message))); };
    // When this returns false it has already sent the reply, so the caller must send no other.
    const auto needsFocuser = [&]() {
        if (focuser.Connected())
            return true;
        now(QStringLiteral("Connect the focuser first."));
        return false;
    };

    if (action == QLatin1String("port")) {
        const QString port = FormText(form, QStringLiteral("port")).value_or(QString()).trimmed();
        if (port.isEmpty() || port.size() > 4096 || port.contains(QChar(0))) {
            now(QStringLiteral("Choose a port."));
            return;
        }
        // The choice is saved before DevicePath is asked for below, so that the path comes from
        // the new port.
        if (!server.SetPort(n, port)) {
            now(server.Settings(n).LastError());
            return;
        }
        // A connected focuser is moved to the new port at once, and a lost one is tried there too.
        // One that was closed stays closed and uses the port at its next connect.
        if (focuser.Connected() || focuser.State().link == TMireltoFocuserCore::TLinkState::Lost)
            focuser.Connect(server.DevicePath(n), after(QStringLiteral("The port is now %1.").arg(port)));
        else
            now(QStringLiteral("The port is now %1.").arg(port));
    } else if (action == QLatin1String("connect")) {
        focuser.Connect(server.DevicePath(n), after(QStringLiteral("Connected.")));
    } else if (action == QLatin1String("disconnect")) {
        focuser.Disconnect(after(QStringLiteral("Disconnected.")),
                           QStringLiteral("it was disconnected from the set-up page; it is connected again with Connected=true."));
    } else if (action == QLatin1String("motion")) {
        // Both numbers must be present and in range before any setting is touched, so a bad form
        // changes nothing.
        const std::optional<int> max = FormInt(form, QStringLiteral("maxstep"), 1, INT32_MAX);
        const std::optional<int> backlash = FormInt(form, QStringLiteral("backlash"), -10000, 10000);
        if (!max || !backlash) {
            now(QStringLiteral("The travel is 1 or more steps and the backlash -10000 to 10000 steps."));
            return;
        }
        if (focuser.IsMoving()) {
            now(QStringLiteral("The move settings cannot change during a move."));
            return;
        }
        // Starts from the settings in use, because the form does not carry the temperature
        // compensation's values and they must survive the save.
        TMotionSettings m = focuser.Settings();
        m.maxPosition = quint32(*max);
        // A browser leaves an unticked check box out of the form, so the field's presence is its
        // value and its text does not matter.
        m.reversed = FormText(form, QStringLiteral("reversed")).has_value();
        // Anything but "negative", a missing field included, means positive travel.
        m.negativeTravel = FormText(form, QStringLiteral("travel")).value_or(QString()) == QLatin1String("negative");
        m.backlashEnabled = FormText(form, QStringLiteral("backlashEnabled")).has_value();
        m.backlashSteps = *backlash;
        // The settings are put to use before they are written. If the write fails they stay in
        // use, and the message gives the file's reason instead.
        focuser.SetSettings(m);
        now(server.Settings(n).SetMotion(m) ? QStringLiteral("The move settings are saved.") : server.Settings(n).LastError());
    } else if (action == QLatin1String("currents")) {
        using FocuserProtocol::TCurrents;
        // Pairs the form's field names with the struct's members. The same member pointer picks
        // the limit from CurrentLimits and the place for the value, so the two cannot get out of
        // step.
        const std::array<std::pair<const char *, std::int32_t TCurrents::*>, 4> fields{
            {{"hold", &TCurrents::hold}, {"run", &TCurrents::run}, {"acceleration", &TCurrents::accel},
             {"deceleration", &TCurrents::decel}}};
        TCurrents c{};
        for (const auto &[name, field] : fields) {
            const std::optional<int> v =
                FormInt(form, QStringLiteral("current_") + QLatin1String(name), 0, FocuserProtocol::CurrentLimits.*field);
            if (!v) {
                now(QStringLiteral("The currents are whole numbers from 0 to their limits."));
                return;
            }
            c.*field = *v;
        }
        // Reached only with the four currents valid, so the focuser never gets a partly filled
        // set. Wrong numbers are reported even when no focuser is connected.
        if (needsFocuser())
            focuser.WriteCurrents(c, after(QStringLiteral("The focuser took the currents.")));
    } else if (action == QLatin1String("speeds")) {
        using FocuserProtocol::TSpeeds;
        // Works as the currents do, except that the three speeds share one limit.
        const std::array<std::pair<const char *, std::int32_t TSpeeds::*>, 3> fields{
            {{"acceleration", &TSpeeds::accel}, {"run", &TSpeeds::run}, {"deceleration", &TSpeeds::decel}}};
        TSpeeds sp{};
        for (const auto &[name, field] : fields) {
            const std::optional<int> v =
                FormInt(form, QStringLiteral("speed_") + QLatin1String(name), 0, FocuserProtocol::SpeedLimit);
            if (!v) {
                now(QStringLiteral("The speeds are whole numbers from 0 to %1.").arg(FocuserProtocol::SpeedLimit));
                return;
            }
            sp.*field = *v;
        }
        if (needsFocuser())
            focuser.WriteSpeeds(sp, after(QStringLiteral("The focuser took the speeds.")));
    } else if (action == QLatin1String("preset")) {
        const QString name = FormText(form, QStringLiteral("preset")).value_or(QString());
        // Stays empty for an unknown or missing name, which is refused below before the connection
        // is looked at.
        std::optional<FocuserProtocol::TPreset> preset;
        if (name == QLatin1String("light"))
            preset = FocuserProtocol::TPreset::LightAndFast;
        else if (name == QLatin1String("medium"))
            preset = FocuserProtocol::TPreset::Medium;
        else if (name == QLatin1String("heavy"))
            preset = FocuserProtocol::TPreset::HeavyAndSlow;
        else if (name == QLatin1String("default"))
            preset = FocuserProtocol::TPreset::Default;
        if (!preset) {
            now(QStringLiteral("Unknown preset."));
            return;
        }
        if (needsFocuser())
            focuser.ApplyPreset(*preset, after(QStringLiteral("The focuser took the preset.")));
    } else if (action == QLatin1String("move") || action == QLatin1String("step")) {
        const qint64 max = focuser.Settings().maxPosition;
        const bool step = action == QLatin1String("step");
        // A step has to be at least 1, while a position may be 0. The upper bound is the travel,
        // cut to what the int that FormInt returns can hold.
        const std::optional<int> value = FormInt(form, step ? QStringLiteral("steps") : QStringLiteral("position"),
                                                 step ? 1 : 0, int(std::min<qint64>(max, INT32_MAX)));
        const QString direction = FormText(form, QStringLiteral("direction")).value_or(QString());
        // The direction counts only for a step; for a move to a position it is ignored.
        if (!value || (step && direction != QLatin1String("in") && direction != QLatin1String("out"))) {
            now(step ? QStringLiteral("A step is 1 to %1 steps, in or out.").arg(max)
                     : QStringLiteral("The focuser moves to a position from 0 to %1.").arg(max));
            return;
        }
        if (!needsFocuser())
            return;
        // Out counts up, as a client's positions do (reversed included).
        const qint64 target = !step ? *value
            : std::clamp<qint64>(focuser.Position() + (direction == QLatin1String("out") ? *value : -qint64(*value)), 0, max);
        // A step past either end was cut to the travel: from position 100, 250 steps in gives a
        // target of 0, not -150. The message names the target after this cut.
        focuser.Move(target, after(QStringLiteral("Moving to %1.").arg(target)));
    } else if (action == QLatin1String("coefficient")) {
        // The suggestion of the focus points ("Use it"), or one typed.
        bool ok = false;
        const double c = FormText(form, QStringLiteral("coefficient")).value_or(QString()).trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(c) || std::abs(c) > TTempCompensation::MaxCoefficient) {
            now(QStringLiteral("The coefficient is a number of steps per \u00b0C from -%1 to %1.").arg(TTempCompensation::MaxCoefficient));
            return;
        }
        // Only the coefficient changes here; whether the compensation is switched on is left as it
        // was.
        TMotionSettings m = focuser.Settings();
        // Kept to two decimals, the same as the message shows: 12.346 becomes 1235 / 100 = 12.35.
        m.compensationCoefficient = std::round(c * 100) / 100;
        focuser.SetSettings(m);
        now(server.Settings(n).SetMotion(m)
                ? QStringLiteral("The compensation coefficient is now %1 steps per \u00b0C.").arg(m.compensationCoefficient, 0, 'f', 2)
                : server.Settings(n).LastError());
    } else if (action == QLatin1String("halt")) {
        if (needsFocuser())
            focuser.Halt(after(QStringLiteral("Halted.")));
    } else if (action == QLatin1String("store")) {
        if (needsFocuser())
            focuser.StoreParameters(after(QStringLiteral("The focuser stored its parameters.")));
    } else {
        // A missing action ends up here too, as an empty string. This is a plain 400, without a
        // redirect or a kept message.
        reply.Send(TAlpacaProtocol::BadRequest(QStringLiteral("Unknown set-up action.")));
    }
}

// The name goes into the resource path unchecked, so callers pass fixed names and nothing taken
// from a request.
TAlpacaResponse TAlpacaSetupPage::File(const QString &name, const QByteArray &contentType)
{
    // The page's files are compiled in and served as they are.
    QFile file(QStringLiteral(":/alpaca/setup/") + name);
    TAlpacaResponse r;
    if (!file.open(QIODevice::ReadOnly))
        return TAlpacaProtocol::PlainText(500, QStringLiteral("The set-up page's %1 is missing from the program.").arg(name));
    r.contentType = contentType;
    r.body = file.readAll();
    // No inline script or style, nothing from elsewhere: the page's own
    // files and calls to this server only.
    r.AddHeader("Content-Security-Policy",
                "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    // Makes the browser keep to the content type given above instead of guessing one from the
    // content.
    r.AddHeader("X-Content-Type-Options", "nosniff");
    r.AddHeader("Referrer-Policy", "same-origin");
    r.AddHeader("Cache-Control", "no-store");
    return r;
}

// Builds the JSON the page shows: a short entry for every focuser, then focuser n in full. It
// reads the published state and the settings and sends no command to a focuser.
TAlpacaResponse TAlpacaSetupPage::State(int n, const QString &message) const
{
    QJsonArray focusers;
    for (int i = 0; i < server.FocuserCount(); ++i) {
        const TAlpacaFocuser &f = server.Focuser(i);
        focusers.append(QJsonObject{{QStringLiteral("Number"), i},
                                    {QStringLiteral("Name"), TAlpacaServer::DeviceNameOf(i)},
                                    {QStringLiteral("Connection"), ConnectionText(f.State())},
                                    {QStringLiteral("Connected"), f.Connected()},
                                    {QStringLiteral("Position"), f.Connected() ? QString::number(f.Position()) : QStringLiteral("-")}});
    }
    const TAlpacaFocuser &f = server.Focuser(n);
    const TFocuserState &s = f.State();
    const TMotionSettings m = f.Settings();
    // Guards the position and the moving flag. Without a connection the position is "-", which is
    // why it is sent as text and not as a number.
    const bool up = f.Connected();
    // In the order on the wire, as the page's fields are.
    const auto currents = [](const FocuserProtocol::TCurrents &c) { return QJsonArray{c.hold, c.run, c.accel, c.decel}; };
    // These arrays carry no names, so the order is the meaning: a change here has to be made in
    // the page's script as well. The limits go through the same currents function, so a limit has
    // the same index as its value.
    const auto speeds = [](const FocuserProtocol::TSpeeds &v) { return QJsonArray{v.accel, v.run, v.decel}; };
    // QJsonValue has no constructor for unsigned integers, so the travel is widened to qint64,
    // which holds any 32-bit value.
    const QJsonObject motion{{QStringLiteral("MaxStep"), qint64(m.maxPosition)},
                             {QStringLiteral("Reversed"), m.reversed},
                             {QStringLiteral("NegativeTravel"), m.negativeTravel},
                             {QStringLiteral("BacklashEnabled"), m.backlashEnabled},
                             {QStringLiteral("BacklashSteps"), m.backlashSteps},
                             {QStringLiteral("CompensationCoefficient"), m.compensationCoefficient}};
    const QJsonObject o{{QStringLiteral("Number"), n},
                        {QStringLiteral("Name"), TAlpacaServer::DeviceNameOf(n)},
                        {QStringLiteral("Focusers"), focusers},
                        {QStringLiteral("Message"), message},
                        {QStringLiteral("Connection"), ConnectionText(s)},
                        {QStringLiteral("Connected"), up},
                        {QStringLiteral("Position"), up ? QString::number(f.Position()) : QStringLiteral("-")},
                        {QStringLiteral("Moving"), up && f.IsMoving()},
                        {QStringLiteral("Temperature"), TemperatureText(s)},
                        {QStringLiteral("Firmware"), s.firmware},
                        {QStringLiteral("SerialNumber"), s.serialNumber},
                        {QStringLiteral("Calibrated"), s.calibrated},
                        {QStringLiteral("Locked"), s.locked},
                        {QStringLiteral("Port"), server.PortPath(n)},
                        {QStringLiteral("Motion"), motion},
                        {QStringLiteral("Currents"), currents(s.currents)},
                        {QStringLiteral("Speeds"), speeds(s.speeds)},
                        {QStringLiteral("CurrentLimits"), currents(FocuserProtocol::CurrentLimits)},
                        {QStringLiteral("SpeedLimit"), FocuserProtocol::SpeedLimit},
                        {QStringLiteral("SettingsFile"), server.Settings(n).FilePath()},
                        {QStringLiteral("SettingsError"), server.Settings(n).LastError()}};
    TAlpacaResponse r;
    r.contentType = "application/json";
    r.body = TAlpacaProtocol::JsonText(o);
    r.AddHeader("Cache-Control", "no-store");
    return r;
}

TAlpacaResponse TAlpacaSetupPage::History(int n, const QUrlQuery &query) const
{
    // The last hours=H (1 to 72) or nights=N (1 to 60: this night, since
    // the last noon, and the N - 1 before); this night when neither.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Set by toInt below; text that is not a number gives false and is refused like a number out
    // of range.
    bool ok = false;
    qint64 from = TFocusHistory::NightStart(now);
    // When both are given, hours wins and nights is not even checked.
    if (query.hasQueryItem(QStringLiteral("hours"))) {
        const int hours = query.queryItemValue(QStringLiteral("hours")).toInt(&ok);
        if (!ok || hours < 1 || hours > 72)
            return TAlpacaProtocol::BadRequest(QStringLiteral("hours is a whole number from 1 to 72."));
        // Counts back from this moment and not from a noon: hours=2 starts 7,200,000 ms ago.
        from = now - qint64(hours) * 3600 * 1000;
    } else if (query.hasQueryItem(QStringLiteral("nights"))) {
        // nights=1 goes back 0 days and so equals the default; nights=3 goes back two days from
        // the start of this night.
        const int nights = query.queryItemValue(QStringLiteral("nights")).toInt(&ok);
        if (!ok || nights < 1 || nights > 60)
            return TAlpacaProtocol::BadRequest(QStringLiteral("nights is a whole number from 1 to 60."));
        // Noon to noon, local time: a day of 23 or 25 hours included.
        from = TFocusHistory::NightStart(
            QDateTime::fromMSecsSinceEpoch(from).addDays(-(nights - 1)).toMSecsSinceEpoch());
    }
    // The same moment ends the range and is sent as Now, so the two agree exactly.
    QJsonObject o = server.History(n).Json(from, now);
    o.insert(QStringLiteral("Now"), now);
    TAlpacaResponse r;
    r.contentType = "application/json";
    r.body = TAlpacaProtocol::JsonText(o);
    r.AddHeader("Cache-Control", "no-store");
    return r;
}

// complete is false when the wait ran out. The ports are then those of the last finished listing,
// and the note tells the user to load the page again.
TAlpacaResponse TAlpacaSetupPage::PortsAnswer(const QStringList &ports, bool complete)
{
    TAlpacaResponse r;
    r.contentType = "application/json";
    r.body = TAlpacaProtocol::JsonText(
        QJsonObject{{QStringLiteral("Ports"), QJsonArray::fromStringList(ports)},
                    {QStringLiteral("Complete"), complete},
                    {QStringLiteral("Note"), complete ? QString()
                                                      : QStringLiteral("a port is slow to answer: the list may be incomplete, load the page again to see it all")}});
    r.AddHeader("Cache-Control", "no-store");
    return r;
}

// Parks the reply under a number of its own and makes sure a listing is running. The reply is
// answered by PortsListed or by the timer; the one that comes first takes it out of
// waitingForPorts, so it is answered once.
void TAlpacaSetupPage::Ports(const TAlpacaReply &reply)
{
    const int id = nextWaiting++;
    waitingForPorts.insert(id, reply);
    // Waited for no longer than this: a port that hangs in its open keeps
    // the listing's thread, not the page.
    QTimer::singleShot(PortsWaitMs, &server, [this, id] {
        // Not found means PortsListed has already answered this request.
        const auto it = waitingForPorts.find(id);
        if (it == waitingForPorts.end())
            return;
        // lastPorts is still empty if no listing has finished yet.
        it->Send(PortsAnswer(lastPorts, false));
        waitingForPorts.erase(it);
    });
    // Requests that come during a listing share its result. If that listing hangs, they are
    // answered by their timers and no second one is started.
    if (listing)
        return;
    listing = true;
    portPool.setMaxThreadCount(1);
    portPool.start([this] {
        // Runs on the pool's thread, so it touches no member. The result goes back as a queued
        // call to the server's thread, where PortsListed can change the members without a lock.
        const QStringList ports = ListComPorts();
        QMetaObject::invokeMethod(&server, [this, ports] { PortsListed(ports); }, Qt::QueuedConnection);
    });
}

void TAlpacaSetupPage::PortsListed(const QStringList &ports)
{
    // Cleared first, so that the next request starts a fresh listing.
    listing = false;
    lastPorts = ports;
    // The waiting replies are taken out before any is sent. Timers still to fire then find nothing
    // to answer, and a change to waitingForPorts during the sending cannot disturb this loop.
    const QHash<int, TAlpacaReply> waiting = std::exchange(waitingForPorts, {});
    for (const TAlpacaReply &reply : waiting)
        reply.Send(PortsAnswer(ports, true));
}
