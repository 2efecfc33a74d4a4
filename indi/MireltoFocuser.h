#pragma once

#include "MireltoFocuserCore.h"
#include "FocuserPortChoice.h"

#include <indifocuser.h>

// indi_mirelto_focus: the INDI face of TMireltoFocuserCore. It only maps
// properties to calls of the core and the core's events back to property
// updates; all focuser logic lives in the core.
//
// The port is opened by the core (with the desktop programs' locks), so the
// driver has no connection plug-in of libindi but its own DEVICE_PORT; or,
// chosen on the Connection tab, the focuser behind an Alpaca server
// (MireltoAlpaca), which then owns the serial port and shares the focuser
// with its other clients.
class TMireltoFocuser : public INDI::Focuser, private TMireltoFocuserCore::TListener
{
public:
    TMireltoFocuser();
    ~TMireltoFocuser() override;

    const char *getDefaultName() override;
    bool initProperties() override;
    void ISGetProperties(const char *dev) override;
    bool updateProperties() override;
    bool ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) override;
    bool ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n) override;
    bool ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) override;
    bool ISSnoopDevice(XMLEle *root) override;

protected:
    void debugTriggered(bool enable) override;
    bool Connect() override;
    bool Disconnect() override;
    void TimerHit() override;
    bool saveConfigItems(FILE *fp) override;

    IPState MoveAbsFocuser(uint32_t targetTicks) override;
    IPState MoveRelFocuser(FocusDirection dir, uint32_t ticks) override;
    bool AbortFocuser() override;
    bool ReverseFocuser(bool enabled) override;
    bool SyncFocuser(uint32_t ticks) override;
    bool SetFocuserMaxPosition(uint32_t ticks) override;
    bool SetFocuserBacklash(int32_t steps) override;
    bool SetFocuserBacklashEnabled(bool enabled) override;

private:
    // TMireltoFocuserCore::TListener
    void PositionChanged(const std::string &message) override;
    void TemperatureChanged() override;
    void DriveSettingsChanged() override;
    void LockChanged() override;
    void LinkStateChanged(const std::string &message) override;
    void Log(TMireltoFocuserCore::TLogLevel level, const std::string &text) override;
    void CompensationChanged(const std::string &message) override;

    // The compensation's properties from the core's state.
    void PublishCompensation(const std::string &message);
    // The camera to watch, from ACTIVE_DEVICES: snooped, and corrections
    // held while it exposes.
    void WatchCamera();
    void SetCameraExposing(bool exposing);

    // The core's wire log follows the driver's debug switch and its "Wire"
    // level (to the client or to the log file).
    void UpdateWireLog();
    // The hold switches as the core has them; Alert with failure, if any.
    void PublishLock(const char *failure);
    void ScheduleTick();
    void PublishInfo();
    // The path the core opens for the connection chosen; empty (with the
    // reason logged) when the fields are incomplete.
    std::string ConnectionPath();

    TFocuserPortChoice port;
    TMireltoFocuserCore core;
    // libindi's debug level of the wire log.
    unsigned int wireLevel = 0;
    int timerId = -1;
    bool relativeMove = false;
    // The connected properties are defined. libindi's isConnected() turns
    // false while the connection shows Alert, which is exactly when the lost
    // focuser must still be looked for and its return published.
    bool defined = false;

    IText PortT[1] {};
    ITextVectorProperty PortTP;
    ISwitch ThroughS[2];
    ISwitchVectorProperty ThroughSP;
    IText ServerT[3] {};
    ITextVectorProperty ServerTP;
    ISwitch TravelS[2];
    ISwitchVectorProperty TravelSP;
    INumber TemperatureN[1];
    INumberVectorProperty TemperatureNP;
    IText InfoT[3] {};
    ITextVectorProperty InfoTP;
    ISwitch HoldS[2];
    ISwitchVectorProperty HoldSP;
    INumber CurrentsN[4];
    INumberVectorProperty CurrentsNP;
    INumber SpeedsN[3];
    INumberVectorProperty SpeedsNP;
    ISwitch PresetS[4];
    ISwitchVectorProperty PresetSP;
    ISwitch StoreS[1];
    ISwitchVectorProperty StoreSP;

    ISwitch TempCompS[2];
    ISwitchVectorProperty TempCompSP;
    INumber TempCompSettingsN[3];
    INumberVectorProperty TempCompSettingsNP;
    INumber TempCompStateN[4];
    INumberVectorProperty TempCompStateNP;
    INumber SuggestionN[3];
    INumberVectorProperty SuggestionNP;
    ISwitch ApplySuggestionS[1];
    ISwitchVectorProperty ApplySuggestionSP;
    IText ActiveDevicesT[1] {};
    ITextVectorProperty ActiveDevicesTP;
    // The camera snooped, and whether it is exposing.
    std::string camera;
    bool cameraExposing = false;
    // The focus points of the suggestion last published: a new point is
    // worth telling, the same state again is not.
};
