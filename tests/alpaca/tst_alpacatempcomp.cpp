// The temperature compensation through the Alpaca API, as a client drives it:
// MireltoAlpaca against the simulator on a pseudo-terminal, whose temperature
// comes from a file the test writes. TempComp and TempCompAvailable, Move
// while compensating, the MireltoTempComp action, and the settings file
// across a restart.

#include "AlpacaServerProcess.h"
#include "SimulatorProcess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QTest>
#include <QUrl>

#include <cmath>
#include <memory>

namespace {

// Ends in a slash because Put, Get and Action append the bare member name to it.
const QByteArray Dev = "/api/v1/focuser/0/";

// Text that doesn't parse, or whose top level isn't an object, gives an empty object. Lookups in
// it are then undefined and fail a test's comparison instead of crashing.
QJsonObject Json(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace

// Drives the server over HTTP while the simulator plays the focuser. Each test row gets a new pair
// of process objects from init(), starts them through StartAll() and loses them in cleanup(). The
// folder with the temperature file is shared by all rows, so a test that uses the file writes its
// first reading before it starts the simulator.
class tst_AlpacaTempComp : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void positionFollowsTheTemperature_data();
    void positionFollowsTheTemperature();
    void switchedOnRefusedWithoutASensor_data();
    void switchedOnRefusedWithoutASensor();
    void sensorLostReadsOff();
    void actionReadsAndChanges_data();
    void actionReadsAndChanges();
    void switchAndParametersSurviveARestart();
    void aChangeThatCannotBeKept();

private:
    bool WriteTemperature(double degrees);
    bool StartAll(const QStringList &simOptions, const QByteArray &ini);
    // With error given, a refusal by the device is a result to look at. Without it, a refusal
    // makes the call fail.
    bool Put(const QByteArray &member, const QByteArray &body, int *error = nullptr);
    QJsonValue Get(const QByteArray &member);
    // The action's answer; its Value parsed as the state.
    TAlpacaServerProcess::TResult Action(const QString &parameters);
    QJsonObject State();
    // Standing still within `within` steps of position.
    bool StandsNear(double position, double within);
    // from is the size of sim->ReceivedCommands() noted earlier by the caller.
    QStringList MovesSince(int from) const;

    QTemporaryDir dir;
    QString temperatureFile;
    std::unique_ptr<TSimulatorProcess> sim;
    // Declared after sim, so it is also destroyed first, in the order that cleanup() keeps.
    std::unique_ptr<TAlpacaServerProcess> server;
};

// Only makes the two objects. Starting them is left to StartAll(), since each test has its own
// simulator options and settings.
void tst_AlpacaTempComp::init()
{
    QVERIFY(dir.isValid());
    temperatureFile = dir.filePath(QStringLiteral("temperature"));
    sim = std::make_unique<TSimulatorProcess>();
    server = std::make_unique<TAlpacaServerProcess>();
}

void tst_AlpacaTempComp::cleanup()
{
    // Both logs live in the process objects, so they have to be printed before the resets below.
    if (QTest::currentTestFailed())
        qWarning().noquote() << "server stderr:\n" << server->StandardError() << "\nsimulator log:\n"
                             << sim->LogLines().join(QLatin1Char('\n'));
    // The server goes first, as it was started on the link that the simulator provides.
    server.reset();
    sim.reset();
}

// QSaveFile writes a temporary file and renames it into place on commit, so the simulator, reading
// at any moment, finds the old reading or the new one, not half of one. Two decimals are enough
// for the values used here: 14.75 is written as "14.75" and 15 as "15.00".
bool tst_AlpacaTempComp::WriteTemperature(double degrees)
{
    QSaveFile file(temperatureFile);
    const QByteArray text = QByteArray::number(degrees, 'f', 2) + '\n';
    // If opening or writing fails, commit is not reached and the previous reading stays in place.
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

// The order matters: the server needs the link path of a running simulator, and its settings have
// to be on disk before it starts and reads them.
bool tst_AlpacaTempComp::StartAll(const QStringList &simOptions, const QByteArray &ini)
{
    if (!sim->Start(simOptions)) {
        qWarning() << sim->ErrorString();
        return false;
    }
    // With an empty ini no settings are written, and the server starts with whatever it has.
    if (!ini.isEmpty())
        server->WriteSettings(ini);
    if (!server->Start(sim->LinkPath())) {
        qWarning() << server->ErrorString();
        return false;
    }
    return true;
}

bool tst_AlpacaTempComp::Put(const QByteArray &member, const QByteArray &body, int *error)
{
    const auto r = server->Call("PUT", Dev + member, body);
    // An answer without a numeric ErrorNumber gives -1, so it can't pass for the success value 0.
    if (error)
        *error = r.Member(QStringLiteral("ErrorNumber")).toInt(-1);
    // With error given, the HTTP status alone decides. A refusal with ErrorNumber 0x400 arrives
    // with status 200, so Put returns true and leaves the number to the caller.
    if (r.status != 200 || (!error && r.Member(QStringLiteral("ErrorNumber")).toInt() != 0)) {
        qWarning() << r.raw;
        return false;
    }
    return true;
}

// Looks at neither the status nor ErrorNumber. The caller's comparison with the expected value has
// to notice a failed read.
QJsonValue tst_AlpacaTempComp::Get(const QByteArray &member)
{
    return server->Call("GET", Dev + member).Member(QStringLiteral("Value"));
}

// The body is form-encoded, so the JSON must be escaped or characters such as & and + would change
// its meaning: {"Window":0} is sent as %7B%22Window%22%3A0%7D.
TAlpacaServerProcess::TResult tst_AlpacaTempComp::Action(const QString &parameters)
{
    return server->Call("PUT", Dev + "action",
                        "Action=MireltoTempComp&Parameters=" + QUrl::toPercentEncoding(parameters));
}

// Empty parameters make the action a pure read, so this can be polled in the QTRY macros without
// changing anything. Each call is a new request.
QJsonObject tst_AlpacaTempComp::State()
{
    return Json(Action(QString()).Member(QStringLiteral("Value")).toString());
}

bool tst_AlpacaTempComp::StandsNear(double position, double within)
{
    // The position is asked for only once the focuser reports standing still, so a value passed on
    // the way doesn't count. The limit itself is still near enough.
    return Get("ismoving") == QJsonValue(false) && std::abs(Get("position").toDouble() - position) <= within;
}

QStringList tst_AlpacaTempComp::MovesSince(int from) const
{
    // Keeps only whole move commands such as #GT12000! and drops the rest of the traffic, so a
    // test can compare the list with the exact moves it expects. When nothing has come since from,
    // the list is empty.
    return sim->ReceivedCommands().mid(from).filter(QRegularExpression(QStringLiteral("^#GT-?\\d+!$")));
}

void tst_AlpacaTempComp::positionFollowsTheTemperature_data()
{
    // The coefficient counts Alpaca positions, which run the other way when
    // the focuser is reversed: the same numbers for the client either way.
    QTest::addColumn<QByteArray>("motion");
    QTest::addColumn<int>("simPosition");
    QTest::addColumn<int>("start");
    // The wire's target of the client's move to start + 2000.
    QTest::addColumn<QString>("clientMove");
    // Forward, both sides count alike: 10000 + 2000 is 12000 on the wire. Reversed, the wire's
    // position is MaxStep minus the client's: 20000 - 6000 gives the start of 14000, and the move
    // to 16000 goes out as 20000 - 16000 = 4000.
    QTest::newRow("forward") << QByteArray("MaxStep=100000\n") << 10000 << 10000 << QStringLiteral("#GT12000!");
    QTest::newRow("reversed") << QByteArray("MaxStep=20000\nReversed=true\n") << 6000 << 14000
                              << QStringLiteral("#GT4000!");
}

void tst_AlpacaTempComp::positionFollowsTheTemperature()
{
    QFETCH(QByteArray, motion);
    QFETCH(int, simPosition);
    QFETCH(int, start);
    QFETCH(QString, clientMove);
    // -20 steps per °C, the last reading counts, 5 steps the smallest
    // correction; a slow motor, so that a client's move takes a while.
    QVERIFY(WriteTemperature(15.0));
    QVERIFY(StartAll({QStringLiteral("--position"), QString::number(simPosition), QStringLiteral("--speed"),
                      QStringLiteral("300"), QStringLiteral("--temperature-file"), temperatureFile},
                     "[Motion]\n" + motion + "[TempComp]\nCoefficient=-20\nWindow=0\nSmallestCorrection=5\n"));
    QVERIFY(Put("connected", "Connected=true"));
    QCOMPARE(Get("tempcompavailable"), QJsonValue(true));
    QCOMPARE(Get("tempcomp"), QJsonValue(false));
    QVERIFY(Put("tempcomp", "TempComp=true"));
    QCOMPARE(Get("tempcomp"), QJsonValue(true));
    // The reference is taken some time after switching on. It has to be there at 15 °C before the
    // temperature changes, or the ramp would be measured from a colder start.
    QTRY_COMPARE_WITH_TIMEOUT(State().value(QStringLiteral("ReferencePosition")), QJsonValue(start), 15000);
    QCOMPARE(State().value(QStringLiteral("ReferenceTemperature")), QJsonValue(15.0));

    // The temperature falls 5 °C: the focuser goes 100 steps out, within
    // the smallest correction of the coefficient all the way.
    const int commandsFrom = int(sim->ReceivedCommands().size());
    // Twenty falls of 0.25 °C, each worth 5 steps, exactly the smallest correction. The first asks
    // for start + 5 at 14.75 °C, the last for start + 100 at 10 °C.
    for (int i = 1; i <= 20; ++i) {
        // Multiples of 0.25 are exact both in binary and in the file's two decimals, so the
        // reading can be compared with == below.
        const double t = 15.0 - 0.25 * i;
        QVERIFY(WriteTemperature(t));
        const double wanted = start - 20.0 * (t - 15.0);
        // Waits for the new reading as well as the position. Otherwise the old position, only 5
        // steps off, would pass before the reading arrived, and the next write could overwrite it
        // unseen.
        QTRY_VERIFY2_WITH_TIMEOUT(Get("temperature") == QJsonValue(t) && StandsNear(wanted, 5 + 1),
                                  qPrintable(QStringLiteral("%1 °C: at %2, wanted %3").arg(t).arg(Get("position").toInt()).arg(wanted)),
                                  30000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(StandsNear(start + 100, 5), 30000);
    // About one move per reading shows that the focuser followed all the way. A single jump of 100
    // steps at the end would reach the same position with one move.
    const int corrections = int(MovesSince(commandsFrom).size());
    QVERIFY2(corrections >= 15 && corrections <= 21, qPrintable(QString::number(corrections)));
    const QJsonObject ramped = State();
    // Corrections leave the reference where it was and add to AppliedOffset, so the position is
    // always judged from the start of the ramp and errors don't add up.
    QCOMPARE(ramped.value(QStringLiteral("ReferencePosition")), QJsonValue(start));
    QCOMPARE(ramped.value(QStringLiteral("AppliedOffset")).toInt(), Get("position").toInt() - start);

    // A client's move meanwhile goes where it was sent, undisturbed by the
    // reading that comes during it, and ends with the new reference.
    const int commands = int(sim->ReceivedCommands().size());
    QVERIFY(Put("move", "Position=" + QByteArray::number(start + 2000)));
    // Half a degree below the last reading is worth 10 steps, twice the smallest correction, so a
    // correction would be due if the client's move were not under way.
    QVERIFY(WriteTemperature(9.5));
    QTRY_VERIFY_WITH_TIMEOUT(Get("temperature") == QJsonValue(9.5), 15000);
    // Shows that the reading came during the move. If the focuser had already arrived, the checks
    // that follow would prove nothing.
    QCOMPARE(Get("ismoving"), QJsonValue(true));
    QCOMPARE(server->WaitStill(), start + 2000);
    // The client's command is the only move sent: no correction cut in, and none was added
    // afterwards.
    QCOMPARE(MovesSince(commands), QStringList{clientMove});
    QTRY_COMPARE_WITH_TIMEOUT(State().value(QStringLiteral("ReferencePosition")), QJsonValue(start + 2000), 15000);
    const QJsonObject moved = State();
    // The reference is the reading at the end of the move, so the half degree that fell meanwhile
    // is not owed any more and the offset starts again from 0.
    QCOMPARE(moved.value(QStringLiteral("ReferenceTemperature")), QJsonValue(9.5));
    QCOMPARE(moved.value(QStringLiteral("AppliedOffset")), QJsonValue(0));
    QCOMPARE(Get("tempcomp"), QJsonValue(true));
    // and the compensation goes on from there.
    QVERIFY(WriteTemperature(8.5));
    // One degree below the new reference of 9.5 °C asks for 20 steps more.
    QTRY_VERIFY_WITH_TIMEOUT(StandsNear(start + 2000 + 20, 5), 30000);
}

void tst_AlpacaTempComp::switchedOnRefusedWithoutASensor_data()
{
    QTest::addColumn<QStringList>("simOptions");
    QTest::addColumn<bool>("connect");
    // A reading of 99.99 stands for a missing sensor here, as SensorAvailable below confirms.
    QTest::newRow("no sensor") << QStringList{QStringLiteral("--temperature"), QStringLiteral("99.99")} << true;
    QTest::newRow("not connected") << QStringList{} << false;
}

void tst_AlpacaTempComp::switchedOnRefusedWithoutASensor()
{
    QFETCH(QStringList, simOptions);
    QFETCH(bool, connect);
    // What a focuser whose TempCompAvailable is false answers: TempComp
    // reads false, and switching it on is not implemented, with nothing
    // changed, kept or moved.
    const QByteArray ini = "[TempComp]\nCoefficient=-20\nWindow=0\nSmallestCorrection=5\n";
    QVERIFY(StartAll(simOptions, ini));
    if (connect)
        QVERIFY(Put("connected", "Connected=true"));
    // The whole state is kept, so the later comparison catches a change in any of its fields, not
    // only in Enabled.
    const QJsonObject before = State();
    QCOMPARE(before.value(QStringLiteral("SensorAvailable")), QJsonValue(false));
    QFile settings(server->SettingsPath());
    QVERIFY(settings.open(QIODevice::ReadOnly));
    const QByteArray file = settings.readAll();
    settings.close();
    const int commands = int(sim->ReceivedCommands().size());
    QCOMPARE(Get("tempcompavailable"), QJsonValue(false));
    int error = 0;
    // Passing error lets the refusal through as a result to check; without it Put would report a
    // failure.
    QVERIFY(Put("tempcomp", "TempComp=true", &error));
    QCOMPARE(error, 0x400);
    QCOMPARE(Get("tempcomp"), QJsonValue(false));
    QCOMPARE(State(), before);
    QCOMPARE(State().value(QStringLiteral("Enabled")), QJsonValue(false));
    // Opened again by its path, so a file that had been replaced in the meantime would be read,
    // not the earlier one.
    QVERIFY(settings.open(QIODevice::ReadOnly));
    QCOMPARE(settings.readAll(), file);
    // Switching it off is always taken.
    QVERIFY(Put("tempcomp", "TempComp=false", &error));
    QCOMPARE(error, 0);
    QCOMPARE(MovesSince(commands), QStringList());
}

void tst_AlpacaTempComp::sensorLostReadsOff()
{
    // A sensor that stops giving readings: TempComp reads false while
    // TempCompAvailable is, the switch stays, and nothing moves; back, it
    // compensates again.
    QVERIFY(WriteTemperature(15.0));
    QVERIFY(StartAll({QStringLiteral("--position"), QStringLiteral("10000"), QStringLiteral("--temperature-file"), temperatureFile},
                     "[Motion]\nMaxStep=100000\n[TempComp]\nCoefficient=-20\nWindow=0\nSmallestCorrection=5\n"));
    QVERIFY(Put("connected", "Connected=true"));
    QVERIFY(Put("tempcomp", "TempComp=true"));
    // The reference at 15 °C must exist before the sensor is lost, as the last check of this test
    // relies on it.
    QTRY_COMPARE_WITH_TIMEOUT(State().value(QStringLiteral("ReferenceTemperature")), QJsonValue(15.0), 15000);
    const int commands = int(sim->ReceivedCommands().size());
    QVERIFY(WriteTemperature(99.99));
    QTRY_COMPARE_WITH_TIMEOUT(Get("tempcompavailable"), QJsonValue(false), 15000);
    QCOMPARE(Get("tempcomp"), QJsonValue(false));
    const QJsonObject lost = State();
    // Enabled is the stored switch, while TempComp also needs a sensor. That is why the two differ
    // here.
    QCOMPARE(lost.value(QStringLiteral("Enabled")), QJsonValue(true));
    QCOMPARE(lost.value(QStringLiteral("SensorAvailable")), QJsonValue(false));
    QCOMPARE(MovesSince(commands), QStringList());
    QVERIFY(WriteTemperature(14.0));
    QTRY_COMPARE_WITH_TIMEOUT(Get("tempcomp"), QJsonValue(true), 15000);
    // The reference from before the loss still counts: 14 °C is one degree below 15, so 20 steps
    // are due. A new reference taken at 14 °C would have left the focuser at 10000.
    QTRY_VERIFY_WITH_TIMEOUT(StandsNear(10020, 5), 30000);
}

void tst_AlpacaTempComp::actionReadsAndChanges_data()
{
    QTest::addColumn<QString>("parameters");
    QTest::addColumn<int>("error");
    // The parameters afterwards (all of them: a refusal changes nothing).
    QTest::addColumn<double>("coefficient");
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("smallest");

    // The focuser's settings before: 12.5 steps per °C, 60 s, 8 steps.
    const auto ok = [](const char *name, const QString &p, double c, int w, int s) {
        QTest::newRow(name) << p << 0 << c << w << s;
    };
    // Expects error 0x401 and the three starting values, so a refusal that had applied part of its
    // object would show.
    const auto refused = [](const char *name, const QString &p) {
        QTest::newRow(name) << p << 0x401 << 12.5 << 60 << 8;
    };
    ok("empty: the state", QString(), 12.5, 60, 8);
    ok("blanks: the state", QStringLiteral("  "), 12.5, 60, 8);
    ok("an empty object", QStringLiteral("{}"), 12.5, 60, 8);
    ok("the coefficient", QStringLiteral(R"({"Coefficient":-7.25})"), -7.25, 60, 8);
    ok("an integral coefficient", QStringLiteral(R"({"Coefficient":3})"), 3, 60, 8);
    ok("the window", QStringLiteral(R"({"Window":300})"), 12.5, 300, 8);
    ok("the smallest correction", QStringLiteral(R"({"SmallestCorrection":1})"), 12.5, 60, 1);
    // Window and SmallestCorrection at opposite ends of their ranges, both still accepted. The
    // refused rows below go one past: -1 and 100001.
    ok("all three", QStringLiteral(R"({"Coefficient":0.5,"Window":0,"SmallestCorrection":100000})"), 0.5, 0, 100000);
    ok("the largest", QStringLiteral(R"({"Coefficient":-10000,"Window":3600})"), -10000, 3600, 8);

    refused("not JSON", QStringLiteral("Coefficient=3"));
    refused("a JSON array", QStringLiteral(R"([{"Coefficient":3}])"));
    refused("a JSON number", QStringLiteral("3"));
    refused("JSON null", QStringLiteral("null"));
    refused("an object cut short", QStringLiteral(R"({"Coefficient":3)"));
    refused("an unknown name", QStringLiteral(R"({"Gain":3})"));
    // Names must match exactly, capitals included.
    refused("a name in other letters", QStringLiteral(R"({"coefficient":3})"));
    refused("the switch", QStringLiteral(R"({"Enabled":true})"));
    refused("a state", QStringLiteral(R"({"ReferencePosition":100})"));
    refused("a coefficient as text", QStringLiteral(R"({"Coefficient":"3"})"));
    refused("a coefficient null", QStringLiteral(R"({"Coefficient":null})"));
    refused("a coefficient too large", QStringLiteral(R"({"Coefficient":10000.5})"));
    refused("a coefficient too small", QStringLiteral(R"({"Coefficient":-1e300})"));
    refused("a window below 0", QStringLiteral(R"({"Window":-1})"));
    refused("a window too long", QStringLiteral(R"({"Window":3601})"));
    // A fraction is refused, not cut down to 1.
    refused("a window with a fraction", QStringLiteral(R"({"Window":1.5})"));
    refused("a window as a truth", QStringLiteral(R"({"Window":true})"));
    refused("a smallest correction of 0", QStringLiteral(R"({"SmallestCorrection":0})"));
    refused("a smallest correction too large", QStringLiteral(R"({"SmallestCorrection":100001})"));
    refused("a smallest correction as text", QStringLiteral(R"({"SmallestCorrection":"5"})"));
    // This row and the next give the bad value last and first. In neither may the good Coefficient
    // of 3 get through, so the object is taken as a whole or not at all.
    refused("one good, one bad", QStringLiteral(R"({"Coefficient":3,"Window":-1})"));
    refused("one bad, one good", QStringLiteral(R"({"Window":-1,"Coefficient":3})"));
    refused("one good, one unknown", QStringLiteral(R"({"SmallestCorrection":3,"Gain":1})"));
}

void tst_AlpacaTempComp::actionReadsAndChanges()
{
    QFETCH(QString, parameters);
    QFETCH(int, error);
    QFETCH(double, coefficient);
    QFETCH(int, window);
    QFETCH(int, smallest);
    QVERIFY(StartAll({QStringLiteral("--temperature"), QStringLiteral("11.25")},
                     "[TempComp]\nCoefficient=12.5\nWindow=60\nSmallestCorrection=8\n"));
    QVERIFY(Put("connected", "Connected=true"));
    // check() expects the average of 11.25, which is there only after the first reading has come
    // in.
    QTRY_COMPARE_WITH_TIMEOUT(State().value(QStringLiteral("AverageTemperature")), QJsonValue(11.25), 15000);
    // A failing QCOMPARE returns only from this lambda, not from the test. Callers therefore have
    // to look at currentTestFailed() after each call.
    const auto check = [&](const QJsonObject &state) {
        QCOMPARE(state.value(QStringLiteral("Coefficient")), QJsonValue(coefficient));
        QCOMPARE(state.value(QStringLiteral("Window")), QJsonValue(window));
        QCOMPARE(state.value(QStringLiteral("SmallestCorrection")), QJsonValue(smallest));
        QCOMPARE(state.value(QStringLiteral("Enabled")), QJsonValue(false));
        QCOMPARE(state.value(QStringLiteral("SensorAvailable")), QJsonValue(true));
        QCOMPARE(state.value(QStringLiteral("AverageTemperature")), QJsonValue(11.25));
        // Switched off: no reference, nothing applied.
        QCOMPARE(state.value(QStringLiteral("ReferenceTemperature")), QJsonValue(QJsonValue::Null));
        // Comparing with Null also demands that the name is present: a missing one reads as
        // undefined, which is not equal to null.
        QCOMPARE(state.value(QStringLiteral("ReferencePosition")), QJsonValue(QJsonValue::Null));
        QCOMPARE(state.value(QStringLiteral("AppliedOffset")), QJsonValue(0));
        // No focus points yet: no suggestion, and why.
        const QJsonObject suggestion = state.value(QStringLiteral("Suggestion")).toObject();
        QCOMPARE(suggestion.value(QStringLiteral("Coefficient")), QJsonValue(QJsonValue::Null));
        QCOMPARE(suggestion.value(QStringLiteral("Spread")), QJsonValue(QJsonValue::Null));
        QCOMPARE(suggestion.value(QStringLiteral("Points")), QJsonValue(0));
        QVERIFY2(suggestion.value(QStringLiteral("Why")).toString().contains(QStringLiteral("Not enough focus points")),
                 qPrintable(suggestion.value(QStringLiteral("Why")).toString()));
    };

    const auto r = Action(parameters);
    // A refusal is also answered with status 200; only ErrorNumber tells it apart.
    QCOMPARE(r.status, 200);
    QCOMPARE(r.Member(QStringLiteral("ErrorNumber")).toInt(), error);
    if (error == 0) {
        // The answer is the new state, a JSON object in a string.
        QVERIFY(r.Member(QStringLiteral("Value")).isString());
        check(Json(r.Member(QStringLiteral("Value")).toString()));
        if (QTest::currentTestFailed())
            return;
    } else {
        QVERIFY(!r.Member(QStringLiteral("ErrorMessage")).toString().isEmpty());
        // A refusal carries no Value at all, so a client can't mistake it for a state.
        QVERIFY(!r.json.object().contains(QStringLiteral("Value")));
    }
    // Asked again in a separate request. After a change this shows that it lasted, after a refusal
    // that nothing was touched.
    check(State());
    if (QTest::currentTestFailed())
        return;
    // What the focuser does follows: the core's parameters came back in
    // the published state, and the settings file holds them.
    QSettings file(server->SettingsPath(), QSettings::IniFormat);
    QCOMPARE(file.value(QStringLiteral("TempComp/Coefficient")).toDouble(), coefficient);
    QCOMPARE(file.value(QStringLiteral("TempComp/Window")).toInt(), window);
    QCOMPARE(file.value(QStringLiteral("TempComp/SmallestCorrection")).toInt(), smallest);
}

void tst_AlpacaTempComp::switchAndParametersSurviveARestart()
{
    QVERIFY(WriteTemperature(15.0));
    // The settings hold no compensation values, so what is found after the restart can only come
    // from the action and the switch below.
    QVERIFY(StartAll({QStringLiteral("--position"), QStringLiteral("10000"), QStringLiteral("--temperature-file"), temperatureFile},
                     "[Motion]\nMaxStep=100000\n"));
    QVERIFY(Put("connected", "Connected=true"));
    QCOMPARE(Action(QStringLiteral(R"({"Coefficient":-20,"Window":0,"SmallestCorrection":5})"))
                 .Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QVERIFY(Put("tempcomp", "TempComp=true"));
    QTRY_COMPARE_WITH_TIMEOUT(State().value(QStringLiteral("ReferencePosition")), QJsonValue(10000), 15000);

    // While the server is down the night cools.
    server->Stop();
    // Measured from the old reference, three degrees would be worth 60 steps, a move to 10060. The
    // checks after reconnecting show that it doesn't happen.
    QVERIFY(WriteTemperature(12.0));
    // The simulator keeps running while the server is down, so its command list goes on and the
    // count stays valid across the restart.
    const int commands = int(sim->ReceivedCommands().size());
    QVERIFY(server->Start(sim->LinkPath()));
    // The state can be read before connecting, which shows that these values come from the
    // settings and not from the focuser.
    const QJsonObject kept = State();
    QCOMPARE(kept.value(QStringLiteral("Enabled")), QJsonValue(true));
    QCOMPARE(kept.value(QStringLiteral("Coefficient")), QJsonValue(-20.0));
    QCOMPARE(kept.value(QStringLiteral("Window")), QJsonValue(0));
    QCOMPARE(kept.value(QStringLiteral("SmallestCorrection")), QJsonValue(5));
    // Not connected: nothing to compensate with.
    QCOMPARE(Get("tempcomp"), QJsonValue(false));
    QVERIFY(Put("connected", "Connected=true"));
    QCOMPARE(Get("tempcomp"), QJsonValue(true));
    // The connection takes a new reference where the focuser is: the
    // temperature it fell meanwhile is not made up for.
    QTRY_COMPARE_WITH_TIMEOUT(State().value(QStringLiteral("ReferenceTemperature")), QJsonValue(12.0), 15000);
    QCOMPARE(State().value(QStringLiteral("ReferencePosition")), QJsonValue(10000));
    QCOMPARE(MovesSince(commands), QStringList());
    // One degree below the new reference of 12 °C gives 10020. From the old one of 15 °C it would
    // be 80 steps, to 10080.
    QVERIFY(WriteTemperature(11.0));
    QTRY_VERIFY_WITH_TIMEOUT(StandsNear(10020, 5), 30000);

    // Switched off, and so after the next restart.
    QVERIFY(Put("tempcomp", "TempComp=false"));
    server->Stop();
    QVERIFY(server->Start(sim->LinkPath()));
    // Connected first, because TempComp reads false without a connection whatever the switch says.
    QVERIFY(Put("connected", "Connected=true"));
    QCOMPARE(Get("tempcomp"), QJsonValue(false));
    QCOMPARE(State().value(QStringLiteral("Enabled")), QJsonValue(false));
}

void tst_AlpacaTempComp::aChangeThatCannotBeKept()
{
    // The settings file's place is taken by a folder: the change is in use,
    // and the client is told that it is not kept.
    QVERIFY(StartAll({}, "[TempComp]\nCoefficient=12.5\n"));
    QVERIFY(QFile::remove(server->SettingsPath()));
    // Done while the server is running, so it has already read its settings; only the next save
    // meets the folder.
    QVERIFY(QDir().mkdir(server->SettingsPath()));
    const auto r = Action(QStringLiteral(R"({"Coefficient":-3})"));
    // A different number from the 0x401 of a refused value: the parameters were good, only keeping
    // them failed. The message names the path so that the user can find the cause.
    QCOMPARE(r.Member(QStringLiteral("ErrorNumber")).toInt(), 0x503);
    QVERIFY2(r.Member(QStringLiteral("ErrorMessage")).toString().contains(server->SettingsPath()),
             qPrintable(r.Member(QStringLiteral("ErrorMessage")).toString()));
    // The new value is in use although the save failed; it is not rolled back to 12.5.
    QCOMPARE(State().value(QStringLiteral("Coefficient")), QJsonValue(-3.0));
}

// No GUI is needed, so the test also runs without a display.
QTEST_GUILESS_MAIN(tst_AlpacaTempComp)
#include "tst_alpacatempcomp.moc"
