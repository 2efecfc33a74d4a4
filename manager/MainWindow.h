#pragma once

#include "FocuserSession.h"
#include "SerInterface.h"

#include <QAccessible>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QSpinBox;
class QTimer;
class TButtonLabel;
class TPortCombo;
class TSimpleBitmapButton;
class TPictureView;

// The focuser manager's one main window: a borderless dark window with its
// own title strip, the operator half (position, connection, motion) and the
// settings half (presets, drive currents and speeds). It shows what its
// device session (TFocuserSession) tells and forwards the user's actions to
// it.
class TMireltoWindow : public QWidget, private QAccessible::ActivationObserver
{
    Q_OBJECT

public:
    // Client widths of the two views.
    static constexpr int CompactWidth = 455;
    static constexpr int FullWidth = 1000;

    explicit TMireltoWindow(QWidget *parent = nullptr);
    ~TMireltoWindow() override;

    void OpenWizard(bool onlyFirstTime);

    // The settings file: the program file's name with the extension ".ini",
    // beside the program or in the user's configuration folder (TSettingsFile).
    static QString SettingsFileName();

    // The window's device session.
    TFocuserSession *Session() const { return session; }

    // Read-only views of the window's state, for the tests and tools.
    bool ControlsEnabled() const { return controlsEnabled; }
    QString DidWizard() const { return session->DidWizard(); }
    QString SerialPortText() const { return session->SerialPort(); }
    bool Locked() const { return session->Locked(); }
    qint32 DirectionFactor() const { return session->DirectionFactor(); }
    int AutoscanNextIdx() const { return session->AutoscanNextIdx(); }

    // Published handlers of the form. The poll and the scan steps are the
    // session's (TFocuserSession), with their timers.
    void FormCreate(QObject *Sender);
    void FormResize(QObject *Sender);
    void OpenCloseButtonLabelClick(QObject *Sender);
    void OpenWizardTimerTimer(QObject *Sender);
    void HiliteButtonEnter(QObject *Sender);
    void HiliteButtonLeave(QObject *Sender);
    void LightButtonLabelClick(QObject *Sender);
    void MediumButtonLabelClick(QObject *Sender);
    void HeavyButtonLabelClick(QObject *Sender);
    void DefaultButtonLabelClick(QObject *Sender);
    void ReadButtonLabelClick(QObject *Sender);
    void SendButtonLabelClick(QObject *Sender);
    void GotoButtonLabelClick(QObject *Sender);
    void ReferenceButtonLabelClick(QObject *Sender);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void accessibilityActiveChanged(bool active) override;
    void CreateLayout();
    void CreateSettingsHalf();
    void BindButtonLabel(TButtonLabel *label, std::function<void(QObject *)> click);
    QList<QSpinBox *> SettingsSpins() const;
    void ShowSettingsHalfEnabled(bool enabled);
    void CreateWindowButtons();
    void CreateOperatorButtons();
    void CreateViewButtons();
    void UpdateViewButtons();
    void SetViewWidth(int clientWidth);
    void BindSession();
    void ShowPorts(const QStringList &ports, bool keepChoice);
    void PortComboContextMenu(const QPoint &globalPos);
    void AddServerClick();
    void EnableControls();
    void DisableControls();
    void LinkLost();
    void LinkGotCurrentParams(qint32 n1, qint32 n2, qint32 n3, qint32 n4);
    void LinkGotSpeedParams(qint32 n1, qint32 n2, qint32 n3, qint32 n4);
    void StepMove(qint32 multiplier);
    void ShowLock(bool lockedNow);
    void SetPresetValues(const TFocuserSession::TDriveSettings &values);
    TFocuserSession::TDriveSettings SpinValues();
    void MarkPreset(TButtonLabel *clicked);

    // Runs a handler at the boundary where the window system called it: an
    // error that escapes it ends it there and is shown in the application's
    // standard error box; the window keeps the state the handler left.
    template <typename F> void Guarded(F &&handler);
    // A click handler of the window, run through Guarded.
    std::function<void(QObject *)> ClickHandler(void (TMireltoWindow::*handler)(QObject *));
    // A click handler of the operator's controls: like ClickHandler, and it
    // does nothing at all while the window is not connected.
    std::function<void(QObject *)> OperatorHandler(void (TMireltoWindow::*handler)(QObject *));

    void btnPlusClick(QObject *Sender);
    void btnMinusClick(QObject *Sender);
    void btnPlus10Click(QObject *Sender);
    void btnMinus10Click(QObject *Sender);
    void btnLockClick(QObject *Sender);
    void btnStopClick(QObject *Sender);
    void btnReverseClick(QObject *Sender);
    void btnSaveParamsClick(QObject *Sender);
    void btnWizardClick(QObject *Sender);
    void winCloseButtonClick(QObject *Sender);
    void winMinimizeButtonClick(QObject *Sender);
    void winMaximizeButtonClick(QObject *Sender);
    void reduceButtonClick(QObject *Sender);
    void expandButtonClick(QObject *Sender);
    void autoscanButtonClick(QObject *Sender);

    // Components of the form.
    QWidget *LayoutPanel = nullptr;
    TPictureView *BackImage = nullptr;
    QFrame *LogoPanel = nullptr;
    QLabel *LogoImage = nullptr;
    QLabel *TitlebarSpace = nullptr;
    QLabel *Label14 = nullptr;
    QLabel *Label15 = nullptr;
    QFrame *WinButtonsPanel = nullptr;
    QTimer *OpenWizardTimer = nullptr;
    QLabel *Label16 = nullptr;
    QLabel *PositionLabel = nullptr;
    QLabel *TemperatureLabel = nullptr;
    QLabel *SerialNumberLabel = nullptr;
    QLabel *FirmwareVersionLabel = nullptr;
    TPortCombo *PortCombo = nullptr;
    QSpinBox *StepSpin = nullptr;
    // The settings half, made when first needed (CreateSettingsHalf).
    QSpinBox *QuickSpin = nullptr;
    QSpinBox *CurrentAccelSpin = nullptr;
    QSpinBox *CurrentRunSpin = nullptr;
    QSpinBox *CurrentDecelSpin = nullptr;
    QSpinBox *CurrentHoldSpin = nullptr;
    QSpinBox *SpeedAccelSpin = nullptr;
    QSpinBox *SpeedRunSpin = nullptr;
    QSpinBox *SpeedDecelSpin = nullptr;
    QSpinBox *SpeedHoldSpin = nullptr;
    TButtonLabel *OpenCloseButtonLabel = nullptr;
    TButtonLabel *GotoButtonLabel = nullptr;
    TButtonLabel *ReferenceButtonLabel = nullptr;
    TButtonLabel *LightButtonLabel = nullptr;
    TButtonLabel *MediumButtonLabel = nullptr;
    TButtonLabel *HeavyButtonLabel = nullptr;
    TButtonLabel *ReadButtonLabel = nullptr;
    TButtonLabel *SendButtonLabel = nullptr;
    TButtonLabel *DefaultButtonLabel = nullptr;

    // Fields, in the order the window builds its controls (title strip,
    // step buttons, switches, the view switch, the port scan), each
    // followed by the state that goes with it.
    TSimpleBitmapButton *winCloseButton = nullptr;
    TSimpleBitmapButton *winMinimizeButton = nullptr;
    TSimpleBitmapButton *winMaximizeButton = nullptr;
    TSimpleBitmapButton *btnPlus10 = nullptr;
    TSimpleBitmapButton *btnPlus = nullptr;
    TSimpleBitmapButton *btnMinus = nullptr;
    TSimpleBitmapButton *btnMinus10 = nullptr;
    TSimpleBitmapButton *btnLock = nullptr;
    TSimpleBitmapButton *btnReverse = nullptr;
    TSimpleBitmapButton *btnWizard = nullptr;
    TSimpleBitmapButton *btnSaveParams = nullptr;
    TSimpleBitmapButton *btnStop = nullptr;
    bool controlsEnabled = false;
    TSimpleBitmapButton *reduceButton = nullptr;
    TSimpleBitmapButton *expandButton = nullptr;
    TSimpleBitmapButton *autoscanButton = nullptr;

    // The connection: link, port list, scan, polls, lock and direction
    // state, the position as a number and the settings file.
    TFocuserSession *session = nullptr;
};

// The one main window, and its session's device link (or nullptr), which
// follows the session's LinkChanged.
extern TMireltoWindow *MireltoWindow;
extern TSerialInterface *SerialInterface;
