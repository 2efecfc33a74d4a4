/*
 * Presents the focuser core as an INDI device. Client requests arrive in the ISNew* handlers and
 * the focuser overrides and become calls on the core; the core answers through event methods such
 * as PositionChanged(), which copy its state into the INDI properties and send them. Connect() has
 * ConnectionPath() choose the port before the core opens it, then starts a chain of one-shot
 * timers that drives the core's Tick(). The flag `defined` keeps events from sending the
 * connection-dependent properties before clients have been given them. Exposure reports from a
 * watched camera hold back temperature corrections.
 */
#include "MireltoFocuser.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

// libindidriver provides main() and the ISNew* entry points; the driver
// provides the one device.
static std::unique_ptr<TMireltoFocuser> mireltoFocuser(new TMireltoFocuser());

namespace {

const char *const InfoTab = "Device";
const char *const DriveTab = "Drive";
const char *const TempCompTab = "Temperature Compensation";
// The camera's exposure, as every INDI camera names it.
const char *const ExposureProperty = "CCD_EXPOSURE";

// The switch has no default, so a compiler can warn when a state is added without a case; the last
// return serves a value outside the enumeration.
IPState ToIndi(TMireltoFocuserCore::TMotionState state)
{
    switch (state) {
    case TMireltoFocuserCore::TMotionState::Idle:
        return IPS_IDLE;
    case TMireltoFocuserCore::TMotionState::Busy:
        return IPS_BUSY;
    case TMireltoFocuserCore::TMotionState::Ok:
        return IPS_OK;
    case TMireltoFocuserCore::TMotionState::Alert:
        return IPS_ALERT;
    }
    return IPS_IDLE;
}

} // namespace

TMireltoFocuser::TMireltoFocuser()
    : core(port, *this)
{
    setVersion(1, 0);
    // These flags tell libindi which standard focuser properties to offer, and so which of the
    // overrides further down it will call.
    FI::SetCapability(FOCUSER_CAN_ABS_MOVE | FOCUSER_CAN_REL_MOVE | FOCUSER_CAN_ABORT | FOCUSER_CAN_REVERSE
                      | FOCUSER_CAN_SYNC | FOCUSER_HAS_BACKLASH);
    // None of libindi's serial or TCP connection plugins is used: ConnectionPath() and Connect()
    // do that work with the driver's own properties.
    setSupportedConnections(CONNECTION_NONE);
    // Levels are added before the logger's properties are made, which
    // initProperties() does.
    const int level = INDI::Logger::getInstance().addDebugLevel("Wire", "WIRE");
    // Zero stands for "no such level", which UpdateWireLog() takes as a reason to keep the wire
    // log off.
    wireLevel = level > 0 ? unsigned(level) : 0;
}

TMireltoFocuser::~TMireltoFocuser() = default;

const char *TMireltoFocuser::getDefaultName()
{
    return "Mirelto Focuser";
}

bool TMireltoFocuser::initProperties()
{
    // The base class must go first: it fills the standard focuser numbers whose ranges are
    // overwritten at the end of this method.
    INDI::Focuser::initProperties();
    // In milliseconds; ScheduleTick() reads the period again each time, so a client's change takes
    // effect at the next scheduling.
    setDefaultPollingPeriod(400);
    addAuxControls();

    // DEVICE_PORT is the name INDI's serial drivers use, so clients recognise it as the port
    // setting.
    IUFillText(&PortT[0], "PORT", "Port", "/dev/ttyACM0");
    IUFillTextVector(&PortTP, PortT, 1, getDeviceName(), "DEVICE_PORT", "Ports", CONNECTION_TAB, IP_RW, 60,
                     IPS_IDLE);

    // The order counts: ConnectionPath() looks at the second switch to tell the Alpaca server from
    // the serial port.
    IUFillSwitch(&ThroughS[0], "SERIAL", "Serial port", ISS_ON);
    IUFillSwitch(&ThroughS[1], "ALPACA", "Alpaca server", ISS_OFF);
    IUFillSwitchVector(&ThroughSP, ThroughS, 2, getDeviceName(), "MIRELTO_CONNECT_THROUGH", "Connect through",
                       CONNECTION_TAB, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
    // Port and device number are kept as text and are checked only when ConnectionPath() builds
    // the path.
    IUFillText(&ServerT[0], "ADDRESS", "Address", "localhost");
    IUFillText(&ServerT[1], "PORT", "Port", "11111");
    IUFillText(&ServerT[2], "DEVICE", "Device number", "0");
    IUFillTextVector(&ServerTP, ServerT, 3, getDeviceName(), "MIRELTO_ALPACA_SERVER", "Alpaca server",
                     CONNECTION_TAB, IP_RW, 60, IPS_IDLE);

    IUFillSwitch(&TravelS[0], "POSITIVE", "Positive (external focuser)", ISS_ON);
    IUFillSwitch(&TravelS[1], "NEGATIVE", "Negative (SCT focuser)", ISS_OFF);
    IUFillSwitchVector(&TravelSP, TravelS, 2, getDeviceName(), "MIRELTO_TRAVEL", "Device travel", OPTIONS_TAB,
                       IP_RW, ISR_1OFMANY, 60, IPS_IDLE);

    IUFillNumber(&TemperatureN[0], "TEMPERATURE", "Celsius", "%6.2f", -50, 70, 0, 0);
    IUFillNumberVector(&TemperatureNP, TemperatureN, 1, getDeviceName(), "FOCUS_TEMPERATURE", "Temperature",
                       MAIN_CONTROL_TAB, IP_RO, 0, IPS_IDLE);

    IUFillText(&InfoT[0], "FIRMWARE", "Firmware", "");
    IUFillText(&InfoT[1], "SERIAL_NUMBER", "Serial number", "");
    IUFillText(&InfoT[2], "CALIBRATED", "Calibrated", "");
    IUFillTextVector(&InfoTP, InfoT, 3, getDeviceName(), "MIRELTO_INFO", "Focuser", InfoTab, IP_RO, 0, IPS_IDLE);

    // Starting values only; PublishLock() replaces them with the core's hold state.
    IUFillSwitch(&HoldS[0], "LOCK", "Lock", ISS_OFF);
    IUFillSwitch(&HoldS[1], "RELEASE", "Release", ISS_ON);
    IUFillSwitchVector(&HoldSP, HoldS, 2, getDeviceName(), "MIRELTO_MOTOR_HOLD", "Motor hold", MAIN_CONTROL_TAB,
                       IP_RW, ISR_1OFMANY, 60, IPS_IDLE);

    // The order hold, run, acceleration, deceleration is repeated by index in ISNewNumber() and
    // DriveSettingsChanged(), so the three must change together.
    const FocuserProtocol::TCurrents &limits = FocuserProtocol::CurrentLimits;
    IUFillNumber(&CurrentsN[0], "HOLD", "Hold", "%.0f", 0, limits.hold, 1, 0);
    IUFillNumber(&CurrentsN[1], "RUN", "Run", "%.0f", 0, limits.run, 1, 0);
    IUFillNumber(&CurrentsN[2], "ACCELERATION", "Acceleration", "%.0f", 0, limits.accel, 1, 0);
    IUFillNumber(&CurrentsN[3], "DECELERATION", "Deceleration", "%.0f", 0, limits.decel, 1, 0);
    IUFillNumberVector(&CurrentsNP, CurrentsN, 4, getDeviceName(), "MIRELTO_CURRENTS", "Currents", DriveTab, IP_RW,
                       60, IPS_IDLE);

    const double speedLimit = FocuserProtocol::SpeedLimit;
    // Acceleration comes first here, then run and deceleration, unlike the currents; the same
    // indices are used where speeds are written and published.
    IUFillNumber(&SpeedsN[0], "ACCELERATION", "Acceleration", "%.0f", 0, speedLimit, 1, 0);
    IUFillNumber(&SpeedsN[1], "RUN", "Run", "%.0f", 0, speedLimit, 1, 0);
    IUFillNumber(&SpeedsN[2], "DECELERATION", "Deceleration", "%.0f", 0, speedLimit, 1, 0);
    IUFillNumberVector(&SpeedsNP, SpeedsN, 3, getDeviceName(), "MIRELTO_SPEEDS", "Speeds", DriveTab, IP_RW, 60,
                       IPS_IDLE);

    // At most one rather than one of many: the presets act as push buttons, which ISNewSwitch()
    // resets after each press, so that none stays on.
    IUFillSwitch(&PresetS[0], "LIGHT_AND_FAST", "Light and Fast", ISS_OFF);
    IUFillSwitch(&PresetS[1], "MEDIUM", "Medium", ISS_OFF);
    IUFillSwitch(&PresetS[2], "HEAVY_AND_SLOW", "Heavy and Slow", ISS_OFF);
    IUFillSwitch(&PresetS[3], "DEFAULT", "Default", ISS_OFF);
    IUFillSwitchVector(&PresetSP, PresetS, 4, getDeviceName(), "MIRELTO_DRIVE_PRESET", "Presets", DriveTab, IP_RW,
                       ISR_ATMOST1, 60, IPS_IDLE);

    IUFillSwitch(&StoreS[0], "STORE", "Store", ISS_OFF);
    IUFillSwitchVector(&StoreSP, StoreS, 1, getDeviceName(), "MIRELTO_STORE_PARAMETERS", "Store parameters",
                       DriveTab, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);

    IUFillSwitch(&TempCompS[0], "ENABLE", "On", ISS_OFF);
    IUFillSwitch(&TempCompS[1], "DISABLE", "Off", ISS_ON);
    IUFillSwitchVector(&TempCompSP, TempCompS, 2, getDeviceName(), "TEMP_COMPENSATION", "Compensation", TempCompTab,
                       IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
    // The starting values come from the parameter type itself, so the properties show its defaults
    // without a second copy of the numbers.
    const TTempCompensation::TParameters defaults;
    IUFillNumber(&TempCompSettingsN[0], "COEFFICIENT", "Coefficient (steps/°C)", "%.2f",
                 -TTempCompensation::MaxCoefficient, TTempCompensation::MaxCoefficient, 0.1, defaults.coefficient);
    IUFillNumber(&TempCompSettingsN[1], "WINDOW", "Averaging window (s)", "%.0f", 0,
                 TTempCompensation::MaxWindowSeconds, 10, defaults.windowSeconds);
    IUFillNumber(&TempCompSettingsN[2], "MIN_STEP", "Smallest correction (steps)", "%.0f", 1,
                 TTempCompensation::MaxSmallestCorrection, 1, defaults.smallestCorrection);
    IUFillNumberVector(&TempCompSettingsNP, TempCompSettingsN, 3, getDeviceName(), "TEMP_COMPENSATION_SETTINGS",
                       "Settings", TempCompTab, IP_RW, 60, IPS_IDLE);
    IUFillNumber(&TempCompStateN[0], "AVERAGE", "Average (°C)", "%.2f", -100, 100, 0, 0);
    IUFillNumber(&TempCompStateN[1], "REFERENCE_TEMPERATURE", "Reference (°C)", "%.2f", -100, 100, 0, 0);
    IUFillNumber(&TempCompStateN[2], "REFERENCE_POSITION", "Reference position", "%.0f", 0, 2147483647.0, 0, 0);
    IUFillNumber(&TempCompStateN[3], "OFFSET", "Applied offset (steps)", "%.0f", -2147483647.0, 2147483647.0, 0, 0);
    IUFillNumberVector(&TempCompStateNP, TempCompStateN, 4, getDeviceName(), "TEMP_COMPENSATION_STATE", "State",
                       TempCompTab, IP_RO, 0, IPS_IDLE);
    IUFillNumber(&SuggestionN[0], "COEFFICIENT", "Suggested (steps/°C)", "%.2f", -TTempCompensation::MaxCoefficient,
                 TTempCompensation::MaxCoefficient, 0, 0);
    IUFillNumber(&SuggestionN[1], "SPREAD", "Spread (steps/°C)", "%.2f", 0, 1e9, 0, 0);
    IUFillNumber(&SuggestionN[2], "POINTS", "Focus points", "%.0f", 0, 1e9, 0, 0);
    IUFillNumberVector(&SuggestionNP, SuggestionN, 3, getDeviceName(), "TEMP_COMPENSATION_SUGGESTION",
                       "Learned from focusing", TempCompTab, IP_RO, 0, IPS_IDLE);
    IUFillSwitch(&ApplySuggestionS[0], "APPLY", "Use it", ISS_OFF);
    IUFillSwitchVector(&ApplySuggestionSP, ApplySuggestionS, 1, getDeviceName(), "TEMP_COMPENSATION_USE_SUGGESTION",
                       "Suggested coefficient", TempCompTab, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);
    // The devices this one watches, by INDI's convention; the camera's
    // exposures hold the corrections. None by default.
    IUFillText(&ActiveDevicesT[0], "ACTIVE_CCD", "Camera", "");
    IUFillTextVector(&ActiveDevicesTP, ActiveDevicesT, 1, getDeviceName(), "ACTIVE_DEVICES", "Snoop devices",
                     OPTIONS_TAB, IP_RW, 60, IPS_IDLE);

    // The SCT model's travel is the longest; an external focuser's maximum
    // is set by the user.
    FocusMaxPosN[0].value = double(TMireltoFocuserCore::SctTravel);
    // The user may raise the maximum up to 2147483647, the largest signed 32-bit number; absolute
    // and sync targets are capped by the maximum's present value instead.
    FocusMaxPosN[0].max = 2147483647.0;
    FocusAbsPosN[0].min = 0;
    FocusAbsPosN[0].max = FocusMaxPosN[0].value;
    FocusAbsPosN[0].step = 100;
    FocusSyncN[0].max = FocusMaxPosN[0].value;
    FocusRelPosN[0].min = 0;
    FocusRelPosN[0].max = 100000;
    FocusRelPosN[0].value = 100;
    FocusRelPosN[0].step = 100;
    // Negative counts are allowed because the backlash is signed, a negative one being inward;
    // ISNewNumber() keeps the sign.
    FocusBacklashN[0].min = -10000;
    FocusBacklashN[0].max = 10000;
    FocusBacklashN[0].step = 10;
    // The core keeps a limit of its own, so it is given the same starting maximum as the clients
    // see.
    core.SetMaxPosition(uint32_t(FocusMaxPosN[0].value));
    return true;
}

void TMireltoFocuser::ISGetProperties(const char *dev)
{
    INDI::Focuser::ISGetProperties(dev);
    // The port and the travel direction are needed before connecting.
    defineProperty(&PortTP);
    defineProperty(&ThroughSP);
    defineProperty(&ServerTP);
    defineProperty(&TravelSP);
    // Compensation is set up, and switched on, before connecting too: the
    // reference is taken when the focuser is there.
    defineProperty(&TempCompSP);
    defineProperty(&TempCompSettingsNP);
    defineProperty(&TempCompStateNP);
    defineProperty(&SuggestionNP);
    defineProperty(&ApplySuggestionSP);
    defineProperty(&ActiveDevicesTP);
    // Loading by name replays one saved property through the ISNew* handlers, as if a client had
    // sent it. So the saved travel direction reaches the core, and a saved camera name starts the
    // watch.
    loadConfig(true, PortTP.name);
    loadConfig(true, ThroughSP.name);
    loadConfig(true, ServerTP.name);
    loadConfig(true, TravelSP.name);
    // Settings before the switch: if compensation was saved as on, it starts with the saved
    // coefficient and window, not with the defaults.
    loadConfig(true, TempCompSettingsNP.name);
    loadConfig(true, TempCompSP.name);
    loadConfig(true, ActiveDevicesTP.name);
}

bool TMireltoFocuser::updateProperties()
{
    INDI::Focuser::updateProperties();
    // Set before the definitions, because from here on events may send. What they stored earlier,
    // during the handshake, goes out with the definitions below.
    defined = isConnected();
    if (defined) {
        defineProperty(&TemperatureNP);
        defineProperty(&HoldSP);
        defineProperty(&InfoTP);
        defineProperty(&CurrentsNP);
        defineProperty(&SpeedsNP);
        defineProperty(&PresetSP);
        defineProperty(&StoreSP);
        // The firmware, serial number and calibration texts are filled in here, after the
        // definition, since PublishInfo() sends without looking at `defined`.
        PublishInfo();
    } else {
        deleteProperty(TemperatureNP.name);
        deleteProperty(HoldSP.name);
        deleteProperty(InfoTP.name);
        deleteProperty(CurrentsNP.name);
        deleteProperty(SpeedsNP.name);
        deleteProperty(PresetSP.name);
        deleteProperty(StoreSP.name);
    }
    return true;
}

// Chooses the way to the focuser and returns the path for it. An empty result means the settings
// are unusable and the reason has already been logged, so the caller just gives up.
std::string TMireltoFocuser::ConnectionPath()
{
    if (ThroughS[1].s != ISS_ON) {
        // The choice is made before the core opens anything, because it may change only while the
        // port is closed.
        port.Choose(TFocuserPortChoice::TKind::Serial);
        if (PortT[0].text == nullptr || PortT[0].text[0] == '\0') {
            LOG_ERROR("No port is set: fill in the port (DEVICE_PORT) first.");
            return std::string();
        }
        return PortT[0].text;
    }
    port.Choose(TFocuserPortChoice::TKind::AlpacaServer);
    const std::string address = ServerT[0].text ? ServerT[0].text : "";
    // Accepts a whole decimal number within the range and gives -1 for anything else. "11111"
    // passes as a port; "80x" stops at the x and fails; "70000" is above 65535 and fails. Missing
    // or empty text leaves `end` null and fails too, and a number too long for strtol comes back
    // as the largest long, which is out of range.
    const auto number = [](const char *text, long low, long high) {
        char *end = nullptr;
        const long n = text && *text ? std::strtol(text, &end, 10) : -1;
        return end && *end == '\0' && n >= low && n <= high ? int(n) : -1;
    };
    const int serverPort = number(ServerT[1].text, 1, 65535);
    const int device = number(ServerT[2].text, 0, 999999);
    // The address goes into a URL: only a host name or an address, nothing
    // that could change where the request goes.
    const bool addressOk = !address.empty()
        && address.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") == std::string::npos;
    // The permitted characters include the colon and brackets, so an IPv6 address such as "[::1]"
    // gets through, while "/", "?", "@" and blanks do not.
    if (!addressOk || serverPort < 0 || device < 0) {
        LOG_ERROR("The Alpaca server is not set: fill in its address, its port (1 to 65535) and the focuser's "
                  "device number (MIRELTO_ALPACA_SERVER) first.");
        return std::string();
    }
    return TAlpacaFocuserPort::MakePath(address, serverPort, device);
}

bool TMireltoFocuser::Connect()
{
    const std::string path = ConnectionPath();
    if (path.empty())
        return false;
    std::string error;
    // The handshake runs inside this call, and core events can arrive during it while `defined` is
    // still false; they then only store their values.
    if (!core.Connect(path, &error)) {
        LOGF_ERROR("%s", error.c_str());
        return false;
    }
    LOGF_INFO("Connected to the MIRELTO focuser on %s (firmware %s, serial number %s).", path.c_str(),
              core.Firmware().c_str(), core.SerialNumber().c_str());
    // Just the property that supplied the path is marked Ok; the other one played no part in this
    // connection.
    if (port.Kind() == TFocuserPortChoice::TKind::Serial) {
        PortTP.s = IPS_OK;
        IDSetText(&PortTP, nullptr);
    } else {
        ServerTP.s = IPS_OK;
        IDSetText(&ServerTP, nullptr);
    }
    // Starts the tick chain; TimerHit() keeps it going.
    ScheduleTick();
    return true;
}

bool TMireltoFocuser::Disconnect()
{
    // The timer goes first, so that no tick is pending once the core has let go of the port.
    if (timerId >= 0) {
        RemoveTimer(timerId);
        timerId = -1;
    }
    core.Disconnect();
    return true;
}

void TMireltoFocuser::debugTriggered(bool enable)
{
    INDI::Focuser::debugTriggered(enable);
    // Debugging being on is one of the conditions for the wire log, so the sink is reconsidered
    // whenever it is toggled.
    UpdateWireLog();
}

void TMireltoFocuser::UpdateWireLog()
{
    // Off, the core does not even format a line: its log is on only while
    // libindi would print the level somewhere.
    using INDI::Logger;
    // The logger keeps its switches by position, so the level's value is first turned into its
    // rank.
    const unsigned int rank = Logger::rank(wireLevel);
    // A destination counts when both the level is ticked for it and the destination itself is on;
    // one such destination is enough to keep the log running.
    const bool toClient = Logger::DebugLevelS[rank].s == ISS_ON && Logger::ConfigurationS[0].s == ISS_ON;
    const bool toFile = Logger::LoggingLevelS[rank].s == ISS_ON && Logger::ConfigurationS[1].s == ISS_ON;
    if (wireLevel == 0 || !isDebug() || (!toClient && !toFile)) {
        // An empty sink is how the core's wire log is switched off.
        core.WireLog().SetSink({});
        return;
    }
    // The sink holds nothing but `this`, so one that is already in place need not be replaced when
    // some other switch changed.
    if (core.WireLog().IsOn())
        return;
    core.WireLog().SetSink([this](const std::string &line) {
        // libindi keeps 256 characters of a message: a longer line (noise
        // spelled out byte by byte) goes out in pieces, each after the first
        // marked as the same line's.
        constexpr size_t Piece = 200;
        // A line of 450 characters goes out as pieces of 200, 200 and 50, the last two led by "...
        // ". An empty line sends nothing.
        for (size_t at = 0; at < line.size(); at += Piece)
            DEBUGF(wireLevel, "%s%s", at == 0 ? "" : "... ", line.substr(at, Piece).c_str());
    });
}

// Arms the next tick and keeps at most one pending: a timer still waiting is removed first, so
// that a move can bring the next tick forward without starting a second chain.
void TMireltoFocuser::ScheduleTick()
{
    if (timerId >= 0)
        RemoveTimer(timerId);
    // The client may have changed POLLING_PERIOD since the last tick.
    core.SetPollingPeriod(int(getCurrentPollingPeriod()));
    // The core decides how long to wait, with the period it was just given.
    timerId = SetTimer(uint32_t(core.NextTickMs()));
}

void TMireltoFocuser::TimerHit()
{
    // The timer fires once, so its id is spent; clearing it keeps ScheduleTick() from removing a
    // timer that no longer exists.
    timerId = -1;
    // A closed link ends the chain. A lost one does not: ticks go on, which lets the core report
    // through LinkStateChanged() that the focuser is back.
    if (core.LinkState() == TMireltoFocuserCore::TLinkState::Closed)
        return;
    core.Tick();
    ScheduleTick();
}

// Saves the same seven properties that ISGetProperties() loads; one added to a single side would
// be either never restored or never saved. The motor currents and speeds are not among them; the
// focuser can keep those itself through StoreParameters().
bool TMireltoFocuser::saveConfigItems(FILE *fp)
{
    INDI::Focuser::saveConfigItems(fp);
    IUSaveConfigText(fp, &PortTP);
    IUSaveConfigSwitch(fp, &ThroughSP);
    IUSaveConfigText(fp, &ServerTP);
    IUSaveConfigSwitch(fp, &TravelSP);
    IUSaveConfigSwitch(fp, &TempCompSP);
    IUSaveConfigNumber(fp, &TempCompSettingsNP);
    IUSaveConfigText(fp, &ActiveDevicesTP);
    return true;
}

bool TMireltoFocuser::ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n)
{
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && std::strcmp(name, PortTP.name) == 0) {
        // Only the text changes here. ConnectionPath() reads it at the next Connect, so a
        // connection under way is not disturbed.
        IUUpdateText(&PortTP, texts, names, n);
        PortTP.s = IPS_OK;
        IDSetText(&PortTP, nullptr);
        return true;
    }
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && std::strcmp(name, ServerTP.name) == 0) {
        IUUpdateText(&ServerTP, texts, names, n);
        ServerTP.s = IPS_OK;
        IDSetText(&ServerTP, nullptr);
        return true;
    }
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && std::strcmp(name, ActiveDevicesTP.name) == 0) {
        IUUpdateText(&ActiveDevicesTP, texts, names, n);
        ActiveDevicesTP.s = IPS_OK;
        IDSetText(&ActiveDevicesTP, nullptr);
        // After the update, because WatchCamera() takes the wanted name from the property.
        WatchCamera();
        return true;
    }
    return INDI::Focuser::ISNewText(dev, name, texts, names, n);
}

bool TMireltoFocuser::ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n)
{
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::Focuser::ISNewSwitch(dev, name, states, names, n);

    if (std::strcmp(name, ThroughSP.name) == 0) {
        // Taken at the next Connect: a connection under way keeps its port.
        IUUpdateSwitch(&ThroughSP, states, names, n);
        ThroughSP.s = IPS_OK;
        IDSetSwitch(&ThroughSP, isConnected() ? "Used at the next connection." : nullptr);
        return true;
    }
    if (std::strcmp(name, TravelSP.name) == 0) {
        // Refused before the switches are updated, so the reply carries the old direction and the
        // client's display goes back to it.
        if (core.MotionState() == TMireltoFocuserCore::TMotionState::Busy) {
            TravelSP.s = IPS_ALERT;
            IDSetSwitch(&TravelSP, "The travel direction cannot change during a move.");
            return false;
        }
        IUUpdateSwitch(&TravelSP, states, names, n);
        // Index 1 is the negative, SCT direction.
        core.SetNegativeTravel(TravelS[1].s == ISS_ON);
        TravelSP.s = IPS_OK;
        IDSetSwitch(&TravelSP, nullptr);
        // The core's position may read differently under the new direction, so connected clients
        // get it again at once.
        if (defined)
            PositionChanged(std::string());
        return true;
    }
    if (std::strcmp(name, HoldSP.name) == 0) {
        IUUpdateSwitch(&HoldSP, states, names, n);
        const bool lock = HoldS[0].s == ISS_ON;
        // The switches already show what was asked. If the command fails, PublishLock() sets them
        // back to the core's real hold state and says why; the success state is published through
        // LockChanged().
        if (!core.SetLocked(lock)) {
            PublishLock(lock ? "The focuser did not lock the motor." : "The focuser did not release the motor.");
            return false;
        }
        return true;
    }
    if (std::strcmp(name, PresetSP.name) == 0) {
        IUUpdateSwitch(&PresetSP, states, names, n);
        // The index has to be read before the reset, which turns every switch off. With none on it
        // is -1, and the request is answered as Idle without touching the focuser.
        const int index = IUFindOnSwitchIndex(&PresetSP);
        IUResetSwitch(&PresetSP);
        if (index < 0) {
            PresetSP.s = IPS_IDLE;
            IDSetSwitch(&PresetSP, nullptr);
            return true;
        }
        // The switches are in the order of the presets.
        const bool ok = core.ApplyPreset(FocuserProtocol::TPreset(index));
        PresetSP.s = ok ? IPS_OK : IPS_ALERT;
        IDSetSwitch(&PresetSP, ok ? nullptr : "The focuser did not take the preset.");
        return ok;
    }
    if (std::strcmp(name, FocusAbortSP.name) == 0) {
        // libindi's own handling marks the moves Idle as soon as the stop
        // command is taken, with the position of the poll before it. The
        // core ends the move itself once the focuser has said where it
        // stopped (the tick of the move under way keeps asking until it
        // has), and the position properties follow the core alone.
        IUResetSwitch(&FocusAbortSP);
        if (AbortFocuser()) {
            FocusAbortSP.s = IPS_OK;
            IDSetSwitch(&FocusAbortSP, nullptr);
        } else {
            FocusAbortSP.s = IPS_ALERT;
            IDSetSwitch(&FocusAbortSP, "The focuser did not take the stop command.");
        }
        return true;
    }
    if (std::strcmp(name, TempCompSP.name) == 0) {
        IUUpdateSwitch(&TempCompSP, states, names, n);
        // A change is told through the core's CompensationChanged; the
        // switch is answered here when nothing changed.
        const bool on = TempCompS[0].s == ISS_ON;
        // Compared before the core is told, as afterwards the two would agree and a real change
        // could not be recognised.
        const bool changes = on != core.TempCompensation();
        core.SetTempCompensation(on);
        if (!changes)
            PublishCompensation(std::string());
        return true;
    }
    if (std::strcmp(name, ApplySuggestionSP.name) == 0) {
        IUResetSwitch(&ApplySuggestionSP);
        const TCoefficientFit::TResult &fit = core.Compensation().Suggestion();
        // Without a usable fit the parameters stay as they are and the client gets the fit's own
        // reason. It is passed through "%s" so that a percent sign in it is not taken as a format.
        if (fit.status != TCoefficientFit::TStatus::Ok) {
            ApplySuggestionSP.s = IPS_ALERT;
            IDSetSwitch(&ApplySuggestionSP, "%s", fit.why.c_str());
            return false;
        }
        // Starts from the parameters in force, so that the averaging window and the smallest
        // correction survive and just the coefficient changes.
        TTempCompensation::TParameters p = core.Compensation().Parameters();
        p.coefficient = fit.coefficient;
        core.SetTempCompensationParameters(p);
        // Read back from the core, which may have brought the value within its limits.
        TempCompSettingsN[0].value = core.Compensation().Parameters().coefficient;
        TempCompSettingsNP.s = IPS_OK;
        IDSetNumber(&TempCompSettingsNP, nullptr);
        ApplySuggestionSP.s = IPS_OK;
        IDSetSwitch(&ApplySuggestionSP, "The coefficient is now %.2f steps/°C, learned from %d focus points.",
                    fit.coefficient, fit.used);
        return true;
    }
    if (std::strcmp(name, StoreSP.name) == 0) {
        // Reset before the command, so that the button shows as released whichever way it ends.
        IUResetSwitch(&StoreSP);
        const bool ok = core.StoreParameters();
        StoreSP.s = ok ? IPS_OK : IPS_ALERT;
        IDSetSwitch(&StoreSP, ok ? "The focuser stored its parameters." : "The focuser did not store its parameters.");
        return ok;
    }
    // The debug switch and libindi's levels are handled there.
    const bool handled = INDI::Focuser::ISNewSwitch(dev, name, states, names, n);
    // Must follow the base call, which is where the debug and logging switches take their new
    // values.
    UpdateWireLog();
    return handled;
}

bool TMireltoFocuser::ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n)
{
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::Focuser::ISNewNumber(dev, name, values, names, n);

    // Handled here only while backlash is switched on and a value came with the request; otherwise
    // libindi's own handling further down answers.
    if (std::strcmp(name, FocusBacklashNP.name) == 0 && FocusBacklashS[0].s == ISS_ON && n >= 1) {
        // Taken here, as a signed count: libindi 1.9.9 hands the steps on
        // through uint32_t, which keeps a negative (inward) count on x86 by
        // accident and turns it into 0 on ARM, where converting a negative
        // floating-point number to an unsigned one gives 0.
        core.SetBacklash(true, int32_t(std::lround(values[0])));
        // The property keeps the number as sent, while the core was given it rounded: -12.6 shows
        // as sent and acts as -13.
        FocusBacklashN[0].value = values[0];
        FocusBacklashNP.s = IPS_OK;
        IDSetNumber(&FocusBacklashNP, nullptr);
        return true;
    }
    if (std::strcmp(name, TempCompSettingsNP.name) == 0) {
        IUUpdateNumber(&TempCompSettingsNP, values, names, n);
        TTempCompensation::TParameters p;
        p.coefficient = TempCompSettingsN[0].value;
        // Whole seconds and steps, rounded rather than cut: 59.6 becomes 60.
        p.windowSeconds = int(std::lround(TempCompSettingsN[1].value));
        p.smallestCorrection = int(std::lround(TempCompSettingsN[2].value));
        core.SetTempCompensationParameters(p);
        // What the core took, within its limits.
        const TTempCompensation::TParameters &taken = core.Compensation().Parameters();
        TempCompSettingsN[0].value = taken.coefficient;
        TempCompSettingsN[1].value = taken.windowSeconds;
        TempCompSettingsN[2].value = taken.smallestCorrection;
        TempCompSettingsNP.s = IPS_OK;
        IDSetNumber(&TempCompSettingsNP, nullptr);
        return true;
    }
    if (std::strcmp(name, CurrentsNP.name) == 0) {
        IUUpdateNumber(&CurrentsNP, values, names, n);
        // The conversion cuts fractions off, so 12.9 is written as 12.
        const FocuserProtocol::TCurrents c{int(CurrentsN[0].value), int(CurrentsN[1].value), int(CurrentsN[2].value),
                                           int(CurrentsN[3].value)};
        // A refusal is answered here with an Alert. After a success the values go out from
        // DriveSettingsChanged(), which copies them back from the core.
        if (!core.WriteCurrents(c)) {
            CurrentsNP.s = IPS_ALERT;
            IDSetNumber(&CurrentsNP, "The focuser did not take the currents.");
            return false;
        }
        return true;
    }
    if (std::strcmp(name, SpeedsNP.name) == 0) {
        IUUpdateNumber(&SpeedsNP, values, names, n);
        const FocuserProtocol::TSpeeds s{int(SpeedsN[0].value), int(SpeedsN[1].value), int(SpeedsN[2].value)};
        // Same arrangement as for the currents: the Alert is sent here, the accepted speeds by
        // DriveSettingsChanged().
        if (!core.WriteSpeeds(s)) {
            SpeedsNP.s = IPS_ALERT;
            IDSetNumber(&SpeedsNP, "The focuser did not take the speeds.");
            return false;
        }
        return true;
    }
    return INDI::Focuser::ISNewNumber(dev, name, values, names, n);
}

// ---------------------------------------------------------------------------
// Focuser interface

IPState TMireltoFocuser::MoveAbsFocuser(uint32_t targetTicks)
{
    // Tells PositionChanged() to leave the relative-move property out of this move.
    relativeMove = false;
    if (!core.MoveAbsolute(targetTicks))
        return IPS_ALERT;
    // A short move may be over before a whole polling period has passed.
    ScheduleTick();
    // Busy means started, not finished: the end of the move is reported later by
    // PositionChanged(), from a tick.
    return IPS_BUSY;
}

IPState TMireltoFocuser::MoveRelFocuser(FocusDirection dir, uint32_t ticks)
{
    // Set before the core is called, so that an event raised during the call already finds it.
    relativeMove = true;
    // The core takes the direction as "outward or not" and the distance as an unsigned count.
    if (!core.MoveRelative(dir == FOCUS_OUTWARD, ticks))
        return IPS_ALERT;
    ScheduleTick();
    return IPS_BUSY;
}

bool TMireltoFocuser::AbortFocuser()
{
    return core.Abort();
}

bool TMireltoFocuser::ReverseFocuser(bool enabled)
{
    core.SetReversed(enabled);
    return true;
}

bool TMireltoFocuser::SyncFocuser(uint32_t ticks)
{
    return core.Sync(ticks);
}

bool TMireltoFocuser::SetFocuserMaxPosition(uint32_t ticks)
{
    // The core checks its moves against its own maximum, so it has to follow the one the client
    // sets.
    core.SetMaxPosition(ticks);
    return INDI::Focuser::SetFocuserMaxPosition(ticks);
}

bool TMireltoFocuser::SetFocuserBacklash(int32_t steps)
{
    // The core takes the on/off state and the count together; here the state comes from the
    // switch, and in SetFocuserBacklashEnabled() the count comes from the number property.
    core.SetBacklash(FocusBacklashS[0].s == ISS_ON, steps);
    return true;
}

bool TMireltoFocuser::SetFocuserBacklashEnabled(bool enabled)
{
    core.SetBacklash(enabled, int32_t(FocusBacklashN[0].value));
    return true;
}

// ---------------------------------------------------------------------------
// Events of the core

void TMireltoFocuser::PositionChanged(const std::string &message)
{
    const IPState state = ToIndi(core.MotionState());
    // Stored even when nothing can be sent yet, so that the later definition carries the current
    // position and state.
    FocusAbsPosN[0].value = double(core.Position());
    FocusAbsPosNP.s = state;
    // During the handshake the properties are not defined yet: they go out
    // with these values when they are.
    if (!defined)
        return;
    // The final position and the end state travel in one message: clients
    // take Ok with the value it carries as the end of the move.
    if (message.empty())
        IDSetNumber(&FocusAbsPosNP, nullptr);
    else
        IDSetNumber(&FocusAbsPosNP, "%s", message.c_str());
    // Sent on a change of state, not on each new position: during a move this property goes out
    // when it turns Busy and again when it ends.
    if (relativeMove && FocusRelPosNP.s != state) {
        // A client that moved by steps watches this property alone: its
        // Alert says why as well.
        FocusRelPosNP.s = state;
        if (state == IPS_ALERT && !message.empty())
            IDSetNumber(&FocusRelPosNP, "%s", message.c_str());
        else
            IDSetNumber(&FocusRelPosNP, nullptr);
    }
    // The move is over, so later position reports, such as those of an absolute move, no longer
    // touch the relative property.
    if (state != IPS_BUSY)
        relativeMove = false;
}

void TMireltoFocuser::TemperatureChanged()
{
    const std::optional<double> t = core.Temperature();
    if (t) {
        // When there is no reading the last number is left in place, and the Idle state marks it
        // as not current.
        TemperatureN[0].value = *t;
        TemperatureNP.s = IPS_OK;
    } else {
        // No sensor: no number to show.
        TemperatureNP.s = IPS_IDLE;
    }
    if (defined)
        IDSetNumber(&TemperatureNP, nullptr);
}

void TMireltoFocuser::DriveSettingsChanged()
{
    // Both sets are copied and sent together, whichever of them changed, so the properties show
    // what the core holds and not what a client last asked for.
    const FocuserProtocol::TCurrents &c = core.Currents();
    CurrentsN[0].value = c.hold;
    CurrentsN[1].value = c.run;
    CurrentsN[2].value = c.accel;
    CurrentsN[3].value = c.decel;
    CurrentsNP.s = IPS_OK;
    const FocuserProtocol::TSpeeds &s = core.Speeds();
    SpeedsN[0].value = s.accel;
    SpeedsN[1].value = s.run;
    SpeedsN[2].value = s.decel;
    SpeedsNP.s = IPS_OK;
    if (defined) {
        IDSetNumber(&CurrentsNP, nullptr);
        IDSetNumber(&SpeedsNP, nullptr);
    }
}

void TMireltoFocuser::LockChanged()
{
    // A null failure means the change succeeded: the property becomes Ok and carries no message.
    PublishLock(nullptr);
}

void TMireltoFocuser::PublishLock(const char *failure)
{
    // The switches show the core's hold state, also after a failed command.
    HoldS[0].s = core.Locked() ? ISS_ON : ISS_OFF;
    HoldS[1].s = core.Locked() ? ISS_OFF : ISS_ON;
    HoldSP.s = failure ? IPS_ALERT : IPS_OK;
    if (!defined)
        return;
    if (failure)
        IDSetSwitch(&HoldSP, "%s", failure);
    else
        IDSetSwitch(&HoldSP, nullptr);
}

void TMireltoFocuser::PublishInfo()
{
    // IUSaveText() copies the string, so the property does not depend on the core's text staying
    // where it is.
    IUSaveText(&InfoT[0], core.Firmware().c_str());
    IUSaveText(&InfoT[1], core.SerialNumber().c_str());
    IUSaveText(&InfoT[2], core.Calibrated() ? "Yes" : "No");
    InfoTP.s = IPS_OK;
    IDSetText(&InfoTP, nullptr);
}

void TMireltoFocuser::LinkStateChanged(const std::string &message)
{
    const bool lost = core.LinkState() == TMireltoFocuserCore::TLinkState::Lost;
    // The state of libindi's own CONNECTION property shows the trouble. Its switches are left
    // alone, so a lost link appears as connected with an Alert, not as a disconnection.
    INDI::PropertySwitch connection = getSwitch("CONNECTION");
    if (connection.isValid()) {
        connection.setState(lost ? IPS_ALERT : IPS_OK);
        connection.apply("%s", message.c_str());
    } else {
        LOGF_WARN("%s", message.c_str());
    }
    // Once the link is back everything is published again, since the values clients hold date from
    // before the loss. While it is lost there is nothing new to show.
    if (!lost) {
        PublishInfo();
        DriveSettingsChanged();
        LockChanged();
        TemperatureChanged();
        PositionChanged(std::string());
    }
}

void TMireltoFocuser::Log(TMireltoFocuserCore::TLogLevel level, const std::string &text)
{
    // Each logging macro has its level built in, hence one case per level. The text is passed
    // through "%s" so that percent signs in it are printed as they are.
    switch (level) {
    case TMireltoFocuserCore::TLogLevel::Debug:
        LOGF_DEBUG("%s", text.c_str());
        break;
    case TMireltoFocuserCore::TLogLevel::Info:
        LOGF_INFO("%s", text.c_str());
        break;
    case TMireltoFocuserCore::TLogLevel::Warning:
        LOGF_WARN("%s", text.c_str());
        break;
    case TMireltoFocuserCore::TLogLevel::Error:
        LOGF_ERROR("%s", text.c_str());
        break;
    }
}

// ---------------------------------------------------------------------------
// Temperature compensation

void TMireltoFocuser::CompensationChanged(const std::string &message)
{
    PublishCompensation(message);
}

void TMireltoFocuser::PublishCompensation(const std::string &message)
{
    // Both the switch and the state are rebuilt from the core, so this may be called at any time,
    // including to answer a request that changed nothing. It does not look at `defined`: these
    // properties are defined before connecting.
    const TTempCompensation &c = core.Compensation();
    const bool on = c.Enabled();
    TempCompS[0].s = on ? ISS_ON : ISS_OFF;
    TempCompS[1].s = on ? ISS_OFF : ISS_ON;
    // A missing sensor is a fault only when compensation is on and the link is Ok; without a link
    // no readings can be expected.
    const bool noSensor = on && !c.SensorAvailable() && core.LinkState() == TMireltoFocuserCore::TLinkState::Ok;
    TempCompSP.s = noSensor ? IPS_ALERT : IPS_OK;
    IDSetSwitch(&TempCompSP, nullptr);

    // Averages and references that do not exist yet are shown as 0.
    TempCompStateN[0].value = c.Average().value_or(0.0);
    TempCompStateN[1].value = c.ReferenceTemperature().value_or(0.0);
    TempCompStateN[2].value = double(c.ReferencePosition());
    TempCompStateN[3].value = double(c.AppliedOffset());
    // The caller's message takes precedence; the texts below fill in only when there is none. The
    // states are tried in the order off, no sensor, held, working, so a missing sensor is reported
    // even while the camera exposes.
    std::string text = message;
    if (!on) {
        TempCompStateNP.s = IPS_IDLE;
    } else if (noSensor) {
        TempCompStateNP.s = IPS_ALERT;
        if (text.empty())
            text = "The focuser's temperature sensor gives no readings: no temperature compensation until it does.";
    } else if (core.CorrectionsHeld()) {
        // Busy: a correction may be waiting for the camera.
        TempCompStateNP.s = IPS_BUSY;
        if (text.empty())
            text = "Corrections wait while " + camera + " exposes.";
    } else {
        TempCompStateNP.s = IPS_OK;
    }
    if (text.empty())
        IDSetNumber(&TempCompStateNP, nullptr);
    else
        IDSetNumber(&TempCompStateNP, "%s", text.c_str());

    const TCoefficientFit::TResult &fit = c.Suggestion();
    // Told when it changes: a new point changes the fit, also once the
    // oldest points make way for new ones and their number stays the same.
    const IPState fitState = fit.status == TCoefficientFit::TStatus::Ok ? IPS_OK : IPS_IDLE;
    // The property holds what was last sent, so it serves as the value to compare with, and
    // unchanged fits cause no traffic.
    if (fit.coefficient != SuggestionN[0].value || fit.spread != SuggestionN[1].value
        || fit.points != SuggestionN[2].value || fitState != SuggestionNP.s) {
        SuggestionN[0].value = fit.coefficient;
        SuggestionN[1].value = fit.spread;
        SuggestionN[2].value = fit.points;
        SuggestionNP.s = fitState;
        if (fit.why.empty())
            IDSetNumber(&SuggestionNP, nullptr);
        else
            IDSetNumber(&SuggestionNP, "%s", fit.why.c_str());
    }
}

void TMireltoFocuser::WatchCamera()
{
    const std::string wanted = ActiveDevicesT[0].text ? ActiveDevicesT[0].text : "";
    // The same name again, for instance from a repeated configuration load, neither ends a hold
    // nor asks for the reports a second time.
    if (wanted == camera)
        return;
    // The camera that was watched no longer holds anything.
    SetCameraExposing(false);
    // Changed after the hold was ended, because the message about that names the camera through
    // this member.
    camera = wanted;
    if (!camera.empty()) {
        // Asks the INDI server to pass this camera's exposure property on to ISSnoopDevice(). With
        // an empty name no request is made, and ISSnoopDevice() matches no camera.
        IDSnoopDevice(camera.c_str(), ExposureProperty);
        LOGF_INFO("No temperature correction is made while %s exposes.", camera.c_str());
    }
}

void TMireltoFocuser::SetCameraExposing(bool exposing)
{
    // A camera may repeat Busy many times as its exposure counts down; only the first report and
    // the end of the exposure get past here.
    if (exposing == cameraExposing)
        return;
    cameraExposing = exposing;
    // The hold is set before publishing, since PublishCompensation() asks the core whether
    // corrections are held.
    core.HoldCorrections(exposing);
    PublishCompensation(exposing ? "Corrections wait while " + camera + " exposes."
                                 : camera + "'s exposure ended: corrections go on.");
}

bool TMireltoFocuser::ISSnoopDevice(XMLEle *root)
{
    const char *device = findXMLAttValu(root, "device");
    const char *property = findXMLAttValu(root, "name");
    // Anything that is not the watched camera's exposure is left to libindi.
    if (!camera.empty() && camera == device && std::strcmp(property, ExposureProperty) == 0) {
        // Busy from the start of an exposure to its end (Ok), or to its
        // abort or failure (Idle, Alert); a camera that goes away takes its
        // exposure with it.
        bool exposing = false;
        if (std::strcmp(tagXMLEle(root), "delProperty") != 0) {
            IPState state = IPS_IDLE;
            // crackIPState() returns 0 when it recognised the state. A message with a missing or
            // unknown one says nothing about the exposure, so the present answer is kept.
            if (crackIPState(findXMLAttValu(root, "state"), &state) == 0)
                exposing = state == IPS_BUSY;
            else
                exposing = cameraExposing;
        }
        SetCameraExposing(exposing);
        return true;
    }
    return INDI::Focuser::ISSnoopDevice(root);
}
