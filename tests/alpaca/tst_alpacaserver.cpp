// MireltoAlpaca against the simulator on a pseudo-terminal: every member of
// focuser 0 and the management API, the protocol's rules, the moves with
// their mappings as they reach the wire, and the focuser going away.

#include "AlpacaServerProcess.h"
#include "SimulatorProcess.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QDir>
#include <QTest>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <csignal>
#include <unistd.h>
#include <memory>

#ifndef MIRELTO_PORT_HOLDER
#error "MIRELTO_PORT_HOLDER must name the port holder helper"
#endif

namespace {

using THeaders = QList<QPair<QByteArray, QByteArray>>;

// What a JSON answer must carry besides Value. Value is left out on purpose, since an answer to a
// PUT does not have it here; calls() takes it out of the answer's keys before it compares them
// with this list.
const QStringList EnvelopeKeys{"ClientTransactionID", "ServerTransactionID", "ErrorNumber", "ErrorMessage"};

// Text that does not parse gives an empty object, and an empty object makes calls() compare no
// members at all, so the literals in the rows have to be valid JSON.
QJsonObject Json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

} // namespace

// Runs the server program as a child process against a simulated focuser and compares two views of
// the same event: what an HTTP client is told, through server->Call or Raw, and what reached the
// serial line, through sim->ReceivedCommands. Because server, worker and simulator run at their
// own pace, a test notes the number of commands received so far, acts, then looks only at what
// came after that number, and waits with a time-out instead of sleeping. Nothing is carried from
// one test to the next but the pair of pointers, which init fills anew.
class tst_AlpacaServer : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init and cleanup around each test function, and for a function with data around
    // each of its rows, so a row has its own simulator and server.
    void init();
    void cleanup();

    // A slot whose name ends in _data fills the table for the slot of the same name without the
    // ending; Qt Test finds the pair by name, so the two are renamed together.
    void calls_data();
    void calls();
    void serverTransactionIdCountsUp();
    void haltStopsAMove();
    void haltEndsWithThePlaceTheFocuserStoppedAt();
    void connectedFalseLetsThePortGo();
    void connectingLastsUntilTheChangeIsDone_data();
    void connectingLastsUntilTheChangeIsDone();
    void wireLogOnTheCommandLine_data();
    void wireLogOnTheCommandLine();
    void unplugAndReplug();
    void portHeldByTheManager();
    void answersInRequestOrderOnOneConnection();
    void headIsAGetWithoutItsBody_data();
    void headIsAGetWithoutItsBody();
    void hostileRequests_data();
    void hostileRequests();
    void slowClientStallsNoOne();
    void otherOriginsCannotChangeAnything_data();
    void otherOriginsCannotChangeAnything();
    void settingsAndUniqueIdSurviveARestart();
    void discoveryOnItsPortOrOff_data();
    void discoveryOnItsPortOrOff();
    void actionRefusals_data();
    void actionRefusals();
    void actionReplies_data();
    void actionReplies();
    void actionMoveShowsInTheState();
    void actionSettingsShowInTheState();
    void actionPollsAreNotMultiplied();
    void actionWithoutAnAnswer();
    void actionAfterAnotherClientDisconnects();
    void setupPagePortList();
    void severalFocusers();
    void focusersOfADeviceFolder();

private:
    // Returns false rather than failing the test by itself, because QVERIFY leaves its function
    // with a plain return and so cannot stand in one that returns a value. Callers wrap the call
    // in QVERIFY.
    bool StartAll(const QStringList &simOptions = {}, const QByteArray &ini = QByteArray(),
                  const QStringList &serverOptions = {});
    // Uses the synchronous way to connect: when it returns true, the handshake is over and the
    // position can be read.
    bool ConnectFocuser();
    // PUT action with Action=name and Parameters=parameters.
    TAlpacaServerProcess::TResult Action(const QString &parameters, const QString &name = QStringLiteral("MireltoCommand"));
    // The commands the focuser received after the first `from`, up to a
    // marker command sent through the action now (so that whatever was
    // queued before it has reached the wire), the marker left out.
    QStringList CommandsUpToAMarker(int from);

    // Declared ahead of the server so that it is destroyed after it, the same order cleanup
    // follows.
    std::unique_ptr<TSimulatorProcess> sim;
    std::unique_ptr<TAlpacaServerProcess> server;
};

// The objects are only made here. The processes start in the test itself, since the options differ
// from test to test and some settings must be on disk before the server runs.
void tst_AlpacaServer::init()
{
    sim = std::make_unique<TSimulatorProcess>();
    server = std::make_unique<TAlpacaServerProcess>();
}

void tst_AlpacaServer::cleanup()
{
    // Must come before the resets below: the server's error output and the simulator's log are
    // what explains a failure, and both go with their objects.
    if (QTest::currentTestFailed())
        qWarning().noquote() << "server stderr:\n" << server->StandardError() << "\nsimulator log:\n"
                             << sim->LogLines().join(QLatin1Char('\n'));
    // The server goes first, while the serial line it may hold still has its other end.
    server.reset();
    sim.reset();
}

bool tst_AlpacaServer::StartAll(const QStringList &simOptions, const QByteArray &ini, const QStringList &serverOptions)
{
    // The simulator has to run before the server, whose command line needs the simulator's link
    // path.
    if (!sim->Start(simOptions)) {
        qWarning() << sim->ErrorString();
        return false;
    }
    // Written before the start so that the server finds the settings when it comes up. Without a
    // text no settings are written, and the server runs on its defaults.
    if (!ini.isEmpty())
        server->WriteSettings(ini);
    // The server is given the path of the link, not of the pseudo-terminal behind it; tests that
    // look for a port in a message or a log line compare with LinkPath for that reason.
    if (!server->Start(sim->LinkPath(), serverOptions)) {
        qWarning() << server->ErrorString();
        return false;
    }
    return true;
}

bool tst_AlpacaServer::ConnectFocuser()
{
    const auto r = server->Call("PUT", "/api/v1/focuser/0/connected", "Connected=true");
    // Both have to be checked: a focuser that cannot be reached is reported with HTTP status 200
    // and a nonzero ErrorNumber in the body.
    if (r.status != 200 || r.Member(QStringLiteral("ErrorNumber")).toInt() != 0) {
        qWarning() << r.raw;
        return false;
    }
    return true;
}

// One row is one request with all that is expected of it. The columns are declared in the order in
// which the lambda below streams its values and calls() fetches them by name; a new column needs a
// place in all three.
void tst_AlpacaServer::calls_data()
{
    QTest::addColumn<bool>("connect");
    QTest::addColumn<QStringList>("simOptions");
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // Members the JSON answer must have with these values; for HTTP 400, a
    // text the plain-text reason must contain.
    QTest::addColumn<QJsonObject>("json");
    QTest::addColumn<QString>("reason");
    // Commands that must reach the focuser, in this order (moves: all the
    // #GT commands, exactly these).
    QTest::addColumn<QStringList>("wire");
    // The position once the focuser stands (-1: not checked).
    QTest::addColumn<int>("finalPosition");

    const QStringList none;
    const QByteArray noIni;
    const QJsonObject noJson;
    // Puts the arguments seldom needed last, so its order differs from that of the columns:
    // simOptions and ini come at the end here but second and third in the row. The defaults mean
    // no wire check, no position check, a simulator without options and no settings.
    const auto add = [&](const char *name, bool connect, const QByteArray &method, const QByteArray &target,
                         const QByteArray &body, int status, const QJsonObject &json, const QString &reason = QString(),
                         const QStringList &wire = {}, int finalPosition = -1, const QStringList &simOptions = {},
                         const QByteArray &ini = QByteArray()) {
        // The order of these values must be that of the addColumn calls above, since Qt Test
        // matches them by place and checks their types only when the test runs.
        QTest::newRow(name) << connect << simOptions << ini << method << target << body << status << json << reason
                            << wire << finalPosition;
    };
    // Device number 0 is the focuser on the port the server was started with.
    const QByteArray dev = "/api/v1/focuser/0/";

    // Common members, connected or not.
    add("connected, not connected", false, "GET", dev + "connected", {}, 200, Json(R"({"Value":false,"ErrorNumber":0,"ErrorMessage":""})"));
    // Rows with false for connect are asked without any PUT of Connected before, which shows that
    // these members are answered from the server alone.
    add("connecting", false, "GET", dev + "connecting", {}, 200, Json(R"({"Value":false,"ErrorNumber":0})"));
    add("description", false, "GET", dev + "description", {}, 200, Json(R"({"Value":"MIRELTO motorised telescope focuser","ErrorNumber":0})"));
    add("driverversion", false, "GET", dev + "driverversion", {}, 200, Json(R"({"Value":"2.1","ErrorNumber":0})"));
    add("interfaceversion", false, "GET", dev + "interfaceversion", {}, 200, Json(R"({"Value":4,"ErrorNumber":0})"));
    add("name", false, "GET", dev + "name", {}, 200, Json(R"({"Value":"MIRELTO Focuser","ErrorNumber":0})"));
    add("supportedactions", false, "GET", dev + "supportedactions", {}, 200, Json(R"({"Value":["MireltoCommand","MireltoTempComp"],"ErrorNumber":0})"));
    add("absolute", false, "GET", dev + "absolute", {}, 200, Json(R"({"Value":true,"ErrorNumber":0})"));
    // Without settings the limit is 1270000; the row below sets 5000 through the ini text.
    add("maxstep default", false, "GET", dev + "maxstep", {}, 200, Json(R"({"Value":1270000,"ErrorNumber":0})"));
    // The settings name MaxStep only, and MaxIncrement has to follow it: one move may span the
    // whole travel.
    add("maxincrement is maxstep", false, "GET", dev + "maxincrement", {}, 200, Json(R"({"Value":5000,"ErrorNumber":0})"),
        {}, {}, -1, {}, "[Motion]\nMaxStep=5000\n");
    // An error to a read still carries a Value, here 0, because calls() demands Value in the
    // answer to each GET. 1024 is 0x400, the code these rows use for what is not implemented.
    add("stepsize not implemented", false, "GET", dev + "stepsize", {}, 200, Json(R"({"Value":0,"ErrorNumber":1024})"));
    add("tempcompavailable", false, "GET", dev + "tempcompavailable", {}, 200, Json(R"({"Value":false,"ErrorNumber":0})"));
    add("tempcomp", false, "GET", dev + "tempcomp", {}, 200, Json(R"({"Value":false,"ErrorNumber":0})"));
    // Switching compensation on is refused, as TempCompAvailable is false, while switching it off
    // in the next row succeeds because that is the state already.
    add("tempcomp true not implemented", false, "PUT", dev + "tempcomp", "TempComp=true", 200, Json(R"({"ErrorNumber":1024})"));
    add("tempcomp false", false, "PUT", dev + "tempcomp", "TempComp=False", 200, Json(R"({"ErrorNumber":0})"));
    // 1036 is 0x40C, the code actionRefusals expects for an action name the server does not know.
    add("action not implemented", false, "PUT", dev + "action", "Action=x&Parameters=", 200, Json(R"({"ErrorNumber":1036})"));
    add("commandblind not implemented", false, "PUT", dev + "commandblind", "Command=x&Raw=false", 200, Json(R"({"ErrorNumber":1024})"));
    add("commandbool not implemented", false, "PUT", dev + "commandbool", "Command=x&Raw=false", 200, Json(R"({"ErrorNumber":1024})"));
    add("commandstring not implemented", false, "PUT", dev + "commandstring", "Command=x&Raw=false", 200, Json(R"({"ErrorNumber":1024})"));

    // Members that need the focuser, without it: the error, and the empty
    // value of the read's type.
    const QList<QPair<const char *, QJsonValue>> reads{
        {"position", 0}, {"ismoving", false}, {"temperature", 0.0}, {"devicestate", QJsonArray()}};
    // The second of each pair is the empty value in the member's own type: a number for the
    // position, false for ismoving, an empty array for devicestate. A client that decodes Value
    // before it looks at ErrorNumber then still finds the type it expects.
    for (const auto &[m, empty] : reads) {
        const QByteArray name = QByteArray(m) + ", not connected";
        // 1031 is 0x407, the form in which the later tests write the same code for a focuser that
        // is not connected.
        add(name.constData(), false, "GET", dev + m, {}, 200,
            QJsonObject{{QStringLiteral("ErrorNumber"), 1031}, {QStringLiteral("Value"), empty}});
    }
    // A valid position, so that the missing connection is the only thing to complain about. Being
    // a PUT, the answer has no Value.
    add("move, not connected", false, "PUT", dev + "move", "Position=100", 200, Json(R"({"ErrorNumber":1031})"));
    add("halt, not connected", false, "PUT", dev + "halt", {}, 200, Json(R"({"ErrorNumber":1031})"));

    // The protocol's rules.
    add("client transaction id echoed", false, "GET", dev + "name?ClientID=3&ClientTransactionID=123", {}, 200,
        Json(R"({"ClientTransactionID":123})"));
    // Keys in a query are matched without regard to case. The PUT rows below show the other half
    // of the rule: keys in a form body must be cased exactly.
    add("GET keys in any case", false, "GET", dev + "name?clientid=3&CLIENTTRANSACTIONID=77", {}, 200,
        Json(R"({"ClientTransactionID":77})"));
    // 4294967295 is the largest unsigned 32-bit number and has to come back unrounded; one more is
    // refused with 400 in the row "transaction id too large".
    add("largest transaction id", false, "GET", dev + "name?ClientTransactionID=4294967295", {}, 200,
        Json(R"({"ClientTransactionID":4294967295})"));
    add("unknown parameters ignored", false, "GET", dev + "name?Foo=bar&ClientTransactionID=5", {}, 200,
        Json(R"({"ClientTransactionID":5,"ErrorNumber":0})"));
    add("PUT transaction id exactly cased", false, "PUT", dev + "tempcomp", "TempComp=false&ClientTransactionID=9", 200,
        Json(R"({"ClientTransactionID":9})"));
    // A wrongly cased optional key counts as an unknown parameter: no error, and the answer
    // carries 0 for the id that was not given.
    add("PUT transaction id wrongly cased is ignored", false, "PUT", dev + "tempcomp",
        "TempComp=false&clienttransactionid=9", 200, Json(R"({"ClientTransactionID":0,"ErrorNumber":0})"));
    // For a required key the same mismatch means the parameter is missing, so the request is
    // refused and the reason names the key as it should be written.
    add("PUT required key wrongly cased", false, "PUT", dev + "tempcomp", "tempcomp=false", 400, noJson, "TempComp");
    // Connected first, so that the refusal can only come from the key and not from a focuser that
    // is not there.
    add("PUT move key wrongly cased", true, "PUT", dev + "move", "position=100", 400, noJson, "Position");
    add("negative client id", false, "GET", dev + "name?ClientID=-1", {}, 400, noJson, "ClientID");
    add("client id not a number", false, "GET", dev + "name?ClientID=abc", {}, 400, noJson, "ClientID");
    // A key that is present with nothing after it is a bad number, not an absent parameter:
    // leaving the key out gives id 0, leaving the value out gives 400.
    add("empty transaction id", false, "GET", dev + "name?ClientTransactionID=", {}, 400, noJson, "ClientTransactionID");
    add("transaction id too large", false, "GET", dev + "name?ClientTransactionID=4294967296", {}, 400, noJson,
        "ClientTransactionID");
    add("PUT client id not a number", false, "PUT", dev + "tempcomp", "TempComp=false&ClientID=x", 400, noJson, "ClientID");
    // For a bad value the reason has to repeat the value sent, for a missing one in the next row
    // the name of the parameter.
    add("connected not a boolean", false, "PUT", dev + "connected", "Connected=maybe", 400, noJson, "maybe");
    add("connected missing", false, "PUT", dev + "connected", "", 400, noJson, "Connected");
    add("move position not a number", true, "PUT", dev + "move", "Position=abc", 400, noJson, "abc");
    // 99999999999 is beyond 2147483647, the largest signed 32-bit number. This is an error in the
    // request, unlike a number that fits but lies outside the travel, which the move rows further
    // down show being clamped.
    add("move position out of 32 bits", true, "PUT", dev + "move", "Position=99999999999", 400, noJson, "99999999999");
    // Form decoding turns the plus into a space, so the server sees "1 2" and quotes it so.
    // Reading the plus as a sign or dropping it would move the focuser to a place nobody asked
    // for.
    add("plus in a form is a space", true, "PUT", dev + "move", "Position=1+2", 400, noJson, "\"1 2\"");
    // Device type and member are matched in small letters only, so the path is stricter than the
    // keys of a query.
    add("device type in capitals", false, "GET", "/api/v1/Focuser/0/name", {}, 400, noJson, "Focuser");
    add("other device type", false, "GET", "/api/v1/camera/0/name", {}, 400, noJson, "camera");
    // The server has one focuser here, so 0 is the only valid number. severalFocusers shows 1 and
    // 2 being served once more devices are given.
    add("device number 1", false, "GET", "/api/v1/focuser/1/name", {}, 400, noJson, "1");
    add("negative device number", false, "GET", "/api/v1/focuser/-1/name", {}, 400, noJson, "-1");
    add("device number not a number", false, "GET", "/api/v1/focuser/A/name", {}, 400, noJson, "A");
    add("unknown member", false, "GET", dev + "descrip", {}, 400, noJson, "descrip");
    add("member in capitals", false, "GET", dev + "Name", {}, 400, noJson, "Name");
    // The member exists but not for this method, and the reason has to name the method that works;
    // the next row is the reverse case.
    add("GET of a method", false, "GET", dev + "move", {}, 400, noJson, "PUT");
    add("PUT of a property", false, "PUT", dev + "position", "Position=1", 400, noJson, "GET");
    add("other API version", false, "GET", "/api/v2/focuser/0/name", {}, 400, noJson, "/api/v2");
    add("unknown path", false, "GET", "/nothing", {}, 400, noJson, "/nothing");
    // POST is refused even with a path and a body that a PUT would be accepted with.
    add("POST to the API", false, "POST", dev + "move", "Position=1", 400, noJson, "GET or PUT");

    // The management API.
    add("apiversions", false, "GET", "/management/apiversions?ClientTransactionID=4", {}, 200,
        Json(R"({"Value":[1],"ClientTransactionID":4,"ErrorNumber":0})"));
    add("management bad client id", false, "GET", "/management/apiversions?ClientID=x", {}, 400, noJson, "ClientID");
    add("unknown management call", false, "GET", "/management/v1/nothing", {}, 400, noJson, "nothing");

    // Connected.
    add("connected", true, "GET", dev + "connected", {}, 200, Json(R"({"Value":true,"ErrorNumber":0})"));
    // The simulator is started at 1234, a place that a default could not produce by chance.
    add("position", true, "GET", dev + "position", {}, 200, Json(R"({"Value":1234,"ErrorNumber":0})"), {}, {}, -1,
        {"--position", "1234"});
    add("ismoving at the start", true, "GET", dev + "ismoving", {}, 200, Json(R"({"Value":false,"ErrorNumber":0})"));
    // -3.25 has an exact binary form, so the comparison with the JSON number needs no tolerance;
    // it also covers the sign and the fraction.
    add("temperature", true, "GET", dev + "temperature", {}, 200, Json(R"({"Value":-3.25,"ErrorNumber":0})"), {}, {}, -1,
        {"--temperature", "-3.25"});
    // The simulator reports 99.99, which the server has to take for a missing sensor and not for a
    // temperature: the client gets an error with Value 0.
    add("temperature without a sensor", true, "GET", dev + "temperature", {}, 200, Json(R"({"Value":0,"ErrorNumber":1024})"), {},
        {}, -1, {"--temperature", "99.99"});
    // A second Connected=true is no error and leaves the connection as it is.
    add("connected again", true, "PUT", dev + "connected", "Connected=true", 200, Json(R"({"ErrorNumber":0})"));
    // The release of the motor is expected after the call although the handshake has sent one too;
    // calls() counts from after the handshake.
    add("halt", true, "PUT", dev + "halt", {}, 200, Json(R"({"ErrorNumber":0})"), {}, {"#MF!"});
    add("move", true, "PUT", dev + "move", "Position=3000&ClientTransactionID=8", 200,
        Json(R"({"ClientTransactionID":8,"ErrorNumber":0})"), {}, {"#GT3000!"}, 3000);
    // A number outside the travel is moved to the nearest end, not refused: -50 becomes 0.
    // Starting at 1234 makes the way to 0 a real move.
    add("move below 0 is clamped", true, "PUT", dev + "move", "Position=-50", 200, Json(R"({"ErrorNumber":0})"), {},
        {"#GT0!"}, 0, {"--position", "1234"});
    // 9000 is cut to the MaxStep of 5000 before it goes out, so both the command and the place
    // reached are 5000.
    add("move above MaxStep is clamped", true, "PUT", dev + "move", "Position=9000", 200, Json(R"({"ErrorNumber":0})"), {},
        {"#GT5000!"}, 5000, {}, "[Motion]\nMaxStep=5000\n");
    // With NegativeTravel the focuser counts below zero while clients see the number without its
    // sign: the focuser starts at -1000, Position=2000 goes out as -2000, and the position read
    // back is 2000.
    add("SCT travel: positions never negative", true, "PUT", dev + "move", "Position=2000", 200,
        Json(R"({"ErrorNumber":0})"), {}, {"#GT-2000!"}, 2000, {"--position", "-1000"}, "[Motion]\nNegativeTravel=true\n");
    // Reversed turns the scale round at MaxStep: 10000 - 8000 = 2000 goes out, and on the way back
    // 10000 - 2000 = 8000 is what the client reads.
    add("reversed: positions count the other way", true, "PUT", dev + "move", "Position=8000", 200,
        Json(R"({"ErrorNumber":0})"), {}, {"#GT2000!"}, 8000, {"--position", "1000"},
        "[Motion]\nMaxStep=10000\nReversed=true\n");
    // From 1000 to 2000 is outward, so the focuser first goes 300 too far, to 2300, and then comes
    // back to 2000. The position is checked once both parts are over.
    add("backlash: outward moves overshoot", true, "PUT", dev + "move", "Position=2000", 200,
        Json(R"({"ErrorNumber":0})"), {}, {"#GT2300!", "#GT2000!"}, 2000, {"--position", "1000"},
        "[Motion]\nBacklashEnabled=true\nBacklashSteps=300\n");
    // From 1000 in to 400 the target is approached from the side that the return after an
    // overshoot uses as well, so one command is enough.
    add("backlash: inward moves do not", true, "PUT", dev + "move", "Position=400", 200, Json(R"({"ErrorNumber":0})"),
        {}, {"#GT400!"}, 400, {"--position", "1000"}, "[Motion]\nBacklashEnabled=true\nBacklashSteps=300\n");
    // The switch decides, not the number: 300 steps left in the settings must have no effect while
    // BacklashEnabled is false.
    add("backlash off", true, "PUT", dev + "move", "Position=2000", 200, Json(R"({"ErrorNumber":0})"), {},
        {"#GT2000!"}, 2000, {"--position", "1000"}, "[Motion]\nBacklashEnabled=false\nBacklashSteps=300\n");
    // The direction that counts is the focuser's. The client goes down from 9000 to 8000, but the
    // focuser goes up from 1000 to 2000, so there is an overshoot, to 2300 in the focuser's own
    // numbers.
    add("reversed with backlash", true, "PUT", dev + "move", "Position=8000", 200, Json(R"({"ErrorNumber":0})"), {},
        {"#GT2300!", "#GT2000!"}, 8000, {"--position", "1000"},
        "[Motion]\nMaxStep=10000\nReversed=true\nBacklashEnabled=true\nBacklashSteps=300\n");
    // Outward is away from zero here, so the overshoot goes further below it: -2000 - 300 = -2300,
    // then back to -2000. Adding the steps without regard to the sign would give -1700.
    add("SCT travel with backlash", true, "PUT", dev + "move", "Position=2000", 200, Json(R"({"ErrorNumber":0})"), {},
        {"#GT-2300!", "#GT-2000!"}, 2000, {"--position", "-1000"},
        "[Motion]\nNegativeTravel=true\nBacklashEnabled=true\nBacklashSteps=300\n");
}

// Sends the row's single request and follows one of three ways: a refusal with HTTP 400 ends after
// the plain-text reason; a row with a final position waits for the focuser to stand and compares
// the go-to commands exactly; a row with commands only waits for these to appear.
void tst_AlpacaServer::calls()
{
    QFETCH(bool, connect);
    QFETCH(QStringList, simOptions);
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QJsonObject, json);
    QFETCH(QString, reason);
    QFETCH(QStringList, wire);
    QFETCH(int, finalPosition);

    QVERIFY(StartAll(simOptions, ini));
    if (connect)
        QVERIFY(ConnectFocuser());
    // Taken after the connection, so that the commands of the handshake, a motor release among
    // them, do not pass for an effect of the request.
    const int sent = sim->ReceivedCommands().size();
    const auto r = server->Call(method, target, body);
    QCOMPARE(r.status, status);
    // Errors in the request itself are answered in plain text, without the JSON envelope, so none
    // of the checks below applies to them.
    if (status == 400) {
        QCOMPARE(r.Header("Content-Type"), QByteArray("text/plain; charset=utf-8"));
        QVERIFY2(QString::fromUtf8(r.body).contains(reason), r.body.constData());
        QCOMPARE(sim->ReceivedCommands().size(), sent);
        return;
    }
    QCOMPARE(r.Header("Content-Type"), QByteArray("application/json"));
    QVERIFY2(r.json.isObject(), r.body.constData());
    const QJsonObject answer = r.json.object();
    // Exactly the envelope, cased as the standard has it, and Value in every
    // answer to a read, an error's too.
    QStringList keys = answer.keys();
    // removeAll gives the number of entries removed, so this takes Value out of the keys and
    // remembers in one step whether it was there.
    const bool hasValue = keys.removeAll(QStringLiteral("Value")) > 0;
    keys.sort();
    QStringList envelope = EnvelopeKeys;
    envelope.sort();
    // Both lists are sorted, so the order of the members is not judged here, while a missing,
    // additional or differently cased one fails. serverTransactionIdCountsUp pins the order.
    QCOMPARE(keys, envelope);
    QCOMPARE(hasValue, method == "GET");
    QVERIFY(answer.value(QStringLiteral("ServerTransactionID")).toDouble() >= 1);
    // Only the members the row names are compared. One that is absent from the answer reads as an
    // undefined value, which equals none of the expected ones.
    for (auto it = json.begin(); it != json.end(); ++it)
        QCOMPARE(answer.value(it.key()), it.value());
    // A client shows ErrorMessage to its user, so a nonzero number without a text is a failure
    // even where the row does not say so.
    if (answer.value(QStringLiteral("ErrorNumber")).toInt() != 0)
        QVERIFY(!answer.value(QStringLiteral("ErrorMessage")).toString().isEmpty());

    if (finalPosition >= 0) {
        // Waiting comes before reading the commands: the second part of a move with backlash is
        // sent only after the first has ended.
        QCOMPARE(server->WaitStill(), finalPosition);
        // Picks the go-to commands, with or without a minus, out of the polls the server sends
        // meanwhile. "#GT-2300!" passes, "#QP!" does not.
        const QStringList gotos =
            sim->ReceivedCommands().mid(sent).filter(QRegularExpression(QStringLiteral("^#GT-?\\d+!$")));
        // The whole list is compared, so a go-to too many fails just as a missing one does.
        QCOMPARE(gotos, wire);
    } else if (!wire.isEmpty()) {
        // A command may reach the simulator after the HTTP answer has come, so each is waited for.
        // Their order is checked afterwards.
        for (const QString &command : wire)
            QTRY_VERIFY2_WITH_TIMEOUT(sim->ReceivedCommands().mid(sent).contains(command), qPrintable(command), 15000);
        // Read anew after the wait, since the list taken before the commands came would not
        // contain them.
        QStringList after = sim->ReceivedCommands().mid(sent);
        // Drops the polls and whatever else is not expected, leaving the expected commands in the
        // order of their arrival.
        after.removeIf([&](const QString &c) { return !wire.contains(c); });
        // Only the beginning is compared, so a later repeat of one of these commands does no harm
        // in this branch.
        QCOMPARE(after.mid(0, wire.size()), wire);
    }
}

// The count starts at 1 in a new server and is one for all calls, whether to the device, to the
// management API or by PUT. This holds only as long as StartAll makes no call that takes a number;
// a test that used ConnectFocuser first would start later.
void tst_AlpacaServer::serverTransactionIdCountsUp()
{
    QVERIFY(StartAll());
    const auto first = server->Call("GET", "/api/v1/focuser/0/name");
    const auto second = server->Call("GET", "/management/apiversions");
    const auto third = server->Call("PUT", "/api/v1/focuser/0/tempcomp", "TempComp=false");
    QCOMPARE(first.Member(QStringLiteral("ServerTransactionID")).toInt(), 1);
    QCOMPARE(second.Member(QStringLiteral("ServerTransactionID")).toInt(), 2);
    QCOMPARE(third.Member(QStringLiteral("ServerTransactionID")).toInt(), 3);
    // The exact bytes of one answer.
    const auto r = server->Call("GET", "/api/v1/focuser/0/interfaceversion?ClientTransactionID=12");
    // Compares everything on the wire: header lines, their order, the order of the members and the
    // length. This is the fourth call, hence the 4, and the body is 94 bytes long; an id with one
    // digit more or less would change that number too.
    QCOMPARE(r.raw, QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 94\r\n"
                               "Connection: close\r\n\r\n"
                               "{\"Value\":4,\"ClientTransactionID\":12,\"ServerTransactionID\":4,\"ErrorNumber\":0,\"ErrorMessage\":\"\"}"));
}

// Follows a halt from the client's side through to the focuser standing still, on a move long
// enough not to end by itself first.
void tst_AlpacaServer::haltStopsAMove()
{
    // Slow on purpose: 50000 steps must not be finished while the test makes its calls, or Halt
    // would have nothing to stop.
    QVERIFY(StartAll({"--speed", "300"}));
    QVERIFY(ConnectFocuser());
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/move", "Position=50000").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // IsMoving at once, before the focuser has even been asked.
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/ismoving").Member(QStringLiteral("Value")), QJsonValue(true));
    // Waits until the focuser has really left 0, so that the halt meets a running motor and not a
    // move still waiting to be sent.
    QTRY_VERIFY_WITH_TIMEOUT(server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt() > 0, 15000);
    // Noted just before the halt. The release sent by the handshake lies before this point, so the
    // search after it finds only the halt's own.
    const int sent = sim->ReceivedCommands().size();
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/halt").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // The manager's STOP: the released motor's command again (the first
    // one came with the handshake).
    QVERIFY(sim->WaitForCommand(QStringLiteral("#MF!"), 15000, 2));
    QVERIFY(sim->ReceivedCommands().mid(sent).contains(QStringLiteral("#MF!")));
    QVERIFY(server->WaitStill() > 0);
    // It stands (once its ramp is down): two polls apart, the same place,
    // short of the target.
    const int polls = sim->ReceivedCommands().count(QStringLiteral("#QP!"));
    // Two more polls give the server a reading taken after the halt, and the motor time to run
    // down, before the place is noted.
    QVERIFY(sim->WaitForCommand(QStringLiteral("#QP!"), 15000, polls + 2));
    const int stopped = server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt();
    QVERIFY(stopped > 0 && stopped < 50000);
    // polls + 4 is two beyond the wait above, so the second reading rests on newer answers from
    // the focuser and not on the same stored one.
    QVERIFY(sim->WaitForCommand(QStringLiteral("#QP!"), 15000, polls + 4));
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt(), stopped);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/ismoving").Member(QStringLiteral("Value")), QJsonValue(false));
}

// Once IsMoving reads false, the position a client reads next must be the final one. An answer
// still holding the last poll of the move would be wrong by the way covered since then.
void tst_AlpacaServer::haltEndsWithThePlaceTheFocuserStoppedAt()
{
    // Fast, so that the focuser goes on by hundreds of steps between the
    // last poll of the move and the stop.
    QVERIFY(StartAll({"--speed", "4000"}));
    QVERIFY(ConnectFocuser());
    // Member fetches one value with a request of its own, so two calls in a row are two answers
    // the server gives one after the other.
    const auto value = [this](const char *member) {
        return server->Call("GET", QByteArray("/api/v1/focuser/0/") + member).Member(QStringLiteral("Value"));
    };
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/move", "Position=500000").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // The move is well under way by 2000, and 500000 is far enough off for the halt to come in
    // between.
    QTRY_VERIFY_WITH_TIMEOUT(value("position").toInt() > 2000, 15000);
    const int sent = sim->ReceivedCommands().size();
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/halt").Member(QStringLiteral("ErrorNumber")).toInt(), 0);

    // A client asking as fast as it can: the position read right after
    // IsMoving turns false.
    QDeadlineTimer deadline(15000);
    // No pause between the requests: a delay here could hide a server that reports the stop a
    // moment before it knows the place.
    while (value("ismoving") != QJsonValue(false))
        QVERIFY2(!deadline.hasExpired(), "IsMoving stays true after Halt");
    const int first = value("position").toInt();

    // It is where the focuser said it was when asked after the stop.
    const int stopAt = sim->ReceivedCommands().indexOf(QStringLiteral("#MF!"), sent);
    // The search starts at the count taken before the halt, so the release from the handshake
    // cannot be found in its place.
    QVERIFY(stopAt >= 0);
    // The reply may not be in the simulator's log yet, though the server has used it, so it is
    // waited for before the comparison.
    QTRY_VERIFY_WITH_TIMEOUT(!sim->FirstReplyTo(QStringLiteral("#QP!"), stopAt + 1).isNull(), 15000);
    // The focuser's first own word on its place after the release is the reference, not a number
    // worked out from speed and time.
    QCOMPARE(first, sim->FirstReplyTo(QStringLiteral("#QP!"), stopAt + 1).toInt());
    QVERIFY(first > 2000 && first < 500000);
    // And it stays there: a second later (three polls of 400 ms on), the same.
    const int polls = sim->ReceivedCommands().count(QStringLiteral("#QP!"));
    // Three further polls bring new readings; a position that still crept would show in the
    // comparison below.
    QVERIFY(sim->WaitForCommand(QStringLiteral("#QP!"), 15000, polls + 3));
    QCOMPARE(value("position").toInt(), first);
    QCOMPARE(value("ismoving"), QJsonValue(false));
}

// Two ways to change the connection: the PUT of Connected, which is done when it is answered, and
// the pair connect and disconnect, which return at once and have to be followed by reading.
void tst_AlpacaServer::connectedFalseLetsThePortGo()
{
    QVERIFY(StartAll());
    QVERIFY(ConnectFocuser());
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/connected", "Connected=false").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(false));
    // Another program can have the port now.
    QProcess holder;
    // The helper opens the pseudo-terminal itself. That it can is the proof that the server has
    // closed the port and dropped its lock, not merely changed the value of Connected.
    holder.start(QStringLiteral(MIRELTO_PORT_HOLDER), {QStringLiteral("qserialport"), sim->PtyPath()});
    QVERIFY(holder.waitForReadyRead(10000));
    // The helper writes this line once it has the port; any other text means that it did not get
    // it.
    QCOMPARE(holder.readLine().trimmed(), QByteArray("HELD"));
    // The end of its input tells the helper to let the port go. It must be gone before the server
    // connects again below.
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    // The asynchronous pair: connect, then Connecting until it is done.
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/connect").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // connect is answered before the handshake is over, so the value is polled and not read once.
    QTRY_COMPARE_WITH_TIMEOUT(server->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(true), 15000);
    // Read after Connected has turned true: the two must not contradict each other, with a
    // finished connection still reported as under way.
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/connecting").Member(QStringLiteral("Value")), QJsonValue(false));
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/disconnect").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(server->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(false), 15000);
}

// connectedAfter is what the last call of a row asks for, whatever the state was when the calls
// arrived.
void tst_AlpacaServer::connectingLastsUntilTheChangeIsDone_data()
{
    QTest::addColumn<bool>("connectedBefore");
    // PUT calls, "member" or "member body", sent back to back.
    QTest::addColumn<QByteArrayList>("calls");
    QTest::addColumn<bool>("connectedAfter");
    QTest::newRow("disconnect") << true << QByteArrayList{"disconnect"} << false;
    QTest::newRow("connect") << false << QByteArrayList{"connect"} << true;
    QTest::newRow("disconnect, then connect") << true << QByteArrayList{"disconnect", "connect"} << true;
    // Starts and ends without a connection. A server that looks only at the present state would
    // find nothing to do for the disconnect and end up connected.
    QTest::newRow("connect, then disconnect") << false << QByteArrayList{"connect", "disconnect"} << false;
    // Mixes the two ways: the asynchronous disconnect is overtaken by the synchronous
    // Connected=true, which must still take effect after it.
    QTest::newRow("disconnect, then Connected=true") << true << QByteArrayList{"disconnect", "connected Connected=true"} << true;
}

// The danger is the moment after a call is answered and before the worker gets to it: if
// Connecting is false there, the client takes the old Connected for the result. To read in that
// moment, everything is sent as one block on one connection.
void tst_AlpacaServer::connectingLastsUntilTheChangeIsDone()
{
    QFETCH(bool, connectedBefore);
    QFETCH(QByteArrayList, calls);
    QFETCH(bool, connectedAfter);
    // A focuser slow to answer, and a command through the action ahead of
    // the calls: the focuser's queue is busy with it while the calls, and
    // the reads right after them, are answered.
    QVERIFY(StartAll({"--delay", "150"}));
    if (connectedBefore)
        QVERIFY(ConnectFocuser());
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server->HttpPort()) + "\r\n";
    // Builds a PUT without "Connection: close", so that the connection stays open for the requests
    // that follow in the same block. The length comes from the body, as a wrong one would shift
    // the start of the next request.
    const auto put = [&](const QByteArray &member, const QByteArray &body) {
        return "PUT /api/v1/focuser/0/" + member + " HTTP/1.1\r\n" + host
            + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
    };
    // %23 and %21 are "#" and "!", so this is the command "#QF!". With 150 ms of delay in the
    // focuser's answers it keeps the queue occupied.
    QByteArray bytes = put("action", "Action=MireltoCommand&Parameters=%23QF%21");
    for (const QByteArray &c : calls) {
        // "connected Connected=true" is cut at the space into the member "connected" and the body
        // "Connected=true"; "disconnect" has no space and gets an empty body.
        const qsizetype space = c.indexOf(' ');
        bytes += space < 0 ? put(c, QByteArray()) : put(c.left(space), c.mid(space + 1));
    }
    bytes += "GET /api/v1/focuser/0/connecting HTTP/1.1\r\n" + host + "\r\n";
    // The last request asks for the close, which lets the client know that all answers have come.
    bytes += "GET /api/v1/focuser/0/connected HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    QByteArray in = server->Raw(bytes);
    QList<TAlpacaServerProcess::TResult> answers;
    // Cuts the received bytes into single answers: the length of the first complete one is taken,
    // the answer parsed and removed, until no complete one is left.
    for (qsizetype length; (length = TAlpacaServerProcess::AnswerLength(in)) > 0; in.remove(0, length))
        answers.append(TAlpacaServerProcess::Parse(in.left(length)));
    // The action ahead of the calls and the two reads behind them make three more than the calls;
    // with two calls there are five answers.
    QCOMPARE(answers.size(), calls.size() + 3);
    // Starts at 1 because answer 0 belongs to the action, which only serves to keep the focuser
    // busy.
    for (qsizetype i = 1; i <= calls.size(); ++i)
        QVERIFY2(answers.at(i).Member(QStringLiteral("ErrorNumber")) == QJsonValue(0), answers.at(i).raw.constData());
    // Read while the change waits its turn: a client that sees Connecting
    // false takes Connected for the outcome.
    const bool connecting = answers.at(calls.size() + 1).Member(QStringLiteral("Value")).toBool();
    const bool connected = answers.at(calls.size() + 2).Member(QStringLiteral("Value")).toBool();
    // Two states are right: the change is reported as still under way, or it is done and Connected
    // already has its final value. What must not be seen is Connecting false beside the old value.
    QVERIFY2(connecting || connected == connectedAfter,
             qPrintable(QStringLiteral("Connecting false while Connected still reads %1").arg(connected)));

    // As a conformance checker waits: while Connecting, then Connected.
    QDeadlineTimer deadline(15000);
    // Here too there is no pause, so that a short false between two queued changes would be caught
    // by the comparison below.
    while (server->Call("GET", "/api/v1/focuser/0/connecting").Member(QStringLiteral("Value")) != QJsonValue(false))
        QVERIFY2(!deadline.hasExpired(), "Connecting stays true");
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(connectedAfter));
}

void tst_AlpacaServer::wireLogOnTheCommandLine_data()
{
    QTest::addColumn<bool>("on");
    QTest::newRow("without --wire-log") << false;
    QTest::newRow("with --wire-log") << true;
}

void tst_AlpacaServer::wireLogOnTheCommandLine()
{
    QFETCH(bool, on);
    // The option is the only difference between the rows; the position of 1234 gives the polls a
    // reply that can be recognised in the log.
    QVERIFY(StartAll({"--position", "1234"}, QByteArray(), on ? QStringList{QStringLiteral("--wire-log")} : QStringList{}));
    QVERIFY(ConnectFocuser());
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")), QJsonValue(1234));
    // The warning about the uncalibrated travel is written after the
    // handshake's "#QM!" and its reply: what the log says of the handshake
    // up to there comes before it.
    QString err;
    // The output arrives piece by piece, so it is gathered in err until the warning is in it.
    QTRY_VERIFY_WITH_TIMEOUT((err += server->StandardError()).contains(QStringLiteral("not calibrated")), 15000);
    // What follows the warning is cut off, as its extent depends on how far the worker has got by
    // now.
    const QStringList lines = err.left(int(err.indexOf(QStringLiteral("not calibrated")))).split(QLatin1Char('\n'));
    // A line of the log has an arrow between the port and the text: "->" for what was sent, "<-"
    // for what came back.
    const QStringList wire = lines.filter(QRegularExpression(QStringLiteral(" (->|<-) ")));
    // Without the option the output has the warning but must show none of the traffic.
    if (!on) {
        QVERIFY2(wire.isEmpty(), qPrintable(err));
        return;
    }
    // Date, time to the millisecond, a space, then the port. The path is escaped because
    // characters such as a dot have a meaning in a pattern. The last check of this test drops the
    // leading "^" with mid(1), since it searches the whole text, where that mark would fit only at
    // the very beginning.
    const QString stamp = QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ")
        + QRegularExpression::escape(sim->LinkPath());
    // The handshake in its order: ask for the name, release the motor, ask for the calibration.
    // "QM;0!" is the reply that leads to the warning used as the cut above.
    const QStringList expected{stamp + QStringLiteral(" -> #QN!$"), stamp + QStringLiteral(" <- QN;MIRELTO$"),
                               stamp + QStringLiteral(" -> #MF!$"), stamp + QStringLiteral(" <- MFok!$"),
                               stamp + QStringLiteral(" -> #QM!$"), stamp + QStringLiteral(" <- QM;0!$")};
    // (The worker goes on meanwhile: more lines may come before the warning.)
    QVERIFY2(wire.size() >= expected.size(), qPrintable(err));
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(QRegularExpression(expected.at(i)).match(wire.at(i)).hasMatch(), qPrintable(wire.at(i)));
    // And the polls after it.
    QTRY_VERIFY_WITH_TIMEOUT((err += server->StandardError()).contains(QRegularExpression(stamp.mid(1) + QStringLiteral(" <- 1234\n"))), 15000);
}

// The connection is lost and found again without any call by the client; the server has to keep
// answering in between.
void tst_AlpacaServer::unplugAndReplug()
{
    QVERIFY(StartAll({"--position", "1234"}));
    QVERIFY(ConnectFocuser());
    // Counted before the signal, so that only a line printed after it satisfies the wait.
    const int outputs = sim->OutputLines().size();
    // On this signal the simulator takes its port away for a while, which for the server is a
    // cable pulled out.
    QVERIFY(sim->SendSignal(SIGUSR1));
    QVERIFY(sim->WaitForOutputLine(QStringLiteral("GONE COM1"), 15000, outputs));
    // Lost: not connected, with the reason, and the server answers all along.
    QTRY_COMPARE_WITH_TIMEOUT(server->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(false), 10000);
    const auto lost = server->Call("GET", "/api/v1/focuser/0/position");
    // The same code as without any connection; the message is what tells a client that there was
    // one and that it was lost.
    QCOMPARE(lost.Member(QStringLiteral("ErrorNumber")).toInt(), 0x407);
    QVERIFY2(lost.Member(QStringLiteral("ErrorMessage")).toString().contains(QStringLiteral("Lost the focuser")), lost.body.constData());
    // Back by itself once the focuser is.
    QTRY_COMPARE_WITH_TIMEOUT(server->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(true), 20000);
    // A number from the focuser again, equal to the one it started with: a new handshake must not
    // move it or change its reference.
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt(), 1234);
    // Reading alone could be served from stored values; a move shows that commands reach the
    // focuser again.
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/move", "Position=1500").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(server->WaitStill(), 1500);
}

void tst_AlpacaServer::portHeldByTheManager()
{
    QVERIFY(StartAll());
    // The manager's serial component (QSerialPort) holds the port.
    QProcess holder;
    // The helper takes the port after the server has started and before it has tried to connect,
    // as the server opens the port only when it is asked to.
    holder.start(QStringLiteral(MIRELTO_PORT_HOLDER), {QStringLiteral("qserialport"), sim->PtyPath()});
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("HELD"));
    const auto refused = server->Call("PUT", "/api/v1/focuser/0/connected", "Connected=true");
    QCOMPARE(refused.status, 200);
    // 0x500 is a driver's own error, not 0x407: the client asked for a connection and is told why
    // there is none.
    QCOMPARE(refused.Member(QStringLiteral("ErrorNumber")).toInt(), 0x500);
    const QString message = refused.Member(QStringLiteral("ErrorMessage")).toString();
    QVERIFY2(message.contains(QStringLiteral("in use by another program")), qPrintable(message));
    // Either name is accepted, as the message may carry the path that was configured or the device
    // it leads to.
    QVERIFY2(message.contains(sim->LinkPath()) || message.contains(sim->PtyPath()), qPrintable(message));
    // A refused attempt must not have written a byte of the handshake into the other program's
    // line.
    QVERIFY(sim->ReceivedCommands().isEmpty());
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(false));

    holder.closeWriteChannel();
    // The port is free only when the helper has ended, so this wait comes before the second
    // attempt.
    QVERIFY(holder.waitForFinished(10000));
    QVERIFY(ConnectFocuser());
}

void tst_AlpacaServer::answersInRequestOrderOnOneConnection()
{
    QVERIFY(StartAll());
    // Two requests back to back on one connection, the first of which
    // waits for the focuser: the answers come in the requests' order (the
    // second, a read, is answered from the state at its arrival).
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server->HttpPort()) + "\r\n";
    const QByteArray body = "Connected=true&ClientTransactionID=1";
    const QByteArray bytes = "PUT /api/v1/focuser/0/connected HTTP/1.1\r\n" + host
        + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body + "GET /api/v1/focuser/0/connected?ClientTransactionID=2 HTTP/1.1\r\n" + host
        + "Connection: close\r\n\r\n";
    const QByteArray in = server->Raw(bytes);
    // The search begins at 1 to pass over the first answer's own "HTTP/1.1" at 0 and find where
    // the second one starts.
    const qsizetype second = in.indexOf("HTTP/1.1", 1);
    QVERIFY2(second > 0, in.constData());
    const auto a = TAlpacaServerProcess::Parse(in.left(second));
    const auto b = TAlpacaServerProcess::Parse(in.mid(second));
    // The client's ids tell the answers apart. The value of Connected in the second is not judged,
    // as it depends on how far the connection had come when the request was read.
    QCOMPARE(a.Member(QStringLiteral("ClientTransactionID")).toInt(), 1);
    QCOMPARE(b.Member(QStringLiteral("ClientTransactionID")).toInt(), 2);
    QCOMPARE(a.Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(true));
}

// Four targets that a GET is answered with 200, of different kinds, and two that it is refused
// with 400: a refusal has to leave out its text for HEAD as well.
void tst_AlpacaServer::headIsAGetWithoutItsBody_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::newRow("property") << QByteArray("/api/v1/focuser/0/name?ClientTransactionID=7") << 200;
    QTest::newRow("position") << QByteArray("/api/v1/focuser/0/position") << 200;
    QTest::newRow("management") << QByteArray("/management/v1/configureddevices") << 200;
    QTest::newRow("set-up page") << QByteArray("/setup") << 200;
    QTest::newRow("method of the API") << QByteArray("/api/v1/focuser/0/move") << 400;
    QTest::newRow("unknown path") << QByteArray("/nothing") << 400;
}

void tst_AlpacaServer::headIsAGetWithoutItsBody()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QVERIFY(StartAll({"--position", "4321"}));
    QVERIFY(ConnectFocuser());
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server->HttpPort()) + "\r\n";
    // A plain socket is used because the test needs two requests on one connection, with the
    // second sent only after the first answer.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->HttpPort());
    QVERIFY(socket.waitForConnected(5000));

    // HEAD, and once its answer's head is here, a GET of the same on the
    // same connection: the GET's answer follows the head at once, with no
    // body between them, and the connection still serves.
    socket.write("HEAD " + target + " HTTP/1.1\r\n" + host + "\r\n");
    QByteArray in;
    // The blank line ends the head. Waiting for it, and for nothing more, is what a client does
    // after HEAD.
    while (!in.contains("\r\n\r\n")) {
        QVERIFY2(socket.waitForReadyRead(15000), in.constData());
        in += socket.readAll();
    }
    // The 4 is the length of the mark itself, so headEnd is the first byte after the blank line.
    const qsizetype headEnd = in.indexOf("\r\n\r\n") + 4;
    socket.write("GET " + target + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    // Reads until the server closes, as the GET asked. The bytes that came together with the close
    // are taken by the readAll after the loop.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(15000))
        in += socket.readAll();
    in += socket.readAll();
    const auto head = TAlpacaServerProcess::Parse(in.left(headEnd));
    const QByteArray rest = in.mid(headEnd);
    // A body sent by mistake after the HEAD would stand here in front of the GET's answer.
    QVERIFY2(rest.startsWith("HTTP/1.1 "), in.constData());
    const auto get = TAlpacaServerProcess::Parse(rest);

    QCOMPARE(head.status, status);
    QCOMPARE(get.status, status);
    QVERIFY(head.body.isEmpty());
    QVERIFY(!get.body.isEmpty());
    QCOMPARE(head.Header("Content-Type"), get.Header("Content-Type"));
    // HEAD announces the length of the body it leaves out. The two answers may differ in
    // ServerTransactionID, but after so few calls that number has a single digit in both, so the
    // lengths agree.
    QCOMPARE(head.Header("Content-Length"), QByteArray::number(get.body.size()));
    QCOMPARE(get.Header("Content-Length"), QByteArray::number(get.body.size()));
}

void tst_AlpacaServer::hostileRequests_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The status answered, or 0 for a connection closed without one.
    QTest::addColumn<int>("status");
    // 204800 bytes, used as a body, a header value and a path, so that the limit is tried at each
    // stage of reading a request.
    const QByteArray big(200 * 1024, 'a');
    QTest::newRow("huge body") << QByteArray("PUT /api/v1/focuser/0/move HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                             + QByteArray::number(big.size()) + "\r\n\r\nPosition=1&" + big)
                               << 413;
    QTest::newRow("huge header") << QByteArray("GET /api/v1/focuser/0/name HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n") << 413;
    QTest::newRow("huge request line") << QByteArray("GET /" + big + " HTTP/1.1\r\n\r\n") << 413;
    // Announces far more than is sent. Status 0 stands for any outcome but a success, a closed
    // connection without a word included.
    QTest::newRow("huge content length announced")
        << QByteArray("PUT /api/v1/focuser/0/move HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\nPosition=1") << 0;
    QTest::newRow("not HTTP") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n") << 0;
    // An unknown method is refused before the path matters: a GET of the same path succeeds.
    QTest::newRow("unknown method") << QByteArray("BREW /api/v1/focuser/0/name HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") << 400;
    // "%zz" is no valid escape, so whatever is made of it is not a number and the request ends as
    // a bad ClientID.
    QTest::newRow("bad percent escapes") << QByteArray("GET /api/v1/focuser/0/name?ClientID=%zz%00 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") << 400;
}

// Sends bytes as they are, past the helper that would build a proper request, and then asks three
// things: the right status, no move at the focuser, and a server that still has its connection.
void tst_AlpacaServer::hostileRequests()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QVERIFY(StartAll());
    QVERIFY(ConnectFocuser());
    // Counted after the connection, so that only what the request causes is looked at further
    // down.
    const int sent = sim->ReceivedCommands().size();
    // Short time-out: an answer or a closed connection is expected at once,
    // except for the body that never comes (closed by the server's clock).
    const QByteArray in = server->Raw(bytes, status == 0 ? 3000 : 15000);
    // A row with 0 only rules out a success; an empty answer passes, since it does not begin with
    // a status line.
    if (status != 0)
        QCOMPARE(TAlpacaServerProcess::Parse(in).status, status);
    else
        QVERIFY2(!in.startsWith("HTTP/1.1 200"), in.constData());
    // Nothing reached the focuser, and the server still answers.
    QVERIFY(sim->ReceivedCommands().mid(sent).filter(QStringLiteral("#GT")).isEmpty());
    // An ordinary call on a new connection: the process is alive and the focuser was not dropped
    // on the way.
    const auto after = server->Call("GET", "/api/v1/focuser/0/connected");
    QCOMPARE(after.status, 200);
    QCOMPARE(after.Member(QStringLiteral("Value")), QJsonValue(true));
}

// One client that stops in the middle and one that vanishes must not hold up the others, which get
// their answers at once.
void tst_AlpacaServer::slowClientStallsNoOne()
{
    QVERIFY(StartAll());
    QVERIFY(ConnectFocuser());
    // Half a request, then nothing; and a client that goes away before its
    // answer (a connection that is to wait for the focuser).
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, server->HttpPort());
    QVERIFY(slow.waitForConnected(5000));
    // Twenty bytes are announced and four sent, so the request stays incomplete for as long as
    // this socket is open, which is to the end of the test.
    slow.write("PUT /api/v1/focuser/0/move HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nPosi");
    QVERIFY(slow.waitForBytesWritten(5000));
    {
        QTcpSocket gone;
        gone.connectToHost(QHostAddress::LocalHost, server->HttpPort());
        QVERIFY(gone.waitForConnected(5000));
        gone.write("PUT /api/v1/focuser/0/connected HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\nConnected=true");
        QVERIFY(gone.waitForBytesWritten(5000));
        // Drops the connection at once instead of closing it in good order, as a crashed client
        // would.
        gone.abort();
    }
    // Twenty calls while the half request is still pending; a server that served one connection
    // after the other would not get past the first.
    for (int i = 0; i < 20; ++i) {
        const auto r = server->Call("GET", "/api/v1/focuser/0/position");
        QCOMPARE(r.status, 200);
        QCOMPARE(r.Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    }
    // The half request was never taken for a move.
    QVERIFY(sim->ReceivedCommands().filter(QStringLiteral("#GT")).isEmpty());
}

// A browser sends these headers by itself when a page of another site makes a request. A row gives
// one of them and says whether a move may follow; corsHeader is the origin the answer must name,
// empty for none.
void tst_AlpacaServer::otherOriginsCannotChangeAnything_data()
{
    QTest::addColumn<QStringList>("serverOptions");
    QTest::addColumn<QByteArray>("headerName");
    QTest::addColumn<QByteArray>("headerValue");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QByteArray>("corsHeader");
    // Scheme, host and port are all part of an origin, so the permitted value is given whole.
    const QStringList cors{"--cors-origin", "http://planner.example:8080"};
    // Programs that are not browsers send none of these headers, and they have to work without any
    // option.
    QTest::newRow("no browser") << QStringList() << QByteArray() << QByteArray() << true << QByteArray();
    QTest::newRow("other origin") << QStringList() << QByteArray("Origin") << QByteArray("http://evil.example") << false << QByteArray();
    // "null" is a real header value that browsers send for a page without an origin of its own; it
    // must not be taken for an absent header.
    QTest::newRow("opaque origin") << QStringList() << QByteArray("Origin") << QByteArray("null") << false << QByteArray();
    QTest::newRow("cross-site fetch") << QStringList() << QByteArray("Sec-Fetch-Site") << QByteArray("cross-site") << false << QByteArray();
    QTest::newRow("foreign referer") << QStringList() << QByteArray("Referer") << QByteArray("http://evil.example/page") << false << QByteArray();
    // Naming one origin on the command line opens the server to that one and to no other.
    QTest::newRow("origin not named") << cors << QByteArray("Origin") << QByteArray("http://evil.example") << false << QByteArray();
    QTest::newRow("the CORS origin") << cors << QByteArray("Origin") << QByteArray("http://planner.example:8080") << true
                                     << QByteArray("http://planner.example:8080");
}

// Tries the PUT directly and then the browser's question before it. The PUT has to be refused by
// itself, since a simple request may be sent without asking first.
void tst_AlpacaServer::otherOriginsCannotChangeAnything()
{
    QFETCH(QStringList, serverOptions);
    QFETCH(QByteArray, headerName);
    QFETCH(QByteArray, headerValue);
    QFETCH(bool, allowed);
    QFETCH(QByteArray, corsHeader);
    QVERIFY(StartAll({}, QByteArray(), serverOptions));
    QVERIFY(ConnectFocuser());
    THeaders headers;
    if (!headerName.isEmpty())
        headers.append({headerName, headerValue});
    const int sent = sim->ReceivedCommands().size();
    const auto r = server->Call("PUT", "/api/v1/focuser/0/move", "Position=700", headers);
    // 403 is given before the device is involved, so there is no JSON envelope to look into.
    QCOMPARE(r.status, allowed ? 200 : 403);
    // Where the row expects no header, the empty value stands for its absence.
    QCOMPARE(r.Header("Access-Control-Allow-Origin"), corsHeader);
    if (allowed) {
        QCOMPARE(server->WaitStill(), 700);
    } else {
        // A read after it: by then a move would have been sent.
        QVERIFY(sim->WaitForCommand(QStringLiteral("#QP!"), 15000, sim->ReceivedCommands().count(QStringLiteral("#QP!")) + 1));
        // The poll waited for above came after the refused PUT, so the list is complete enough to
        // show that no go-to was sent.
        QVERIFY(sim->ReceivedCommands().mid(sent).filter(QStringLiteral("#GT")).isEmpty());
    }
    // The browser's question before a cross-origin PUT.
    const auto preflight = server->Call("OPTIONS", "/api/v1/focuser/0/move", {},
                                        {{"Origin", headerValue.isEmpty() ? QByteArray("http://evil.example") : headerValue},
                                         {"Access-Control-Request-Method", "PUT"}});
    // Only the named origin is told yes, with 204 and no body.
    QCOMPARE(preflight.status, corsHeader.isEmpty() ? 403 : 204);
    QCOMPARE(preflight.Header("Access-Control-Allow-Origin"), corsHeader);
}

// A client remembers a device by its UniqueID, so the id made at the first start has to be stored
// and found again; the limit from the settings has to survive the storing.
void tst_AlpacaServer::settingsAndUniqueIdSurviveARestart()
{
    QVERIFY(StartAll({}, "[Motion]\nMaxStep=7000\n"));
    const auto first = server->Call("GET", "/management/v1/configureddevices");
    const QJsonObject device = first.Member(QStringLiteral("Value")).toArray().first().toObject();
    QCOMPARE(device.value(QStringLiteral("DeviceType")).toString(), QStringLiteral("Focuser"));
    QCOMPARE(device.value(QStringLiteral("DeviceNumber")).toInt(), 0);
    QCOMPARE(device.value(QStringLiteral("DeviceName")).toString(), QStringLiteral("MIRELTO Focuser"));
    const QString id = device.value(QStringLiteral("UniqueID")).toString();
    // fromString gives a null id for text that is not a UUID, so this checks the form without
    // knowing the value.
    QVERIFY(!QUuid::fromString(id).isNull());
    const auto description = server->Call("GET", "/management/v1/description");
    QCOMPARE(description.Member(QStringLiteral("Value")).toObject().value(QStringLiteral("ServerName")).toString(),
             QStringLiteral("MireltoAlpaca"));
    QVERIFY(description.Member(QStringLiteral("Value")).toObject().contains(QStringLiteral("ManufacturerVersion")));

    server->Stop();
    // Start is called directly, not StartAll: the settings must not be written again, or the test
    // would prove nothing about what the first run left behind.
    QVERIFY(server->Start(sim->LinkPath()));
    const auto again = server->Call("GET", "/management/v1/configureddevices");
    QCOMPARE(again.Member(QStringLiteral("Value")).toArray().first().toObject().value(QStringLiteral("UniqueID")).toString(), id);
    // Storing the id must not have lost the entry that was in the settings before it.
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/maxstep").Member(QStringLiteral("Value")).toInt(), 7000);
}

namespace {

// The UDP ports the process holds sockets on: its descriptors' socket
// inodes, looked up in the kernel's tables of UDP sockets.
QSet<quint16> UdpPortsOf(qint64 pid)
{
    // Collected first, from the process's own descriptors; the kernel's tables list the sockets of
    // all processes, with an inode but no process id.
    QSet<QByteArray> inodes;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    // The entries are links to names such as "socket:[12345]", which are not files. QDir leaves
    // such links out unless QDir::System is given.
    for (const QString &fd : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char link[64] = {};
        // readlink does not put a zero at the end and returns -1 when the descriptor has been
        // closed meanwhile; the next line makes an empty text of that.
        const ssize_t n = ::readlink(QFile::encodeName(folder + QLatin1Char('/') + fd).constData(), link, sizeof link - 1);
        const QByteArray text(link, n > 0 ? n : 0);
        // "socket:[" has 8 characters and the bracket at the end is one more: of the 14 characters
        // of "socket:[12345]", mid(8, 5) leaves "12345".
        if (text.startsWith("socket:["))
            inodes.insert(text.mid(8, text.size() - 9));
    }
    QSet<quint16> ports;
    // A socket is listed in one table only, by its address family, so both have to be read.
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile f{QString::fromLatin1(table)};
        if (!f.open(QIODevice::ReadOnly))
            continue;
        // The first line has the names of the columns.
        f.readLine();
        while (!f.atEnd()) {
            // The columns are padded with spaces; simplified leaves single ones, so that the split
            // gives no empty fields and the numbering below holds.
            const QList<QByteArray> fields = f.readLine().simplified().split(' ');
            // Field 9 is the inode and field 1 the local address and port in hexadecimal:
            // "0100007F:7D00" gives 7D00, which is port 32000. Lines too short to have an inode
            // are passed over.
            if (fields.size() > 9 && inodes.contains(fields.at(9)))
                ports.insert(quint16(fields.at(1).mid(fields.at(1).indexOf(':') + 1).toUInt(nullptr, 16)));
        }
    }
    return ports;
}

} // namespace

void tst_AlpacaServer::discoveryOnItsPortOrOff_data()
{
    QTest::addColumn<bool>("on");
    QTest::newRow("a port") << true;
    QTest::newRow("0: off") << false;
}

void tst_AlpacaServer::discoveryOnItsPortOrOff()
{
    QFETCH(bool, on);
    // The free port is found by the helper just before the server starts, so that a test does not
    // meet another program on a fixed one. 0 is what switches discovery off.
    const quint16 port = on ? TAlpacaServerProcess::FreeUdpPort() : 0;
    // 0 from the helper would turn this row into the other one without notice, so it fails
    // instead.
    QVERIFY(!on || port != 0);
    QVERIFY(StartAll({}, QByteArray(), {QStringLiteral("--discovery-port"), QString::number(port)}));
    QCOMPARE(server->DiscoveryPort(), port);
    // The whole set is compared: with discovery on there is this one port and no second socket,
    // with it off there is no UDP socket at all.
    QCOMPARE(UdpPortsOf(server->ProcessId()), on ? QSet<quint16>{port} : QSet<quint16>());
    if (!on)
        return;
    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress::LocalHost, 0));
    // The question is these 16 bytes without an ending zero; the return value confirms that they
    // were sent whole.
    QCOMPARE(client.writeDatagram("alpacadiscovery1", QHostAddress::LocalHost, port), qint64(16));
    QVERIFY(client.waitForReadyRead(10000));
    // The answer names the HTTP port the server really listens on, and nothing else may be in the
    // packet.
    QCOMPARE(client.receiveDatagram().data(), "{\"AlpacaPort\":" + QByteArray::number(server->HttpPort()) + '}');
}

TAlpacaServerProcess::TResult tst_AlpacaServer::Action(const QString &parameters, const QString &name)
{
    // Both parts are percent-encoded, so "#GT3000!" travels as "%23GT3000%21". It matters for the
    // refusals too: the plus in "#GT+100!" goes out as %2B and reaches the check as a plus, not as
    // a space.
    return server->Call("PUT", "/api/v1/focuser/0/action",
                        "Action=" + QUrl::toPercentEncoding(name) + "&Parameters=" + QUrl::toPercentEncoding(parameters));
}

QStringList tst_AlpacaServer::CommandsUpToAMarker(int from)
{
    // The action is answered only after the focuser's reply, so when this returns the marker has
    // been on the wire, and with it what was queued ahead.
    const auto marker = Action(QStringLiteral("#QF!"));
    // Gives back a list with a text in brackets instead of failing: callers compare the result
    // with the commands they expect, and the text then shows in the message.
    if (marker.Member(QStringLiteral("ErrorNumber")).toInt() != 0) {
        qWarning() << marker.raw;
        return {QStringLiteral("(no marker)")};
    }
    QStringList commands = sim->ReceivedCommands().mid(from);
    // The last one is this call's marker. An earlier "#QF!" could be part of what the test wants
    // to see.
    const qsizetype end = commands.lastIndexOf(QStringLiteral("#QF!"));
    return end < 0 ? QStringList{QStringLiteral("(marker not on the wire)")} : commands.mid(0, end);
}

// Codes: 0x401 for a text that is not exactly one permitted command, 0x40B for a command that
// exists but is not let through, 0x40C for an unknown action and 0x407 without a connection.
void tst_AlpacaServer::actionRefusals_data()
{
    QTest::addColumn<bool>("connect");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parameters");
    QTest::addColumn<int>("error");
    const QString mc = QStringLiteral("MireltoCommand");
    QTest::newRow("not a command") << true << mc << QStringLiteral("hello") << 0x401;
    QTest::newRow("empty") << true << mc << QString() << 0x401;
    // Each half would be accepted by itself; together they would send a second command past the
    // check of the first.
    QTest::newRow("two commands") << true << mc << QStringLiteral("#GC!#GS!") << 0x401;
    // Nothing may follow the closing mark, not even a space, and the text is not trimmed to make
    // it fit.
    QTest::newRow("a command and more") << true << mc << QStringLiteral("#MA! ") << 0x401;
    QTest::newRow("a carriage return after it") << true << mc << QStringLiteral("#GC!\r") << 0x401;
    QTest::newRow("no closing mark") << true << mc << QStringLiteral("#GC") << 0x401;
    QTest::newRow("unknown command") << true << mc << QStringLiteral("#XY!") << 0x401;
    QTest::newRow("command in the wrong case") << true << mc << QStringLiteral("#gc!") << 0x401;
    QTest::newRow("a move with a plus") << true << mc << QStringLiteral("#GT+100!") << 0x401;
    // "#GT100!" is the one way to write this move; other spellings of the same number are refused.
    QTest::newRow("a move with a leading zero") << true << mc << QStringLiteral("#GT0100!") << 0x401;
    // 2147483648 is one more than the largest signed 32-bit number.
    QTest::newRow("a move beyond 32 bits") << true << mc << QStringLiteral("#GT2147483648!") << 0x401;
    QTest::newRow("three currents") << true << mc << QStringLiteral("#SC;1;2;3!") << 0x401;
    QTest::newRow("a current not a number") << true << mc << QStringLiteral("#SC;1;2;x;4!") << 0x401;
    QTest::newRow("another inner end") << true << mc << QStringLiteral("#Sm;5!") << 0x401;
    QTest::newRow("a byte beyond ASCII") << true << mc << QStringLiteral("#GT1\u00e9!") << 0x401;
    QTest::newRow("the firmware switch") << true << mc << QStringLiteral("#FWUPGRADE!") << 0x40B;
    QTest::newRow("unknown action") << true << QStringLiteral("Reboot") << QStringLiteral("#GC!") << 0x40C;
    QTest::newRow("not connected") << false << mc << QStringLiteral("#GC!") << 0x407;
    // The command is judged before the connection, hence 0x40B here and not the 0x407 of the row
    // above.
    QTest::newRow("not connected, the firmware switch") << false << mc << QStringLiteral("#FWUPGRADE!") << 0x40B;
}

void tst_AlpacaServer::actionRefusals()
{
    QFETCH(bool, connect);
    QFETCH(QString, name);
    QFETCH(QString, parameters);
    QFETCH(int, error);
    QVERIFY(StartAll());
    if (connect)
        QVERIFY(ConnectFocuser());
    // Read before the action, so that CommandsUpToAMarker looks only at what came with it or after
    // it.
    const int sent = sim->ReceivedCommands().size();
    const auto r = Action(parameters, name);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.Member(QStringLiteral("ErrorNumber")).toInt(), error);
    QVERIFY(!r.Member(QStringLiteral("ErrorMessage")).toString().isEmpty());
    // Without a Value a client cannot take a refusal for an empty reply of the focuser.
    QVERIFY(!r.json.object().contains(QStringLiteral("Value")));
    // Without a connection the marker could not be sent either, and there are no polls: the wire
    // must be empty from the start.
    if (!connect) {
        QVERIFY(sim->ReceivedCommands().isEmpty());
        return;
    }
    // Nothing but the server's own polls reached the focuser.
    QStringList between = CommandsUpToAMarker(sent);
    // Position and temperature are polled by the server at its own pace, so any number of these
    // may lie in between; nothing else may.
    between.removeAll(QStringLiteral("#QP!"));
    between.removeAll(QStringLiteral("#QT!"));
    QCOMPARE(between, QStringList());
}

// An empty value means that only the log decides what the reply should be. Where a value is given,
// it comes from the options the simulator is started with.
void tst_AlpacaServer::actionReplies_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("value");
    QTest::newRow("currents") << QStringLiteral("MireltoCommand") << QStringLiteral("#GC!") << QString();
    // The name of an action is matched in any case, while the command itself is not, as the row
    // "command in the wrong case" above shows.
    QTest::newRow("name in small letters") << QStringLiteral("mireltocommand") << QStringLiteral("#GS!") << QString();
    QTest::newRow("name in capitals") << QStringLiteral("MIRELTOCOMMAND") << QStringLiteral("#QF!") << QStringLiteral("9.99");
    QTest::newRow("device name") << QStringLiteral("MireltoCommand") << QStringLiteral("#QN!") << QStringLiteral("QN;MIRELTO");
    // The four numbers of --serial, put in the focuser's form: 18,52,86,120 comes back as
    // "QSN;18;52;86;120!".
    QTest::newRow("serial number") << QStringLiteral("MireltoCommand") << QStringLiteral("#QSN!") << QStringLiteral("QSN;18;52;86;120!");
    QTest::newRow("store") << QStringLiteral("MireltoCommand") << QStringLiteral("#PS!") << QString();
}

void tst_AlpacaServer::actionReplies()
{
    QFETCH(QString, name);
    QFETCH(QString, command);
    QFETCH(QString, value);
    QVERIFY(StartAll({"--firmware", "9.99", "--serial", "18,52,86,120"}));
    QVERIFY(ConnectFocuser());
    // The log holds both directions, with "< " before a command received and "> " before a reply,
    // and is used here because ReceivedCommands has no replies.
    const int logged = sim->LogLines().size();
    const auto r = server->Call("PUT", "/api/v1/focuser/0/action",
                                "Action=" + name.toUtf8() + "&Parameters=" + QUrl::toPercentEncoding(command)
                                    + "&ClientTransactionID=41");
    QCOMPARE(r.status, 200);
    QCOMPARE(r.Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(r.Member(QStringLiteral("ClientTransactionID")).toInt(), 41);
    // It went to the focuser once, and its reply is the value. The
    // simulator logs the reply once its last byte has left, which may be
    // after the server has read it and answered.
    QStringList log;
    qsizetype at = -1;
    // True once the command and, on the line right after it, its reply are both in the log.
    // Reading the log anew at each try is what lets the wait below succeed; log and at keep the
    // last state for the checks.
    const auto replyLogged = [&] {
        log = sim->LogLines().mid(logged);
        at = log.indexOf(QStringLiteral("< ") + command);
        return at >= 0 && at + 1 < log.size() && log.at(at + 1).startsWith(QLatin1String("> "));
    };
    QTRY_VERIFY_WITH_TIMEOUT(replyLogged(), 15000);
    // One line only: a command repeated by the server could make the focuser act twice.
    QCOMPARE(log.count(QStringLiteral("< ") + command), 1);
    // mid(2) drops the "> ", so the line "> 9.99" is compared as "9.99". The reply has to reach
    // the client unchanged, its closing mark included where it has one.
    QCOMPARE(r.Member(QStringLiteral("Value")), QJsonValue(log.at(at + 1).mid(2)));
    if (!value.isEmpty())
        QCOMPARE(r.Member(QStringLiteral("Value")), QJsonValue(value));
}

// A command sent through the action goes round the ordinary members, but IsMoving and Position
// must tell other clients what it does. The test goes through a go-to, a jog and a new reference
// in turn, each starting from where the last one ended.
void tst_AlpacaServer::actionMoveShowsInTheState()
{
    // Slow enough for the reads below to find the move to 3000 still under way.
    QVERIFY(StartAll({"--speed", "500"}));
    QVERIFY(ConnectFocuser());
    const auto r = Action(QStringLiteral("#GT3000!"));
    QCOMPARE(r.Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(r.Member(QStringLiteral("Value")), QJsonValue(QStringLiteral("GTok!")));
    // Under way as soon as the focuser has taken it.
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/ismoving").Member(QStringLiteral("Value")), QJsonValue(true));
    QTRY_VERIFY_WITH_TIMEOUT(server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt() > 0, 15000);
    QCOMPARE(server->WaitStill(), 3000);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt(), 3000);
    // The command went out once and as it was written; the position queries and waits above must
    // not have caused another.
    QCOMPARE(sim->ReceivedCommands().filter(QRegularExpression(QStringLiteral("^#GT-?\\d+!$"))), QStringList{"#GT3000!"});

    // A jog runs until the motor is released.
    QCOMPARE(Action(QStringLiteral("#FI!")).Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // A jog has no target, so the server cannot judge it by a distance left; it counts as moving
    // from the reply on.
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/ismoving").Member(QStringLiteral("Value")), QJsonValue(true));
    // Beyond 3000, the place the go-to ended at, so this can only be the jog.
    QTRY_VERIFY_WITH_TIMEOUT(server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt() > 3000, 15000);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/ismoving").Member(QStringLiteral("Value")), QJsonValue(true));
    QCOMPARE(Action(QStringLiteral("#MF!")).Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // Read straight after the release was answered: a client must not see the motion go on until
    // the next poll.
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/ismoving").Member(QStringLiteral("Value")), QJsonValue(false));

    // A new reference renames the place at once.
    const int stopped = server->WaitStill();
    // The jog has left 3000, so the 100 set below cannot be mistaken for a number that was there
    // before.
    QVERIFY(stopped > 3000);
    // Changes the number of the place, not the place. The position read next must be the new one,
    // without waiting for a poll.
    QCOMPARE(Action(QStringLiteral("#SP100!")).Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt(), 100);
    // and a client's position query right after it is not answered with
    // the old number.
    QCOMPARE(Action(QStringLiteral("#QP!")).Member(QStringLiteral("Value")), QJsonValue(QStringLiteral("100")));
}

// Settings sent through the action have to appear in the page's state although the page did not
// send them.
void tst_AlpacaServer::actionSettingsShowInTheState()
{
    QVERIFY(StartAll());
    QVERIFY(ConnectFocuser());
    QCOMPARE(Action(QStringLiteral("#SC;5;6;7;8!")).Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // What the set-up page shows.
    const auto state = [&] { return server->Call("GET", "/setup/v1/focuser/0/state").json.object(); };
    // The added parentheses keep the preprocessor from splitting the list at its commas into
    // further arguments of QCOMPARE.
    QCOMPARE(state().value(QStringLiteral("Currents")).toArray(), (QJsonArray{5, 6, 7, 8}));
    // A second set of values, so that a state which only ever takes the first one is found out.
    QCOMPARE(Action(QStringLiteral("#SC;4;20;21;22!")).Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(Action(QStringLiteral("#SS;30;40;50!")).Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(state().value(QStringLiteral("Currents")).toArray(), (QJsonArray{4, 20, 21, 22}));
    QCOMPARE(state().value(QStringLiteral("Speeds")).toArray(), (QJsonArray{30, 40, 50}));
    // Read before the command as well, to show that "#MA!" is what turns it to true.
    QCOMPARE(state().value(QStringLiteral("Locked")).toBool(), false);
    QCOMPARE(Action(QStringLiteral("#MA!")).Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(state().value(QStringLiteral("Locked")).toBool(), true);
    // The focuser has them too.
    QCOMPARE(Action(QStringLiteral("#GC!")).Member(QStringLiteral("Value")), QJsonValue(QStringLiteral("GC;4;20;21;22!")));
}

void tst_AlpacaServer::actionPollsAreNotMultiplied()
{
    QVERIFY(StartAll({"--position", "4321", "--temperature", "12.50"}));
    QVERIFY(ConnectFocuser());
    // Ends the part of the wire that belongs to the handshake; the polls are judged from here on.
    const int sent = sim->ReceivedCommands().size();
    // A client that polls as fast as it can: its position and temperature
    // come from the server's own polls, which go on at their pace.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(Action(QStringLiteral("#QP!")).Member(QStringLiteral("Value")), QJsonValue(QStringLiteral("4321")));
    // Asked apart from the positions, so that client polls of one kind come in a row and would
    // stand out among the server's pairs.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(Action(QStringLiteral("#QT!")).Member(QStringLiteral("Value")), QJsonValue(QStringLiteral("12.50")));
    const QStringList wire = CommandsUpToAMarker(sent);
    // Every poll on the wire is the server's own pair ("#QP!" then "#QT!"
    // at rest); a client's poll that reached it would stand alone. A poll
    // of the client's may fall just when the server's is due: one in ten.
    int alone = 0;
    // Counts polls without their partner. In "#QP! #QT! #QP! #QP! #QT!" the third entry is
    // followed by another "#QP!" and counts as one; the rest are pairs. A "#QP!" at the very end
    // counts too, as the marker may have come between it and its "#QT!".
    for (qsizetype i = 0; i < wire.size(); ++i) {
        if (wire.at(i) == QLatin1String("#QP!") && (i + 1 >= wire.size() || wire.at(i + 1) != QLatin1String("#QT!")))
            ++alone;
        else if (wire.at(i) == QLatin1String("#QT!") && (i == 0 || wire.at(i - 1) != QLatin1String("#QP!")))
            ++alone;
    }
    QVERIFY2(alone <= 2, qPrintable(wire.join(QLatin1Char(' '))));
    // The ten position queries above would give at least ten if they were passed on, even if each
    // happened to stand beside a "#QT!".
    QVERIFY2(wire.count(QStringLiteral("#QP!")) < 10, qPrintable(wire.join(QLatin1Char(' '))));
}

void tst_AlpacaServer::actionWithoutAnAnswer()
{
    QVERIFY(StartAll());
    QVERIFY(ConnectFocuser());
    // On this signal the simulator stays on the line but no longer answers.
    QVERIFY(sim->SendSignal(SIGUSR2));
    // The signal takes effect at some later moment; a command sent before the log says so might
    // still be answered.
    QTRY_VERIFY_WITH_TIMEOUT(sim->LogLines().contains(QStringLiteral("* silent")), 10000);
    // The server's own time-out: the command failed, the focuser is still
    // there; the next silence loses it, as for the server's own commands.
    const auto first = Action(QStringLiteral("#GC!"));
    const auto second = Action(QStringLiteral("#GS!"));
    const int a = first.Member(QStringLiteral("ErrorNumber")).toInt();
    const int b = second.Member(QStringLiteral("ErrorNumber")).toInt();
    // The server's own polls meet the silence as well, so the result depends on timing. Either the
    // first command runs into its time-out (0x502) and the second does too or finds the focuser
    // given up (0x407), or a poll has used up the patience before and both get 0x407. Success is
    // not among them.
    QVERIFY2((a == 0x502 && (b == 0x502 || b == 0x407)) || (a == 0x407 && b == 0x407), (first.body + second.body).constData());
    QVERIFY(!first.Member(QStringLiteral("ErrorMessage")).toString().isEmpty());
    // In the end the server must give up the connection, so that clients stop waiting for a
    // time-out with each command.
    QTRY_COMPARE_WITH_TIMEOUT(Action(QStringLiteral("#GC!")).Member(QStringLiteral("ErrorNumber")).toInt(), 0x407, 15000);
}

// All clients share the one connection to a focuser, so one of them can take it away from another
// that is in the middle of its work.
void tst_AlpacaServer::actionAfterAnotherClientDisconnects()
{
    // Slow, so that the move to 50000 is still running when the connection is taken away.
    QVERIFY(StartAll({"--speed", "300"}));
    QVERIFY(ConnectFocuser());
    // The manager (say) moves the focuser through the action; an imaging
    // program sets Connected=false meanwhile: Alpaca's one connection.
    QCOMPARE(Action(QStringLiteral("#GT50000!")).Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/connected", "Connected=false").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // The action's client is told, not left waiting or answered with an
    // empty value, and so are its polls.
    for (const QString &command : {QStringLiteral("#QP!"), QStringLiteral("#GC!")}) {
        const auto r = Action(command);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.Member(QStringLiteral("ErrorNumber")).toInt(), 0x407);
        QVERIFY(!r.json.object().contains(QStringLiteral("Value")));
        // The message must name the cause, as the code alone does not tell a client that another
        // one did this.
        QVERIFY2(r.Member(QStringLiteral("ErrorMessage")).toString().contains(QStringLiteral("Connected=false")), r.body.constData());
    }
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("ErrorNumber")).toInt(), 0x407);
    // Connected again as the hub's clients do when they find it so.
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(false));
    QVERIFY(ConnectFocuser());
    QCOMPARE(Action(QStringLiteral("#GC!")).Member(QStringLiteral("ErrorNumber")).toInt(), 0);
}

void tst_AlpacaServer::setupPagePortList()
{
    TSimulatorProcess second;
    QVERIFY(sim->Start());
    // The second simulator puts its port, number 4, into the folder of the first, so that the
    // server finds both side by side.
    QVERIFY2(second.Start({}, 4, sim->PortDir()), qPrintable(second.ErrorString()));
    // The server takes this over from the test's environment when it is started, so it has to be
    // set before the start and only for it.
    qputenv("MIRELTO_PORT_DIR", sim->PortDir().toLocal8Bit());
    // Given by its name instead of its path, to be looked up in the folder set above. The result
    // is kept and checked later: a QVERIFY here would leave the function with the variable still
    // set and pass it on to the tests after this one.
    const bool started = server->Start(QStringLiteral("COM1"));
    qunsetenv("MIRELTO_PORT_DIR");
    QVERIFY(started);
    QVERIFY(ConnectFocuser());
    // Listed apart from the page, whole; the port the server holds is not
    // free, so not listed.
    const auto r = server->Call("GET", "/setup/v1/ports");
    QCOMPARE(r.status, 200);
    // Two ports exist, COM1 and COM4. COM1 is held by the server since the connection above, which
    // leaves one.
    QCOMPARE(r.Member(QStringLiteral("Ports")).toArray(), QJsonArray{QStringLiteral("COM4")});
    QCOMPARE(r.Member(QStringLiteral("Complete")), QJsonValue(true));
    // The port in use is told by the state, which makes up for its absence from the list.
    QCOMPARE(server->Call("GET", "/setup/v1/focuser/0/state").Member(QStringLiteral("Port")).toString(), QStringLiteral("COM1"));
}

// Three devices, two simulated and one that does not exist, with different positions and firmware
// so that an answer from the wrong one is noticed.
void tst_AlpacaServer::severalFocusers()
{
    TSimulatorProcess second;
    QVERIFY(StartAll({"--position", "100"}));
    QVERIFY2(second.Start({"--position", "200", "--firmware", "7.77"}, 2, sim->PortDir()), qPrintable(second.ErrorString()));
    // A path in the same folder that nothing provides; the server has to start in spite of it.
    const QString absent = sim->PortDir() + QStringLiteral("/COM9");
    // The port given to Start becomes focuser 0, and the --device options follow in their order as
    // 1 and 2. The same list is used for the restart, as the ids are compared by place.
    const QStringList more{"--device", second.LinkPath(), "--device", absent};
    QVERIFY(server->Start(sim->LinkPath(), more));

    const auto devices = [&] { return server->Call("GET", "/management/v1/configureddevices").Member(QStringLiteral("Value")).toArray(); };
    const QJsonArray listed = devices();
    QCOMPARE(listed.size(), 3);
    QStringList ids;
    for (int n = 0; n < 3; ++n) {
        const QJsonObject d = listed.at(n).toObject();
        QCOMPARE(d.value(QStringLiteral("DeviceNumber")).toInt(), n);
        QCOMPARE(d.value(QStringLiteral("DeviceType")).toString(), QStringLiteral("Focuser"));
        QVERIFY(d.value(QStringLiteral("DeviceName")).toString().startsWith(QLatin1String("MIRELTO")));
        QVERIFY(!QUuid::fromString(d.value(QStringLiteral("UniqueID")).toString()).isNull());
        ids.append(d.value(QStringLiteral("UniqueID")).toString());
    }
    // A set drops duplicates, so a size of 3 means that all three ids differ.
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 3);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/1/name").Member(QStringLiteral("Value")).toString(),
             listed.at(1).toObject().value(QStringLiteral("DeviceName")).toString());

    // Each focuser on its own port, with its own worker.
    for (int n = 0; n < 2; ++n)
        QCOMPARE(server->Call("PUT", QByteArray("/api/v1/focuser/") + QByteArray::number(n) + "/connected", "Connected=true")
                     .Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt(), 100);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/1/position").Member(QStringLiteral("Value")).toInt(), 200);
    // Only focuser 1 is moved; the checks further down see to it that focuser 0 got no go-to and
    // stayed at 100.
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/1/move", "Position=2000").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // 7.77 is the firmware of the second simulator alone, so the action was led to the right port.
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/1/action", "Action=MireltoCommand&Parameters=%23QF%21").Member(QStringLiteral("Value")),
             QJsonValue(QStringLiteral("7.77")));
    QTRY_COMPARE_WITH_TIMEOUT(server->Call("GET", "/api/v1/focuser/1/position").Member(QStringLiteral("Value")).toInt(), 2000, 15000);
    QVERIFY(second.ReceivedCommands().contains(QStringLiteral("#GT2000!")));
    QVERIFY(sim->ReceivedCommands().filter(QStringLiteral("#GT")).isEmpty());
    // At most one firmware query may show on focuser 0; the one sent through the action belongs to
    // the other line.
    QVERIFY(!sim->ReceivedCommands().contains(QStringLiteral("#QF!")) || sim->ReceivedCommands().count(QStringLiteral("#QF!")) == 1);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt(), 100);
    const auto state = server->Call("GET", "/setup/v1/focuser/1/state");
    // The state of device 1 has its own port and position, but the list of all focusers, so that a
    // page for one can lead to the others.
    QCOMPARE(state.Member(QStringLiteral("Port")).toString(), second.LinkPath());
    QCOMPARE(state.Member(QStringLiteral("Position")).toString(), QStringLiteral("2000"));
    QCOMPARE(state.Member(QStringLiteral("Focusers")).toArray().size(), 3);

    // The absent one is served, as not connected, and says why it cannot
    // connect.
    QCOMPARE(server->Call("GET", "/api/v1/focuser/2/connected").Member(QStringLiteral("Value")), QJsonValue(false));
    const auto refused = server->Call("PUT", "/api/v1/focuser/2/connected", "Connected=true");
    // The device is known, so its number is valid and the failure is one of connecting, with the
    // path in the message. Number 3 below is not known at all and gets HTTP 400.
    QCOMPARE(refused.Member(QStringLiteral("ErrorNumber")).toInt(), 0x500);
    QVERIFY2(refused.Member(QStringLiteral("ErrorMessage")).toString().contains(absent), refused.body.constData());
    QCOMPARE(server->Call("GET", "/api/v1/focuser/3/name").status, 400);

    // The same UniqueIDs after a restart.
    server->Stop();
    QVERIFY(server->Start(sim->LinkPath(), more));
    const QJsonArray again = devices();
    QCOMPARE(again.size(), 3);
    // Compared place by place: an id must stay with its port, the absent one included, not merely
    // occur somewhere in the list.
    for (int n = 0; n < 3; ++n)
        QCOMPARE(again.at(n).toObject().value(QStringLiteral("UniqueID")).toString(), ids.at(n));
}

// A client addresses a focuser by its number, so the numbers given to the links of a folder must
// hold while links vanish, return and are added.
void tst_AlpacaServer::focusersOfADeviceFolder()
{
    TSimulatorProcess second;
    QVERIFY(StartAll({"--position", "100"}));
    QVERIFY2(second.Start({"--position", "200"}, 2, sim->PortDir()), qPrintable(second.ErrorString()));
    // The udev rule's folder: one link per focuser, named by where it is
    // plugged in.
    QTemporaryDir links;
    QVERIFY(QFile::link(second.LinkPath(), links.filePath(QStringLiteral("focuser-usb-1"))));
    // A link whose target does not exist is a focuser too, one that cannot be reached at present,
    // and it takes up a number.
    QVERIFY(QFile::link(links.filePath(QStringLiteral("nothing")), links.filePath(QStringLiteral("focuser-usb-2"))));
    const QStringList options{"--device-dir", links.path()};
    QVERIFY(server->Start(sim->LinkPath(), options));
    const auto devices = [&] { return server->Call("GET", "/management/v1/configureddevices").Member(QStringLiteral("Value")).toArray(); };
    // The port given to Start is 0 and the two links are 1 and 2.
    QCOMPARE(devices().size(), 3);
    const QString id1 = devices().at(1).toObject().value(QStringLiteral("UniqueID")).toString();
    const QString id2 = devices().at(2).toObject().value(QStringLiteral("UniqueID")).toString();
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/1/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/1/position").Member(QStringLiteral("Value")).toInt(), 200);

    // Unplugged while the server is stopped: still focuser 1, not connected;
    // the others keep their numbers.
    server->Stop();
    // Removed between two runs, so the second cannot know of this link from the folder; it has to
    // remember it from the first.
    QVERIFY(QFile::remove(links.filePath(QStringLiteral("focuser-usb-1"))));
    QVERIFY(server->Start(sim->LinkPath(), options));
    QCOMPARE(devices().size(), 3);
    // Had the number been given away, the id of the second link would have moved up to this place.
    QCOMPARE(devices().at(1).toObject().value(QStringLiteral("UniqueID")).toString(), id1);
    QCOMPARE(devices().at(2).toObject().value(QStringLiteral("UniqueID")).toString(), id2);
    // Like the absent device in severalFocusers: still served, with 0x500 when a connection is
    // tried.
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/1/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt(), 0x500);

    // Plugged in again, and a new one while the server runs.
    QVERIFY(QFile::link(second.LinkPath(), links.filePath(QStringLiteral("focuser-usb-1"))));
    // By name this link comes before the other two, so a server that simply numbered the sorted
    // folder would shift them.
    QVERIFY(QFile::link(second.LinkPath(), links.filePath(QStringLiteral("focuser-usb-0"))));
    // Found while running, without a restart: the three from before, with the returned link in its
    // old place, and one more.
    QTRY_COMPARE_WITH_TIMEOUT(devices().size(), 4, 10000);
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/1/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(server->Call("GET", "/api/v1/focuser/1/position").Member(QStringLiteral("Value")).toInt(), 200);
}

// A main function with an event loop but no GUI, so the test runs without a display. The moc file
// below is needed because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(tst_AlpacaServer)
#include "tst_alpacaserver.moc"
