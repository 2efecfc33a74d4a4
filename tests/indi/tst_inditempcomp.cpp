// The driver's temperature compensation under a real indiserver, against
// the simulator on a pseudo-terminal whose temperature follows a file the
// test rewrites, with Debian's simulated camera beside it to be watched.

#include "IndiClient.h"
#include "IndiServerProcess.h"
#include "SimulatorProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <functional>
#include <memory>

#ifndef MIRELTO_INDI_DRIVER_PATH
#error "MIRELTO_INDI_DRIVER_PATH must name the driver binary"
#endif
#ifndef MIRELTO_INDISERVER_PATH
#error "MIRELTO_INDISERVER_PATH must name indiserver"
#endif
#ifndef MIRELTO_INDI_CCD_PATH
#error "MIRELTO_INDI_CCD_PATH must name indi_simulator_ccd"
#endif

namespace {

const QString Device = QStringLiteral("Mirelto Focuser");
const QString Camera = QStringLiteral("CCD Simulator");
const QString Abs = QStringLiteral("ABS_FOCUS_POSITION");
const QString AbsValue = QStringLiteral("FOCUS_ABSOLUTE_POSITION");
// The tests read compensation through this property: Ok while it follows the temperature, Busy
// while it is held for the camera, Alert when readings are lost. It also carries the reference
// temperature and position that corrections are counted from.
const QString State = QStringLiteral("TEMP_COMPENSATION_STATE");

using TUpdate = TIndiClient::TUpdate;

} // namespace

// Each test gets its own indiserver and simulator from init(), brings them to a known start with
// ConnectCompensating(), then changes the temperature file and watches what the driver publishes.
// Updates are kept in a numbered list, so a test notes Count() before it acts and searches from
// there; otherwise an older Ok could pass for the answer.
class tst_IndiTempComp : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void positionFollowsTheTemperature();
    void noCorrectionWhileTheCameraExposes();
    void sensorLostAndBack();
    void noSuggestionToUseYet();
    void settingsAreSaved();

private:
    // The simulator at 10000 with its temperature from the file, the
    // driver connected, compensation set up (window 0: every reading
    // counts) and switched on at 15 °C.
    bool ConnectCompensating(double coefficient, int smallest);
    bool WriteTemperature(double degrees);
    // Runs the event loop until cond() holds.
    bool WaitUntil(const std::function<bool()> &cond, int timeoutMs = 30000);
    // The focuser stands (Ok) within `within` steps of `position`.
    bool StandsNear(double position, double within);
    // Valid only between init() and cleanup(), since the client belongs to the server object that
    // is replaced for every test.
    TIndiClient &client() { return server->client; }

    // Shared by all the tests, so the temperature file outlives each one. ConnectCompensating()
    // rewrites it before the simulator starts.
    QTemporaryDir dir;
    QString temperatureFile;
    std::unique_ptr<TIndiServerProcess> server;
    std::unique_ptr<TSimulatorProcess> sim;
};

void tst_IndiTempComp::init()
{
    // The camera driver is handed over beside the focuser's, so one server runs both and the
    // focuser driver can watch the camera.
    server = std::make_unique<TIndiServerProcess>(QStringLiteral(MIRELTO_INDISERVER_PATH),
                                                  QStringLiteral(MIRELTO_INDI_DRIVER_PATH),
                                                  QStringList{QStringLiteral(MIRELTO_INDI_CCD_PATH)});
    QString error;
    QVERIFY2(server->Start(&error), qPrintable(error));
    // Only created here. ConnectCompensating() starts it, once the temperature file exists.
    sim = std::make_unique<TSimulatorProcess>();
    QVERIFY(dir.isValid());
    temperatureFile = dir.filePath(QStringLiteral("temperature"));
}

void tst_IndiTempComp::cleanup()
{
    // The logs must be read before the resets below destroy the objects that hold them.
    if (QTest::currentTestFailed())
        qWarning().noquote() << "indiserver log:\n" << server->Log() << "\nsimulator log:\n"
                             << sim->LogLines().join(QLatin1Char('\n'));
    sim.reset();
    server.reset();
}

bool tst_IndiTempComp::WriteTemperature(double degrees)
{
    // QSaveFile writes to a temporary file and renames it over the old one on commit(), so the
    // simulator reads either the old temperature or the new one, never a half-written line.
    QSaveFile file(temperatureFile);
    // Two decimals hold the quarter degrees used here exactly: 14.75 is written as "14.75", which
    // lets the tests compare readings with ==.
    const QByteArray text = QByteArray::number(degrees, 'f', 2) + '\n';
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

bool tst_IndiTempComp::WaitUntil(const std::function<bool()> &cond, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is checked before the deadline, so one that comes true during the last wait
    // still counts.
    while (!cond()) {
        if (deadline.hasExpired())
            return false;
        // Sleeps until any update newer than those already received, or until the time runs out.
        // The condition is therefore looked at again only when the client hears something, and
        // should depend on what the client receives.
        client().WaitFor([](const TUpdate &) { return true; }, client().Count(), int(deadline.remainingTime()));
    }
    return true;
}

bool tst_IndiTempComp::StandsNear(double position, double within)
{
    const TUpdate abs = client().Last(Abs);
    // Requiring Ok rules out a position merely passed on the way, while the move is still Busy.
    // The comparison is strict: with a tolerance of 5, being exactly 5 steps off does not count.
    return abs.state == QLatin1String("Ok") && std::abs(abs.Number(AbsValue) - position) < within;
}

bool tst_IndiTempComp::ConnectCompensating(double coefficient, int smallest)
{
    if (!WriteTemperature(15.0) || !sim->Start({QStringLiteral("--position"), QStringLiteral("10000"),
                                                QStringLiteral("--temperature-file"), temperatureFile})) {
        qWarning() << sim->ErrorString();
        return false;
    }
    client().SetText(Device, QStringLiteral("DEVICE_PORT"), QStringLiteral("PORT"), sim->LinkPath());
    if (client().WaitFor(QStringLiteral("DEVICE_PORT"), QStringLiteral("Ok")) < 0)
        return false;
    // Sent before connecting, so the coefficient and the smallest correction are already in place
    // when compensation is switched on.
    client().SetNumbers(Device, QStringLiteral("TEMP_COMPENSATION_SETTINGS"),
                        {{QStringLiteral("COEFFICIENT"), coefficient},
                         {QStringLiteral("WINDOW"), 0},
                         {QStringLiteral("MIN_STEP"), smallest}});
    if (client().WaitFor(QStringLiteral("TEMP_COMPENSATION_SETTINGS"), QStringLiteral("Ok")) < 0)
        return false;
    if (!client().ConnectFocuser(Device)) {
        const TUpdate c = client().Last(QStringLiteral("CONNECTION"));
        qWarning().noquote() << "the focuser did not connect:" << c.device << c.state << c.message;
        return false;
    }
    // Compensation needs a temperature to start from, so a first good reading is awaited before it
    // is enabled.
    if (client().WaitFor(QStringLiteral("FOCUS_TEMPERATURE"), QStringLiteral("Ok")) < 0) {
        qWarning("no temperature reading");
        return false;
    }
    client().SetSwitches(Device, QStringLiteral("TEMP_COMPENSATION"),
                         {{QStringLiteral("ENABLE"), true}, {QStringLiteral("DISABLE"), false}});
    // Switching on takes the current temperature and position as the reference. The tests compute
    // every expected position from 15 °C and 10000, so nothing may change until both are
    // confirmed.
    return WaitUntil([this] {
        const TUpdate s = client().Last(State);
        return s.state == QLatin1String("Ok") && s.Number(QStringLiteral("REFERENCE_TEMPERATURE")) == 15.0
            && s.Number(QStringLiteral("REFERENCE_POSITION")) == 10000;
    });
}

void tst_IndiTempComp::positionFollowsTheTemperature()
{
    // -20 steps per °C, 5 steps the smallest correction: the temperature
    // falls 5 °C and the focuser goes 100 steps out, within 5 steps of the
    // coefficient all the way.
    QVERIFY(ConnectCompensating(-20.0, 5));
    // Commands sent while connecting are left out of the count below.
    const int commandsFrom = int(sim->ReceivedCommands().size());
    for (int i = 1; i <= 20; ++i) {
        const double t = 15.0 - 0.25 * i;
        QVERIFY(WriteTemperature(t));
        // The first pass has t = 14.75 and wants 10000 - 20 * (-0.25) = 10005; the last has t = 10
        // and wants 10100.
        const double wanted = 10000 - 20.0 * (t - 15.0);
        // Waiting for the reading as well keeps an old position from passing for the new
        // temperature. The tolerance of 6 admits a focuser exactly 5 steps behind, so a pass can
        // succeed before its correction is made.
        QVERIFY2(WaitUntil([&] {
                     return client().Last(QStringLiteral("FOCUS_TEMPERATURE")).Number(QStringLiteral("TEMPERATURE"))
                         == t
                         && StandsNear(wanted, 5 + 1);
                 }),
                 qPrintable(QStringLiteral("%1 °C: at %2").arg(t).arg(client().Last(Abs).Number(AbsValue))));
    }
    QVERIFY(WaitUntil([&] { return StandsNear(10100, 5); }));
    const int corrections = int(sim->ReceivedCommands().mid(commandsFrom).filter(QStringLiteral("#GT")).size());
    // Twenty changes of 5 steps each call for about twenty moves. The lower bound leaves room for
    // changes made up together in one move, the upper one rules out repeated or hunting moves.
    QVERIFY2(corrections >= 15 && corrections <= 21, qPrintable(QString::number(corrections)));
    // Corrections leave the reference alone; they are always counted from the start, so rounding
    // does not add up.
    QCOMPARE(client().Last(State).Number(QStringLiteral("REFERENCE_POSITION")), 10000.0);

    // A client's move while compensation is on goes where it was sent,
    // undisturbed, and ends with the new reference.
    const int from = client().Count();
    const int commands = int(sim->ReceivedCommands().size());
    client().SetNumbers(Device, Abs, {{AbsValue, 12000}});
    // Written while the move is under way, to tempt the driver into a correction. The single #GT
    // command checked below shows that it made none.
    QVERIFY(WriteTemperature(9.5));
    const int end = client().WaitMoveEnd(from, 30000);
    QVERIFY(end >= 0);
    QCOMPARE(client().Updates().at(end).state, QStringLiteral("Ok"));
    QCOMPARE(client().Updates().at(end).Number(AbsValue), 12000.0);
    QCOMPARE(sim->ReceivedCommands().mid(commands).filter(QStringLiteral("#GT")), QStringList{"#GT12000!"});
    QVERIFY(WaitUntil([&] { return client().Last(State).Number(QStringLiteral("REFERENCE_POSITION")) == 12000; }));
    const double reference = client().Last(State).Number(QStringLiteral("REFERENCE_TEMPERATURE"));
    // Either is right, depending on whether the 9.5 °C reading arrived before the move ended.
    QVERIFY2(reference == 10.0 || reference == 9.5, qPrintable(QString::number(reference)));
    QVERIFY(WriteTemperature(8.5));
    // From a reference of 10.0 the target is 12030, from 9.5 it is 12020.
    QVERIFY(WaitUntil([&] { return StandsNear(12000 - 20.0 * (8.5 - reference), 5); }));
}

void tst_IndiTempComp::noCorrectionWhileTheCameraExposes()
{
    QVERIFY(ConnectCompensating(-20.0, 5));
    client().SetText(Device, QStringLiteral("ACTIVE_DEVICES"), QStringLiteral("ACTIVE_CCD"), Camera);
    QVERIFY(client().WaitFor(QStringLiteral("ACTIVE_DEVICES"), QStringLiteral("Ok")) >= 0);
    int from = client().Count();
    client().SetSwitches(Camera, QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    // The exposure can be set only after the camera has defined the property, which it does once
    // connected.
    QVERIFY(client().WaitFor(
                [](const TUpdate &u) {
                    return u.device == Camera && u.name == QLatin1String("CCD_EXPOSURE") && u.kind == QLatin1String("def");
                },
                from)
            >= 0);

    // The camera exposes: the driver holds its corrections, and the
    // temperature falls meanwhile.
    from = client().Count();
    client().SetNumbers(Camera, QStringLiteral("CCD_EXPOSURE"), {{QStringLiteral("CCD_EXPOSURE_VALUE"), 5}});
    const int held = client().WaitFor(State, QStringLiteral("Busy"), from);
    QVERIFY(held >= 0);
    QVERIFY(client().Updates().at(held).message.contains(Camera));
    // Written only after the hold is confirmed, so the reading falls inside it. Two degrees down
    // call for 40 steps, well above the smallest correction.
    QVERIFY(WriteTemperature(13.0));
    const int exposed = client().WaitFor(
        [](const TUpdate &u) { return u.name == QLatin1String("CCD_EXPOSURE") && u.state == QLatin1String("Ok"); },
        held, 60000);
    QVERIFY(exposed >= 0);
    // Searched from the start of the hold, because the release may already be among the updates
    // received while waiting for the exposure to end.
    const int released = client().WaitFor(
        [](const TUpdate &u) { return u.name == State && u.state == QLatin1String("Ok"); }, held);
    QVERIFY(released >= 0);
    // The reading that called for a correction came while the camera
    // exposed, and the focuser did not move until the exposure ended.
    bool readingWhileHeld = false;
    for (int i = held; i < released; ++i) {
        const TUpdate &u = client().Updates().at(i);
        if (u.name == QLatin1String("FOCUS_TEMPERATURE") && u.Number(QStringLiteral("TEMPERATURE")) == 13.0)
            readingWhileHeld = true;
        // A "def" only announces the property again; a "set" would report a position, and so a
        // move.
        QVERIFY2(!(u.name == Abs && u.kind == QLatin1String("set")),
                 qPrintable(QStringLiteral("moved to %1 during the exposure").arg(u.Number(AbsValue))));
    }
    // Without this the loop would also pass if the new temperature had never been read during the
    // hold.
    QVERIFY(readingWhileHeld);
    // Made once it ended.
    QVERIFY(WaitUntil([&] { return StandsNear(10040, 5); }));
    // The move must have started after the release; the search covers updates already received.
    QVERIFY(client().WaitFor(Abs, QStringLiteral("Busy"), released) >= 0);
}

void tst_IndiTempComp::sensorLostAndBack()
{
    QVERIFY(ConnectCompensating(-20.0, 5));
    int from = client().Count();
    QVERIFY(WriteTemperature(99.99));
    const int lost = client().WaitFor(State, QStringLiteral("Alert"), from);
    QVERIFY(lost >= 0);
    QVERIFY2(client().Updates().at(lost).message.contains(QStringLiteral("no readings")),
             qPrintable(client().Updates().at(lost).message));
    QCOMPARE(client().Last(QStringLiteral("TEMP_COMPENSATION")).state, QStringLiteral("Alert"));
    // Taken as a real temperature, 99.99 would have sent the focuser to about 8300.
    QCOMPARE(client().Last(Abs).Number(AbsValue), 10000.0);
    from = client().Count();
    QVERIFY(WriteTemperature(14.0));
    QVERIFY(client().WaitFor(State, QStringLiteral("Ok"), from) >= 0);
    // 10020 is counted from the old reference of 15 °C. Had the loss set a new one at 14 °C, the
    // focuser would have stayed at 10000.
    QVERIFY(WaitUntil([&] { return StandsNear(10020, 5); }));
    QCOMPARE(client().Last(QStringLiteral("TEMP_COMPENSATION")).state, QStringLiteral("Ok"));
}

void tst_IndiTempComp::noSuggestionToUseYet()
{
    // No focus points yet: nothing to use, and the coefficient stays.
    QVERIFY(ConnectCompensating(-20.0, 5));
    const int from = client().Count();
    client().SetSwitches(Device, QStringLiteral("TEMP_COMPENSATION_USE_SUGGESTION"), {{QStringLiteral("APPLY"), true}});
    const int refused = client().WaitFor(QStringLiteral("TEMP_COMPENSATION_USE_SUGGESTION"), QStringLiteral("Alert"), from);
    QVERIFY(refused >= 0);
    QVERIFY(client().Updates().at(refused).message.contains(QStringLiteral("Not enough focus points")));
    QCOMPARE(client().Last(QStringLiteral("TEMP_COMPENSATION_SETTINGS")).Number(QStringLiteral("COEFFICIENT")), -20.0);
    QCOMPARE(client().Last(QStringLiteral("TEMP_COMPENSATION_SUGGESTION")).Number(QStringLiteral("POINTS")), 0.0);
}

void tst_IndiTempComp::settingsAreSaved()
{
    // Values unlike those of the other tests, so the file must hold what was set here.
    QVERIFY(ConnectCompensating(-12.5, 7));
    client().SetText(Device, QStringLiteral("ACTIVE_DEVICES"), QStringLiteral("ACTIVE_CCD"), Camera);
    QVERIFY(client().WaitFor(QStringLiteral("ACTIVE_DEVICES"), QStringLiteral("Ok")) >= 0);
    const int from = client().Count();
    client().SetSwitches(Device, QStringLiteral("CONFIG_PROCESS"), {{QStringLiteral("CONFIG_SAVE"), true}});
    QVERIFY(client().WaitFor(QStringLiteral("CONFIG_PROCESS"), QStringLiteral("Ok"), from) >= 0);
    QFile config(server->ConfigFile(Device));
    QVERIFY2(config.open(QIODevice::ReadOnly), qPrintable(server->ConfigFile(Device)));
    // simplified() turns every run of whitespace into one space, so the checks below do not depend
    // on the file's line breaks or indentation.
    const QString text = QString::fromUtf8(config.readAll()).simplified();
    QVERIFY2(text.contains(QStringLiteral("name='TEMP_COMPENSATION'> <oneSwitch name='ENABLE'> On")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("name='TEMP_COMPENSATION_SETTINGS'> <oneNumber name='COEFFICIENT'> -12.5")));
    QVERIFY(text.contains(QStringLiteral("<oneNumber name='MIN_STEP'> 7")));
    QVERIFY(text.contains(QStringLiteral("<oneText name='ACTIVE_CCD'> CCD Simulator")));
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_IndiTempComp)
#include "tst_inditempcomp.moc"
