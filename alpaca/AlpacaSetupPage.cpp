#include "AlpacaSetupPage.h"

#include "AlpacaServer.h"
#include "PortUtils.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QUrlQuery>

#include <array>

namespace {

constexpr int KeptMessages = 32;

// The page's one script: refreshes the state shown without reloading the
// page, so that the forms keep what the user is typing.
const char *const Script = R"JS(
(function () {
  function show(id, text) { var e = document.getElementById(id); if (e) e.textContent = text; }
  function poll() {
    fetch(location.pathname === '/setup' ? '/setup/v1/focuser/0/status' : 'status', {cache: 'no-store'}).then(function (r) { return r.json(); }).then(function (s) {
      show('connection', s.Connection);
      show('position', s.Position);
      show('temperature', s.Temperature);
      show('moving', s.Moving ? 'moving' : 'standing');
    }).catch(function () { show('connection', 'server not reachable'); });
  }
  setInterval(poll, 1000);
})();
)JS";

const char *const Style = R"CSS(
body { font-family: sans-serif; margin: 1em auto; max-width: 46em; padding: 0 1em; background: #111; color: #ddd; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.4em; border-bottom: 1px solid #444; }
label { display: inline-block; min-width: 14em; margin: 0.2em 0; }
input[type=number] { width: 7em; } input, select, button { background: #222; color: #eee; border: 1px solid #555; padding: 0.2em 0.4em; }
button { cursor: pointer; margin: 0.3em 0.3em 0.3em 0; } .message { background: #332; border: 1px solid #664; padding: 0.5em; }
table { border-collapse: collapse; } td { padding: 0.15em 0.8em 0.15em 0; }
)CSS";

QString Checked(bool on)
{
    return on ? QStringLiteral(" checked") : QString();
}

QString NumberInput(const QString &name, qint64 value, qint64 min, qint64 max)
{
    return QStringLiteral("<input type=\"number\" id=\"%1\" name=\"%1\" value=\"%2\" min=\"%3\" max=\"%4\" required>")
        .arg(name)
        .arg(value)
        .arg(min)
        .arg(max);
}

QString ConnectionText(const TFocuserState &s)
{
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
    return s.linkMessage.isEmpty() ? QStringLiteral("not connected") : QStringLiteral("not connected (%1)").arg(s.linkMessage);
}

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

QString TAlpacaSetupPage::Escape(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#39;"); break;
        default:
            // Control characters have no business on the page.
            if (c.unicode() < 0x20 && c != QLatin1Char('\n') && c != QLatin1Char('\t'))
                out += QChar(0xFFFD);
            else
                out += c;
        }
    }
    return out;
}

void TAlpacaSetupPage::Handle(const TAlpacaRequest &request, const TAlpacaReply &reply)
{
    const QString &path = request.path;
    // "/setup" is focuser 0's page; "/setup/v1/focuser/<n>/<what>" the others.
    static const QRegularExpression focuserPath(QStringLiteral("^/setup/v1/focuser/(0|[1-9][0-9]{0,3})/(setup|status)$"));
    int n = 0;
    QString what = QStringLiteral("setup");
    if (path != QLatin1String("/setup")) {
        const QRegularExpressionMatch m = focuserPath.match(path);
        n = m.hasMatch() ? m.captured(1).toInt() : -1;
        what = m.captured(2);
    }
    if (n < 0 || n >= server.FocuserCount()) {
        reply.Send(TAlpacaProtocol::BadRequest(QStringLiteral("Unknown set-up request.")));
        return;
    }
    const bool page = what == QLatin1String("setup");
    if (request.method == "GET" && page) {
        QString message;
        const QUrlQuery query(QString::fromUtf8(request.query));
        bool ok = false;
        const int id = query.queryItemValue(QStringLiteral("m")).toInt(&ok);
        if (ok && id >= firstMessageId && id < firstMessageId + messages.size())
            message = messages.at(id - firstMessageId);
        reply.Send(Page(n, message));
    } else if (request.method == "GET" && !page) {
        reply.Send(Status(n));
    } else if (request.method == "POST" && page) {
        Post(n, request, reply);
    } else {
        reply.Send(TAlpacaProtocol::BadRequest(QStringLiteral("Unknown set-up request.")));
    }
}

int TAlpacaSetupPage::Remember(const QString &message)
{
    messages.append(message);
    while (messages.size() > KeptMessages) {
        messages.removeFirst();
        ++firstMessageId;
    }
    return firstMessageId + int(messages.size()) - 1;
}

TAlpacaResponse TAlpacaSetupPage::Redirect(int n, int messageId)
{
    TAlpacaResponse r;
    r.status = 303;
    r.AddHeader("Location", PagePath(n).toLatin1() + "?m=" + QByteArray::number(messageId));
    r.AddHeader("Cache-Control", "no-store");
    return r;
}

void TAlpacaSetupPage::Post(int n, const TAlpacaRequest &request, const TAlpacaReply &reply)
{
    const QList<QPair<QString, QString>> form = TAlpacaProtocol::DecodeForm(request.body);
    const QString action = FormText(form, QStringLiteral("action")).value_or(QString());
    TAlpacaFocuser &focuser = server.Focuser(n);
    // The outcome of a focuser command, once the focuser has answered.
    const auto after = [this, n, reply](const QString &done) {
        return [this, n, reply, done](const QString &error) {
            reply.Send(Redirect(n, Remember(error.isEmpty() ? done : error)));
        };
    };
    const auto now = [&](const QString &message) { reply.Send(Redirect(n, Remember(message))); };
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
        if (!server.SetPort(n, port)) {
            now(server.Settings(n).LastError());
            return;
        }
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
        TMotionSettings m;
        m.maxPosition = quint32(*max);
        m.reversed = FormText(form, QStringLiteral("reversed")).has_value();
        m.negativeTravel = FormText(form, QStringLiteral("travel")).value_or(QString()) == QLatin1String("negative");
        m.backlashEnabled = FormText(form, QStringLiteral("backlashEnabled")).has_value();
        m.backlashSteps = *backlash;
        focuser.SetSettings(m);
        now(server.Settings(n).SetMotion(m) ? QStringLiteral("The move settings are saved.") : server.Settings(n).LastError());
    } else if (action == QLatin1String("currents")) {
        const auto &limits = TMireltoFocuserCore::CurrentLimits;
        const std::array<const char *, 4> names{{"hold", "run", "acceleration", "deceleration"}};
        TMireltoFocuserCore::TCurrents c{};
        for (size_t i = 0; i < c.size(); ++i) {
            const std::optional<int> v = FormInt(form, QStringLiteral("current_") + QLatin1String(names[i]), 0, limits[i]);
            if (!v) {
                now(QStringLiteral("The currents are whole numbers from 0 to their limits."));
                return;
            }
            c[i] = *v;
        }
        if (needsFocuser())
            focuser.WriteCurrents(c, after(QStringLiteral("The focuser took the currents.")));
    } else if (action == QLatin1String("speeds")) {
        const std::array<const char *, 3> names{{"acceleration", "run", "deceleration"}};
        TMireltoFocuserCore::TSpeeds sp{};
        for (size_t i = 0; i < sp.size(); ++i) {
            const std::optional<int> v =
                FormInt(form, QStringLiteral("speed_") + QLatin1String(names[i]), 0, TMireltoFocuserCore::SpeedLimit);
            if (!v) {
                now(QStringLiteral("The speeds are whole numbers from 0 to %1.").arg(TMireltoFocuserCore::SpeedLimit));
                return;
            }
            sp[i] = *v;
        }
        if (needsFocuser())
            focuser.WriteSpeeds(sp, after(QStringLiteral("The focuser took the speeds.")));
    } else if (action == QLatin1String("preset")) {
        const QString name = FormText(form, QStringLiteral("preset")).value_or(QString());
        std::optional<TMireltoFocuserCore::TPreset> preset;
        if (name == QLatin1String("light"))
            preset = TMireltoFocuserCore::TPreset::LightAndFast;
        else if (name == QLatin1String("medium"))
            preset = TMireltoFocuserCore::TPreset::Medium;
        else if (name == QLatin1String("heavy"))
            preset = TMireltoFocuserCore::TPreset::HeavyAndSlow;
        else if (name == QLatin1String("default"))
            preset = TMireltoFocuserCore::TPreset::Default;
        if (!preset) {
            now(QStringLiteral("Unknown preset."));
            return;
        }
        if (needsFocuser())
            focuser.ApplyPreset(*preset, after(QStringLiteral("The focuser took the preset.")));
    } else if (action == QLatin1String("store")) {
        if (needsFocuser())
            focuser.StoreParameters(after(QStringLiteral("The focuser stored its parameters.")));
    } else {
        reply.Send(TAlpacaProtocol::BadRequest(QStringLiteral("Unknown set-up action.")));
    }
}

TAlpacaResponse TAlpacaSetupPage::Status(int n) const
{
    const TAlpacaFocuser &f = server.Focuser(n);
    const TFocuserState &s = f.State();
    const bool up = f.Connected();
    const QJsonObject o{{QStringLiteral("Connection"), ConnectionText(s)},
                        {QStringLiteral("Connected"), up},
                        {QStringLiteral("Position"), up ? QString::number(f.Position()) : QStringLiteral("-")},
                        {QStringLiteral("Temperature"), TemperatureText(s)},
                        {QStringLiteral("Moving"), up && f.IsMoving()}};
    TAlpacaResponse r;
    r.contentType = "application/json";
    r.body = TAlpacaProtocol::JsonText(o);
    r.AddHeader("Cache-Control", "no-store");
    return r;
}

TAlpacaResponse TAlpacaSetupPage::Page(int n, const QString &message) const
{
    const TAlpacaFocuser &f = server.Focuser(n);
    const TFocuserState &s = f.State();
    const TMotionSettings m = f.Settings();
    const bool up = f.Connected();

    QString ports;
    QStringList listed = ListComPorts();
    const QString current = server.PortPath(n);
    if (!listed.contains(current))
        listed.prepend(current);
    for (const QString &p : std::as_const(listed))
        ports += QStringLiteral("<option value=\"%1\"%2>%1</option>").arg(Escape(p), p == current ? QStringLiteral(" selected") : QString());

    QString html;
    html += QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                           "<title>MIRELTO focuser set-up</title><style>");
    html += QLatin1String(Style);
    html += QStringLiteral("</style></head><body><h1>MIRELTO focuser set-up</h1>");
    if (!message.isEmpty())
        html += QStringLiteral("<p class=\"message\" id=\"message\">%1</p>").arg(Escape(message));

    html += QStringLiteral("<h2>Focuser</h2><table>"
                           "<tr><td>Connection</td><td id=\"connection\">%1</td></tr>"
                           "<tr><td>Position</td><td><span id=\"position\">%2</span> (<span id=\"moving\">%3</span>)</td></tr>"
                           "<tr><td>Temperature</td><td id=\"temperature\">%4</td></tr>")
                .arg(Escape(ConnectionText(s)), up ? QString::number(f.Position()) : QStringLiteral("-"),
                     up && f.IsMoving() ? QStringLiteral("moving") : QStringLiteral("standing"), Escape(TemperatureText(s)));
    if (up)
        html += QStringLiteral("<tr><td>Firmware</td><td>%1</td></tr><tr><td>Serial number</td><td>%2</td></tr>"
                               "<tr><td>Calibrated</td><td>%3</td></tr>")
                    .arg(Escape(s.firmware), Escape(s.serialNumber), s.calibrated ? QStringLiteral("yes") : QStringLiteral("no (run the manager's configuration wizard)"));
    html += QStringLiteral("</table>");

    html += QStringLiteral("<h2>Port</h2><form method=\"post\" action=\"%1\"><input type=\"hidden\" name=\"action\" value=\"port\">"
                           "<label for=\"port\">Port (COMn or a device path)</label>"
                           "<input id=\"port\" name=\"port\" list=\"ports\" value=\"%2\" size=\"40\"><datalist id=\"ports\">%3</datalist> "
                           "<button type=\"submit\">Use this port</button></form>")
                .arg(PagePath(n), Escape(current), ports);
    html += QStringLiteral("<form method=\"post\" action=\"%1\"><input type=\"hidden\" name=\"action\" value=\"%2\">"
                           "<button type=\"submit\" id=\"connect\">%3</button></form>")
                .arg(PagePath(n), up ? QStringLiteral("disconnect") : QStringLiteral("connect"),
                     up ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));

    html += QStringLiteral("<h2>Moves</h2><form method=\"post\" action=\"%1\"><input type=\"hidden\" name=\"action\" value=\"motion\">"
                           "<label for=\"maxstep\">Travel (MaxStep)</label>%2<br>"
                           "<label>Device travel</label>"
                           "<input type=\"radio\" id=\"travel_positive\" name=\"travel\" value=\"positive\"%3> <label for=\"travel_positive\" style=\"min-width:0\">positive (external focuser)</label> "
                           "<input type=\"radio\" id=\"travel_negative\" name=\"travel\" value=\"negative\"%4> <label for=\"travel_negative\" style=\"min-width:0\">negative (SCT focuser)</label><br>"
                           "<label for=\"reversed\">Reverse direction</label><input type=\"checkbox\" id=\"reversed\" name=\"reversed\" value=\"on\"%5><br>"
                           "<label for=\"backlashEnabled\">Backlash compensation</label><input type=\"checkbox\" id=\"backlashEnabled\" name=\"backlashEnabled\" value=\"on\"%6> "
                           "%7 steps (positive: outward moves overshoot and come back; negative: inward moves)<br>"
                           "<button type=\"submit\" id=\"saveMotion\">Save move settings</button></form>")
                .arg(PagePath(n), NumberInput(QStringLiteral("maxstep"), m.maxPosition, 1, INT32_MAX),
                     Checked(!m.negativeTravel), Checked(m.negativeTravel), Checked(m.reversed), Checked(m.backlashEnabled),
                     NumberInput(QStringLiteral("backlash"), m.backlashSteps, -10000, 10000));

    const auto &c = s.currents;
    const auto &lim = TMireltoFocuserCore::CurrentLimits;
    html += QStringLiteral("<h2>Drive</h2><form method=\"post\" action=\"%1\"><input type=\"hidden\" name=\"action\" value=\"currents\">"
                           "<label for=\"current_hold\">Hold current</label>%2<br>"
                           "<label for=\"current_run\">Run current</label>%3<br>"
                           "<label for=\"current_acceleration\">Acceleration current</label>%4<br>"
                           "<label for=\"current_deceleration\">Deceleration current</label>%5<br>"
                           "<button type=\"submit\" id=\"writeCurrents\">Write currents</button></form>")
                .arg(PagePath(n), NumberInput(QStringLiteral("current_hold"), c[0], 0, lim[0]),
                     NumberInput(QStringLiteral("current_run"), c[1], 0, lim[1]),
                     NumberInput(QStringLiteral("current_acceleration"), c[2], 0, lim[2]),
                     NumberInput(QStringLiteral("current_deceleration"), c[3], 0, lim[3]));
    const auto &sp = s.speeds;
    const int sl = TMireltoFocuserCore::SpeedLimit;
    html += QStringLiteral("<form method=\"post\" action=\"%1\"><input type=\"hidden\" name=\"action\" value=\"speeds\">"
                           "<label for=\"speed_acceleration\">Acceleration speed</label>%2<br>"
                           "<label for=\"speed_run\">Run speed</label>%3<br>"
                           "<label for=\"speed_deceleration\">Deceleration speed</label>%4<br>"
                           "<button type=\"submit\" id=\"writeSpeeds\">Write speeds</button></form>")
                .arg(PagePath(n), NumberInput(QStringLiteral("speed_acceleration"), sp[0], 0, sl),
                     NumberInput(QStringLiteral("speed_run"), sp[1], 0, sl), NumberInput(QStringLiteral("speed_deceleration"), sp[2], 0, sl));
    html += QStringLiteral("<form method=\"post\" action=\"%1\"><input type=\"hidden\" name=\"action\" value=\"preset\">"
                           "<label>Presets (written at once)</label>"
                           "<button type=\"submit\" name=\"preset\" value=\"light\" id=\"presetLight\">Light and Fast</button>"
                           "<button type=\"submit\" name=\"preset\" value=\"medium\" id=\"presetMedium\">Medium</button>"
                           "<button type=\"submit\" name=\"preset\" value=\"heavy\" id=\"presetHeavy\">Heavy and Slow</button>"
                           "<button type=\"submit\" name=\"preset\" value=\"default\" id=\"presetDefault\">Default</button></form>")
                .arg(PagePath(n));
    html += QStringLiteral("<form method=\"post\" action=\"%1\"><input type=\"hidden\" name=\"action\" value=\"store\">"
                           "<label>Keep them after power-off</label><button type=\"submit\" id=\"store\">Store in the focuser</button></form>")
                .arg(PagePath(n));
    const QString settingsError = server.Settings(n).LastError();
    html += QStringLiteral("<p><small>Settings file: %1%2</small></p>")
                .arg(Escape(server.Settings(n).FilePath()),
                     settingsError.isEmpty() ? QString() : QStringLiteral(" (") + Escape(settingsError) + QStringLiteral(")"));
    html += QStringLiteral("<script>") + QLatin1String(Script) + QStringLiteral("</script></body></html>\n");

    static const QByteArray scriptHash =
        QCryptographicHash::hash(QByteArray(Script), QCryptographicHash::Sha256).toBase64();
    TAlpacaResponse r;
    r.contentType = "text/html; charset=utf-8";
    r.body = html.toUtf8();
    r.AddHeader("Content-Security-Policy",
                      "default-src 'none'; script-src 'sha256-" + scriptHash
                          + "'; style-src 'unsafe-inline'; connect-src 'self'; form-action 'self'; "
                            "frame-ancestors 'none'; base-uri 'none'");
    r.AddHeader("X-Content-Type-Options", "nosniff");
    r.AddHeader("Referrer-Policy", "same-origin");
    r.AddHeader("Cache-Control", "no-store");
    return r;
}
