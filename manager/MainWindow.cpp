#include "MainWindow.h"

#include "ButtonLabel.h"
#include "ComPort.h"
#include "FocuserProtocol.h"
#include "FontUtils.h"
#include "MireltoApplication.h"
#include "MireltoControls.h"
#include "PortCombo.h"
#include "PortUtils.h"
#include "SettingsFile.h"
#include "PictureLabel.h"
#include "PictureView.h"
#include "TitleBarDrag.h"
#include "WindowFrame.h"
#include "WizardWin.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QSpinBox>
#include <QTimer>

#include <chrono>
#include <climits>
#include <memory>
#include <cstdint>
#include <exception>

TMireltoWindow *MireltoWindow = nullptr;
TSerialInterface *SerialInterface = nullptr;

namespace {

const QColor SpinEnabledColor(255, 255, 255);
const QColor SpinDisabledColor(51, 51, 51);

const QString LockText = QStringLiteral("Lock focuser            ");
const QString UnlockText = QStringLiteral("Unlock focuser              ");

QSpinBox *MakeSpin(QWidget *parent, const QString &name, int left, int top, int width, int height,
                   int minimum, int maximum, int pixelSize)
{
    // A spin box lays out its text the moment it is made, in the font it
    // inherits. Made in the window, that is the default Tahoma, and where
    // Tahoma is missing finding its stand-in is a whole font search, for text
    // nobody sees. So it is made on its own, given its font, then moved in.
    const QFont font = TWindowFrame::CellFont(pixelSize);
    auto *spin = new QSpinBox;
    spin->setObjectName(name);
    spin->setFont(font);
    spin->setRange(minimum, maximum);
    spin->setSingleStep(1);
    spin->setValue(0);
    spin->setParent(parent);
    spin->setGeometry(left, top, width, height);
    // A typed value outside the limits is brought to the nearest limit when
    // the spin is left or read, never sent as typed.
    spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    return spin;
}

// The spin's background; its up/down buttons take the same ground, and the
// text and arrows a colour that reads on it.
void SetSpinBackground(QSpinBox *spin, const QColor &color)
{
    const QColor ink = color.lightness() > 128 ? QColor(Qt::black) : QColor(Qt::white);
    QPalette pal = spin->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, color);
        pal.setColor(group, QPalette::Button, color);
        const QColor text = group == QPalette::Disabled ? QColor(150, 150, 150) : ink;
        pal.setColor(group, QPalette::Text, text);
        pal.setColor(group, QPalette::ButtonText, text);
        pal.setColor(group, QPalette::WindowText, text);
    }
    spin->setPalette(pal);
}

// The value the user sees, with a half-typed text interpreted first, so
// what is read is always an integer within the spin's limits.
int SpinValue(QSpinBox *spin)
{
    spin->interpretText();
    return spin->value();
}

// Trims spaces and control characters (everything up to and including the
// space) at both ends, as the settings file has always been read.
QString TrimControls(const QString &s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && s.at(b).unicode() <= 0x20)
        ++b;
    while (e > b && s.at(e - 1).unicode() <= 0x20)
        --e;
    return s.mid(b, e - b);
}

// base + delta in 32-bit two's complement, wrapping like the device's own
// 32-bit arithmetic instead of overflowing.
qint32 WrapAdd(qint32 base, qint64 delta)
{
    const std::uint32_t sum = static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(delta);
    if (sum <= static_cast<std::uint32_t>(INT32_MAX))
        return static_cast<qint32>(sum);
    return -static_cast<qint32>(~sum) - 1;
}

} // namespace

template <typename F> void TMireltoWindow::Guarded(F &&handler)
{
    TWindowFrame::RunGuarded(handler, [this](const QString &message) {
        if (controlsEnabled && SerialInterface) {
            // An established connection failed while writing (the focuser
            // was unplugged and the write noticed it first). The port is
            // closed and the link would wait for a reply for ever: drop it
            // as when the loss is reported by the port itself.
            LinkPortError(SerialInterface, message);
        } else {
            ShowApplicationError(message);
        }
    });
}

TMireltoWindow::TMireltoWindow(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    MireltoWindow = this;
    CreateLayout();
    FormCreate(this);

    // Centred on the screen, at the compact width that FormCreate has set.
    TWindowFrame::CentreOnScreen(this);
    PortCombo->setFocus();
}

TMireltoWindow::~TMireltoWindow()
{
    if (MireltoWindow == this)
        MireltoWindow = nullptr;
    // The link outlives the window only until here: it writes into this
    // window's labels and must not do so once they are gone.
    delete SerialInterface;
    SerialInterface = nullptr;
}

// The window's components as laid out: places, captions, fonts, colours.
void TMireltoWindow::CreateLayout()
{
    setObjectName(QStringLiteral("MireltoWindow"));
    setWindowTitle(QStringLiteral("MIRELTO"));
    setAttribute(Qt::WA_QuitOnClose, true);
    setFont(TWindowFrame::DefaultFont());
    QPalette pal = palette();
    pal.setColor(QPalette::Window, TWindowFrame::WindowColor);
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
    resize(1000, 584);

    LayoutPanel = new QWidget(this);
    LayoutPanel->setObjectName(QStringLiteral("LayoutPanel"));
    LayoutPanel->setGeometry(0, 0, 1000, 584);

    BackImage = new TPictureView(LayoutPanel);
    BackImage->setObjectName(QStringLiteral("BackImage"));
    BackImage->setGeometry(0, 0, 1000, 584);
    try {
        BackImage->LoadPicture(QStringLiteral("backImage"));
    } catch (const EImageResourceError &) {
        // The window works without its background picture.
    }

    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label1"), QStringLiteral("Quick settings"), QRect(679, 63, 0, 0), 22, true);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label2"), QStringLiteral("Advanced settings"), QRect(666, 231, 0, 0), 22, true);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label3"), QStringLiteral("Current settings"), QRect(466, 261, 0, 0), 22);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label6"), QStringLiteral("Acceleration"), QRect(467, 285, 0, 0), 22);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label7"), QStringLiteral("Run"), QRect(599, 285, 0, 0), 22);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label9"), QStringLiteral("Deceleration"), QRect(731, 285, 0, 0), 22);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label11"), QStringLiteral("Hold"), QRect(863, 285, 0, 0), 22);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label4"), QStringLiteral("Speed settings"), QRect(466, 359, 0, 0), 22);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label5"), QStringLiteral("Acceleration"), QRect(467, 383, 0, 0), 22);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label8"), QStringLiteral("Run"), QRect(599, 383, 0, 0), 22);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label10"), QStringLiteral("Deceleration"), QRect(731, 383, 0, 0), 22);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label12"), QStringLiteral("Hold"), QRect(863, 383, 0, 0), 22)->hide();
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label16"), QStringLiteral("Version 2.0"), QRect(133, 141, 0, 0), 16);
    TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label13"), QStringLiteral("Position:"), QRect(72, 204, 0, 0), 33);

    TemperatureLabel = TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("TemperatureLabel"),
                                               QStringLiteral("Temperature:"), QRect(295, 141, 132, 16), 16);
    TemperatureLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    SerialNumberLabel = TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("SerialNumberLabel"),
                                                QStringLiteral("Serial Numer:"), QRect(295, 235, 132, 16), 16);
    SerialNumberLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);
    FirmwareVersionLabel = TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("FirmwareVersionLabel"),
                                                   QStringLiteral("Firmware: "), QRect(344, 251, 83, 16), 16);
    FirmwareVersionLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);

    PositionLabel = TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("PositionLabel"), QStringLiteral("0"),
                                            QRect(154, 204, 99, 44), 33, true);
    PositionLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QPalette red = PositionLabel->palette();
    red.setColor(QPalette::WindowText, QColor(211, 29, 61));
    PositionLabel->setPalette(red);

    PortCombo = new TPortCombo(LayoutPanel);
    PortCombo->setObjectName(QStringLiteral("PortCombo"));
    // The list is read anew when the user opens it, so that a focuser
    // plugged in again after the last filling can be chosen. Not while a
    // link holds a port (its own port would drop out of the list) or a scan
    // walks the list by index.
    PortCombo->SetOnBeforePopup([this] {
        if (!controlsEnabled && !SerialInterface && !AutoscanTimer->isActive())
            PortCombo->Refresh();
    });
    PortCombo->setGeometry(291, 303, 114, 28);
    PortCombo->setFont(TWindowFrame::CellFont(20));
    QPalette combo = PortCombo->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        combo.setColor(group, QPalette::Button, QColor(116, 116, 116));
        combo.setColor(group, QPalette::Base, QColor(116, 116, 116));
        combo.setColor(group, QPalette::ButtonText, Qt::white);
        combo.setColor(group, QPalette::Text, Qt::white);
    }
    PortCombo->setPalette(combo);

    OpenCloseButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("OpenCloseButtonPanel"),
                                                QStringLiteral("OpenCloseButtonLabel"), QStringLiteral("Open/Close"),
                                                291, 333, 82, 27);

    StepSpin = MakeSpin(LayoutPanel, QStringLiteral("StepSpin"), 190, 397, 74, 40, 1, 100000, 30);
    SetSpinBackground(StepSpin, SpinDisabledColor); // white text on RGB (51, 51, 51), always enabled
    StepSpin->setValue(20);

    QuickSpin = MakeSpin(LayoutPanel, QStringLiteral("QuickSpin"), 667, 167, 118, 33, INT_MIN, INT_MAX, 23);
    GotoButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("GotoButtonPanel"),
                                           QStringLiteral("GotoButtonLabel"), QStringLiteral("Go To"),
                                           526, 167, 118, 34);
    ReferenceButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("ReferenceButtonPanel"),
                                                QStringLiteral("ReferenceButtonLabel"),
                                                QStringLiteral("Set as reference"), 807, 167, 118, 34);

    CurrentAccelSpin = MakeSpin(LayoutPanel, QStringLiteral("CurrentAccelSpin"), 466, 307, 118, 33, 0, 24, 23);
    CurrentRunSpin = MakeSpin(LayoutPanel, QStringLiteral("CurrentRunSpin"), 598, 307, 118, 33, 0, 24, 23);
    CurrentDecelSpin = MakeSpin(LayoutPanel, QStringLiteral("CurrentDecelSpin"), 730, 307, 118, 33, 0, 24, 23);
    CurrentHoldSpin = MakeSpin(LayoutPanel, QStringLiteral("CurrentHoldSpin"), 862, 307, 118, 33, 0, 10, 23);
    SpeedAccelSpin = MakeSpin(LayoutPanel, QStringLiteral("SpeedAccelSpin"), 466, 405, 118, 33, 0, 138, 23);
    SpeedRunSpin = MakeSpin(LayoutPanel, QStringLiteral("SpeedRunSpin"), 598, 405, 118, 33, 0, 138, 23);
    SpeedDecelSpin = MakeSpin(LayoutPanel, QStringLiteral("SpeedDecelSpin"), 730, 405, 118, 33, 0, 138, 23);
    SpeedHoldSpin = MakeSpin(LayoutPanel, QStringLiteral("SpeedHoldSpin"), 862, 405, 118, 33, 0, 138, 23);
    SpeedHoldSpin->hide();

    LightButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("LightButtonPanel"),
                                            QStringLiteral("LightButtonLabel"), QStringLiteral("Light and Fast"),
                                            525, 102, 118, 34);
    MediumButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("MediumButtonPanel"),
                                             QStringLiteral("MediumButtonLabel"), QStringLiteral("Medium"),
                                             667, 102, 118, 34);
    HeavyButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("HeavyButtonPanel"),
                                            QStringLiteral("HeavyButtonLabel"), QStringLiteral("Heavy and Slow"),
                                            807, 102, 118, 34);
    ReadButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("ReadButtonPanel"),
                                           QStringLiteral("ReadButtonLabel"), QStringLiteral("Read"),
                                           525, 458, 118, 34);
    SendButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("SendButtonPanel"),
                                           QStringLiteral("SendButtonLabel"), QStringLiteral("Send"),
                                           667, 458, 118, 34);
    DefaultButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("DefaultButtonPanel"),
                                              QStringLiteral("DefaultButtonLabel"), QStringLiteral("Default"),
                                              807, 458, 118, 34);

    // The title bar lies over the top of the layout.
    LogoPanel = new QFrame(this);
    LogoPanel->setObjectName(QStringLiteral("LogoPanel"));
    LogoPanel->setFrameShape(QFrame::NoFrame);
    LogoPanel->setAutoFillBackground(true);
    LogoPanel->setGeometry(0, 0, 841, 41);
    auto *logoImage = new TPictureLabel(LogoPanel);
    LogoImage = logoImage;
    LogoImage->setObjectName(QStringLiteral("LogoImage"));
    LogoImage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    LogoImage->setGeometry(0, 0, 841, 41);
    try {
        logoImage->SetPicture(QStringLiteral("logoImage"));
    } catch (const EImageResourceError &) {
        // The title strip works without its emblem.
    }
    TitlebarSpace = new QLabel(LogoPanel);
    TitlebarSpace->setObjectName(QStringLiteral("TitlebarSpace"));
    TitlebarSpace->setGeometry(-3, -1, 812, 41);
    Label14 = TWindowFrame::MakeLabel(LogoPanel, QStringLiteral("Label14"), QStringLiteral("MIRELTO      "), QRect(34, 7, 0, 0), 22, true);
    Label15 = TWindowFrame::MakeLabel(LogoPanel, QStringLiteral("Label15"), QStringLiteral("software 2.1") + QString(37, u' '), QRect(127, 7, 0, 0), 22);
    for (QLabel *strip : {TitlebarSpace, Label14, Label15})
        strip->setCursor(Qt::SizeAllCursor);
    // The strip and both captions drag the window, with any mouse button.
    TTitleBarDrag::Bind(this, {TitlebarSpace, {TitlebarSpace, Label14, Label15}, Qt::AllButtons},
                        &TMireltoWindow::TitlebarSpaceMouseDown,
                        &TMireltoWindow::TitlebarSpaceMouseMove,
                        &TMireltoWindow::TitlebarSpaceMouseUp);
    for (QLabel *caption : {Label14, Label15}) {
        caption->setAutoFillBackground(true);
        QPalette p = caption->palette();
        p.setColor(QPalette::Window, TWindowFrame::WindowColor);
        caption->setPalette(p);
    }

    WinButtonsPanel = new QFrame(this);
    WinButtonsPanel->setObjectName(QStringLiteral("WinButtonsPanel"));
    WinButtonsPanel->setFrameShape(QFrame::NoFrame);
    WinButtonsPanel->setAutoFillBackground(true);
    WinButtonsPanel->setGeometry(815, 0, 185, 41);

    PollTimer = new QTimer(this);
    PollTimer->setObjectName(QStringLiteral("PollTimer"));
    PollTimer->setInterval(400);
    AutoscanTimer = new QTimer(this);
    AutoscanTimer->setObjectName(QStringLiteral("AutoscanTimer"));
    AutoscanTimer->setInterval(250);
    AutoscanTimer->setSingleShot(true);
    OpenWizardTimer = new QTimer(this);
    OpenWizardTimer->setObjectName(QStringLiteral("OpenWizardTimer"));
    OpenWizardTimer->setInterval(100);
    OpenWizardTimer->setSingleShot(true);
    connect(PollTimer, &QTimer::timeout, this, [this] { Guarded([this] { PollTimerTimer(PollTimer); }); });
    connect(AutoscanTimer, &QTimer::timeout, this,
            [this] { Guarded([this] { AutoscanTimerTimer(AutoscanTimer); }); });
    connect(OpenWizardTimer, &QTimer::timeout, this,
            [this] { Guarded([this] { OpenWizardTimerTimer(OpenWizardTimer); }); });
    PollTimer->start();

    // Label buttons: click, and the hover colours.
    const auto bind = [this](TButtonLabel *label, void (TMireltoWindow::*click)(QObject *)) {
        label->SetOnClick(ClickHandler(click));
        label->SetOnMouseEnter([this](QObject *sender) { HiliteButtonEnter(sender); });
        label->SetOnMouseLeave([this](QObject *sender) { HiliteButtonLeave(sender); });
    };
    bind(OpenCloseButtonLabel, &TMireltoWindow::OpenCloseButtonLabelClick);
    bind(GotoButtonLabel, &TMireltoWindow::GotoButtonLabelClick);
    bind(ReferenceButtonLabel, &TMireltoWindow::ReferenceButtonLabelClick);
    bind(LightButtonLabel, &TMireltoWindow::LightButtonLabelClick);
    bind(MediumButtonLabel, &TMireltoWindow::MediumButtonLabelClick);
    bind(HeavyButtonLabel, &TMireltoWindow::HeavyButtonLabelClick);
    bind(ReadButtonLabel, &TMireltoWindow::ReadButtonLabelClick);
    bind(SendButtonLabel, &TMireltoWindow::SendButtonLabelClick);
    bind(DefaultButtonLabel, &TMireltoWindow::DefaultButtonLabelClick);
}

void TMireltoWindow::FormCreate(QObject *)
{
    serialPort = QStringLiteral("AUTO");
    didWizard = QStringLiteral("N");
    CreateWindowButtons();
    CreateOperatorButtons();
    SerialInterface = nullptr;
    FillPortCombo();
    for (QSpinBox *spin : {QuickSpin, CurrentAccelSpin, CurrentRunSpin, CurrentDecelSpin, CurrentHoldSpin,
                           SpeedAccelSpin, SpeedRunSpin, SpeedDecelSpin, SpeedHoldSpin})
        spin->setAlignment(Qt::AlignCenter);
    DisableControls();
    CreateViewButtons();
    UpdateViewButtons();
    directionFactor = 1;
    StepSpin->setValue(20);
    LoadSettings();
}

// ---------------------------------------------------------------- builders

TNotifyEvent TMireltoWindow::ClickHandler(void (TMireltoWindow::*handler)(QObject *))
{
    return [this, handler](QObject *sender) { Guarded([&] { (this->*handler)(sender); }); };
}

void TMireltoWindow::CreateWindowButtons()
{
    moveWindowActive = false;
    const int w = WinButtonsPanel->width();
    TWindowFrame::BuildButtons(this, {
        {&winCloseButton, "winCloseButton", {"winClose", "winCloseHi"},
         ClickHandler(&TMireltoWindow::winCloseButtonClick), QRect(w - 40, 6, 29, 29), {}, WinButtonsPanel},
        {&winMaximizeButton, "winMaximizeButton", {"winMaximize", "winMaximizeHi"},
         ClickHandler(&TMireltoWindow::winMaximizeButtonClick), QRect(w - 69, 6, 29, 29), {}, WinButtonsPanel},
        {&winMinimizeButton, "winMinimizeButton", {"winMinimize", "winMinimizeHi"},
         ClickHandler(&TMireltoWindow::winMinimizeButtonClick), QRect(w - 98, 6, 29, 29), {}, WinButtonsPanel},
    });
}

void TMireltoWindow::CreateOperatorButtons()
{
    TWindowFrame::BuildButtons(this, {
        {&btnPlus10, "btnPlus10", {"btnPlus10", "btnPlus10Hi"}, ClickHandler(&TMireltoWindow::btnPlus10Click),
         QRect(18, 389, 74, 56), {}, LayoutPanel},
        {&btnPlus, "btnPlus", {"btnPlus", "btnPlusHi"}, ClickHandler(&TMireltoWindow::btnPlusClick),
         QRect(104, 389, 74, 56), {}, LayoutPanel},
        {&btnMinus, "btnMinus", {"btnMinus", "btnMinusHi"}, ClickHandler(&TMireltoWindow::btnMinusClick),
         QRect(276, 389, 74, 56), {}, LayoutPanel},
        {&btnMinus10, "btnMinus10", {"btnMinus10", "btnMinus10Hi"}, ClickHandler(&TMireltoWindow::btnMinus10Click),
         QRect(362, 389, 74, 56), {}, LayoutPanel},
        {&btnLock, "btnLock", {"btnLock", "btnLockHi", "btnLockDown", "btnLockDownHi"},
         ClickHandler(&TMireltoWindow::btnLockClick), QRect(75, 267, 169, 39), LockText, LayoutPanel},
    });
    locked = false;
    TWindowFrame::BuildButtons(this, {
        {&btnReverse, "btnReverse", {"btnReverse", "btnReverseHi", "btnReverseDown", "btnReverseDownHi"},
         ClickHandler(&TMireltoWindow::btnReverseClick), QRect(276, 455, 160, 39), {}, LayoutPanel},
        {&btnWizard, "btnWizard", {"btnWizard", "btnWizardHi"}, ClickHandler(&TMireltoWindow::btnWizardClick),
         QRect(276, 500, 160, 39), QStringLiteral("Calibration"), LayoutPanel},
        {&btnSaveParams, "btnSaveParams", {"btnSave", "btnSaveHi"}, ClickHandler(&TMireltoWindow::btnSaveParamsClick),
         QRect(456, 520, 533, 57), {}, LayoutPanel},
        {&btnStop, "btnStop", {"btnStop", "btnStopHi"}, ClickHandler(&TMireltoWindow::btnStopClick),
         QRect(181, 455, 89, 85), QStringLiteral("STOP"), LayoutPanel},
    });
}

void TMireltoWindow::CreateViewButtons()
{
    resize(455, height());
    TWindowFrame::BuildButtons(this, {
        {&reduceButton, "reduceButton", {"reduce", "reduceHi"}, ClickHandler(&TMireltoWindow::reduceButtonClick),
         QRect(426, 58, 34, 75), {}, this},
        {&expandButton, "expandButton", {"expand", "expandHi"}, ClickHandler(&TMireltoWindow::expandButtonClick),
         QRect(426, 58, 34, 75), {}, this},
        {&autoscanButton, "autoscanButton", {"magnifier", "magnifierHi"},
         ClickHandler(&TMireltoWindow::autoscanButtonClick), QRect(381, 341, 20, 20), {}, LayoutPanel},
    });
}

void TMireltoWindow::UpdateViewButtons()
{
    const Qt::WindowStates state = windowState();
    if (state & Qt::WindowMinimized)
        return;
    if (state & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
        reduceButton->hide();
        expandButton->hide();
        return;
    }
    const bool full = width() == 1000;
    reduceButton->setVisible(full);
    expandButton->setVisible(!full);
}

void TMireltoWindow::FillPortCombo()
{
    PortCombo->Fill();
}

// ------------------------------------------------------------ link display

void TMireltoWindow::SetPositionCaption(const QString &text)
{
    PositionLabel->setText(text);
}

void TMireltoWindow::SetTemperatureCaption(const QString &text)
{
    TemperatureLabel->setText(text);
}

void TMireltoWindow::SetFirmwareVersionCaption(const QString &text)
{
    FirmwareVersionLabel->setText(text);
}

void TMireltoWindow::SetSerialNumberCaption(const QString &text)
{
    SerialNumberLabel->setText(text);
}

void TMireltoWindow::EnableOpenWizardTimer()
{
    // Enabling a running timer leaves it running; it does not start anew.
    if (!OpenWizardTimer->isActive())
        OpenWizardTimer->start();
}

// -------------------------------------------------------------- settings

QString TMireltoWindow::SettingsFileName()
{
    return TSettingsFile(QCoreApplication::applicationFilePath()).FileName();
}

void TMireltoWindow::LoadSettings()
{
    // A missing, unreadable or odd file (a FIFO, a device) gives no lines.
    const QStringList lines = TSettingsFile(QCoreApplication::applicationFilePath()).ReadLines();
    for (const QString &line : std::as_const(lines)) {
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        QString key = TrimControls(line.left(eq));
        const QString value = TrimControls(line.mid(eq + 1));
        int index = 0;
        const qsizetype open = key.indexOf(u'[');
        const qsizetype close = key.indexOf(u']');
        if (open >= 0 && close >= 0 && open < close) {
            bool ok = false;
            index = TrimControls(key.mid(open + 1, close - open - 1)).toInt(&ok, 10);
            if (!ok)
                index = -1;
            key = TrimControls(key.left(open));
            if (index < 0)
                continue;
        }
        ApplySetting(key, value, index);
    }
}

void TMireltoWindow::ApplySetting(const QString &key, const QString &value, int)
{
    if (key == QLatin1String("DidWizard"))
        didWizard = value;
}

void TMireltoWindow::SaveSettings()
{
    TSettingsFile(QCoreApplication::applicationFilePath())
        .Write((QStringLiteral("DidWizard=") + didWizard + QStringLiteral("\r\n")).toLocal8Bit());
    // A file that cannot be written is ignored: the setting only decides
    // whether the wizard opens by itself.
}

// ---------------------------------------------------------------- wizard

void TMireltoWindow::OpenWizard(bool onlyFirstTime)
{
    if (onlyFirstTime && didWizard == QLatin1String("Y"))
        return;
    didWizard = QStringLiteral("Y");
    SaveSettings();
    QPointer<TWizardWindow> wizard = new TWizardWindow();
    wizard->SetLinkSource([] { return SerialInterface; });
    WizardWindow = wizard;
    wizard->exec();
    delete wizard.data();
}

void TMireltoWindow::OpenWizardTimerTimer(QObject *)
{
    OpenWizardTimer->stop();
    OpenWizard(true);
}

// ------------------------------------------------------------ connection

void TMireltoWindow::OpenSerialInterface()
{
    // A link whose port failed to open is never used again; it goes here.
    delete SerialInterface;
    SerialInterface = nullptr;

    auto *link = new TSerialInterface(serialPort, this);
    SerialInterface = link;
    link->SetOnGotCurrentParams(
        [this](qint32 n1, qint32 n2, qint32 n3, qint32 n4) { LinkGotCurrentParams(n1, n2, n3, n4); });
    link->SetOnGotSpeedParams(
        [this](qint32 n1, qint32 n2, qint32 n3, qint32 n4) { LinkGotSpeedParams(n1, n2, n3, n4); });
    link->SetOnGotDeviceName([this](const QString &S) { LinkGotDeviceName(S); });
    connect(link, &TSerialInterface::PortError, this,
            [this, link](const QString &message) { LinkPortError(link, message); });
    link->EnqueueCommand(FocuserProtocol::FreeMotor());
}

void TMireltoWindow::FreeSerialInterface()
{
    TSerialInterface *link = SerialInterface;
    SerialInterface = nullptr;
    delete link;
}

void TMireltoWindow::OpenCloseButtonLabelClick(QObject *)
{
    if (controlsEnabled) {
        if (SerialInterface)
            SerialInterface->EnqueueCommand(FocuserProtocol::StoreParameters());
        // Give the focuser 300 ms to take the command while the window keeps
        // handling replies, timers and clicks; whatever link is there when
        // the time is up is closed.
        QElapsedTimer waited;
        waited.start();
        for (qint64 left = 300; left > 0; left = 300 - waited.elapsed()) {
            QEventLoop loop;
            QTimer::singleShot(std::chrono::milliseconds(left), &loop, &QEventLoop::quit);
            loop.exec();
        }
        FreeSerialInterface();
        DisableControls();
        FillPortCombo();
    } else {
        const QString text = PortCombo->currentText();
        if (text.isEmpty())
            return;
        serialPort = TPortCombo::WithoutComPrefix(text);
        OpenSerialInterface();
        EnableControls();
        ReadButtonLabelClick(nullptr);
        SerialInterface->EnqueueCommand(FocuserProtocol::QueryFirmware());
        SerialInterface->EnqueueCommand(FocuserProtocol::QuerySerialNumber());
    }
}

void TMireltoWindow::EnableControls()
{
    controlsEnabled = true;
    for (QSpinBox *spin : {QuickSpin, CurrentAccelSpin, CurrentRunSpin, CurrentDecelSpin, CurrentHoldSpin,
                           SpeedAccelSpin, SpeedRunSpin, SpeedDecelSpin, SpeedHoldSpin}) {
        spin->setEnabled(true);
        SetSpinBackground(spin, SpinEnabledColor);
    }
    for (TButtonLabel *label : {LightButtonLabel, MediumButtonLabel, HeavyButtonLabel, GotoButtonLabel,
                                ReferenceButtonLabel, ReadButtonLabel, SendButtonLabel, DefaultButtonLabel})
        label->setCursor(Qt::PointingHandCursor);
    for (TSimpleBitmapButton *button : {btnPlus, btnMinus, btnPlus10, btnMinus10, btnLock, btnReverse, btnWizard,
                                        btnSaveParams, btnStop})
        button->setEnabled(true);
    update();
}

void TMireltoWindow::DisableControls()
{
    controlsEnabled = false;
    for (QSpinBox *spin : {QuickSpin, CurrentAccelSpin, CurrentRunSpin, CurrentDecelSpin, CurrentHoldSpin,
                           SpeedAccelSpin, SpeedRunSpin, SpeedDecelSpin, SpeedHoldSpin}) {
        spin->setEnabled(false);
        SetSpinBackground(spin, SpinDisabledColor);
    }
    for (TButtonLabel *label : {LightButtonLabel, MediumButtonLabel, HeavyButtonLabel, GotoButtonLabel,
                                ReferenceButtonLabel, ReadButtonLabel, SendButtonLabel, DefaultButtonLabel})
        label->setCursor(Qt::ArrowCursor);
    for (TButtonLabel *label : {LightButtonLabel, HeavyButtonLabel, MediumButtonLabel})
        HiliteButtonLeave(label);
    for (TSimpleBitmapButton *button : {btnPlus, btnMinus, btnPlus10, btnMinus10, btnLock, btnReverse, btnWizard,
                                        btnSaveParams, btnStop})
        button->setEnabled(false);
}

void TMireltoWindow::PollTimerTimer(QObject *)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    // A focuser that answers slower than the polls come (or not at all)
    // must not make the queue grow without end: while the last pair still
    // waits unsent, no new pair is queued.
    if (SerialInterface->IsQueued(FocuserProtocol::QueryPosition()) || SerialInterface->IsQueued(FocuserProtocol::QueryTemperature()))
        return;
    SerialInterface->EnqueueCommand(FocuserProtocol::QueryPosition());
    SerialInterface->EnqueueCommand(FocuserProtocol::QueryTemperature());
}

void TMireltoWindow::autoscanButtonClick(QObject *)
{
    if (controlsEnabled) {
        FreeSerialInterface();
        DisableControls();
        FillPortCombo();
    } else {
        // The scan walks the list as it is now: a focuser plugged in again
        // since the last filling is found too.
        FillPortCombo();
        autoscanSuccess = false;
        autoscanNextIdx = 0;
        AutoscanNextPort();
    }
}

void TMireltoWindow::AutoscanNextPort()
{
    if (autoscanNextIdx >= PortCombo->count())
        return;
    PortCombo->setCurrentIndex(autoscanNextIdx);
    OpenCloseButtonLabelClick(nullptr);
    if (SerialInterface)
        SerialInterface->EnqueueUrgentCommand(FocuserProtocol::QueryDeviceName());
    if (!AutoscanTimer->isActive())
        AutoscanTimer->start();
}

void TMireltoWindow::AutoscanTimerTimer(QObject *)
{
    AutoscanTimer->stop();
    if (autoscanSuccess)
        return;
    if (controlsEnabled) {
        FreeSerialInterface();
        DisableControls();
    }
    ++autoscanNextIdx;
    AutoscanNextPort();
}

void TMireltoWindow::LinkGotDeviceName(const QString &S)
{
    if (S != QLatin1String("MIRELTO"))
        return;
    autoscanSuccess = true;
    didWizard = QStringLiteral("N");
    if (SerialInterface)
        SerialInterface->EnqueueUrgentCommand(FocuserProtocol::QueryCalibrated());
}

void TMireltoWindow::LinkPortError(TSerialInterface *link, const QString &message)
{
    // The focuser went away (or its port failed) while connected. The window
    // goes back to the disconnected state at once, so no poll touches the
    // dead port again; the link is freed from the event loop, not inside its
    // own signal, and the error is shown once.
    disconnect(link, nullptr, this, nullptr);
    if (SerialInterface == link) {
        SerialInterface = nullptr;
        DisableControls();
        // The controls must look dead at once: disabling alone does not
        // repaint the bitmap buttons, and nothing else may do so while the
        // error box is up.
        update();
    }
    // Owned by the window until then, so it goes with the window at the
    // latest.
    link->setParent(this);
    QPointer<TSerialInterface> dying(link);
    QTimer::singleShot(0, this, [this, dying, message] {
        delete dying.data();
        FillPortCombo();
        ShowApplicationError(message);
    });
}

// ------------------------------------------------------------- motion

void TMireltoWindow::StepMove(qint32 multiplier)
{
    bool ok = false;
    qint32 base = PositionLabel->text().toInt(&ok, 10);
    if (!ok)
        base = 0;
    const qint64 step = SpinValue(StepSpin);
    const qint32 target = WrapAdd(base, step * directionFactor * multiplier);
    SerialInterface->EnqueueCommand(FocuserProtocol::GoTo(target));
}

void TMireltoWindow::btnPlusClick(QObject *)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    StepMove(1);
}

void TMireltoWindow::btnMinusClick(QObject *)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    StepMove(-1);
}

void TMireltoWindow::btnPlus10Click(QObject *)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    StepMove(10);
}

void TMireltoWindow::btnMinus10Click(QObject *)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    StepMove(-10);
}

void TMireltoWindow::btnLockClick(QObject *)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    if (locked) {
        locked = false;
        btnLock->SetImageBase(0);
        btnLock->SetText(LockText);
        btnLock->repaint();
        SerialInterface->EnqueueCommand(FocuserProtocol::FreeMotor());
    } else {
        locked = true;
        btnLock->SetImageBase(2);
        btnLock->SetText(UnlockText);
        btnLock->repaint();
        SerialInterface->EnqueueCommand(FocuserProtocol::LockMotor());
    }
}

void TMireltoWindow::btnStopClick(QObject *Sender)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    // STOP re-sends the command of the lock state the focuser is in.
    locked = !locked;
    btnLockClick(Sender);
}

void TMireltoWindow::btnReverseClick(QObject *)
{
    if (!controlsEnabled)
        return;
    directionFactor = -directionFactor;
    btnReverse->SetImageBase(directionFactor < 0 ? 2 : 0);
}

void TMireltoWindow::btnSaveParamsClick(QObject *)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    SerialInterface->EnqueueCommand(FocuserProtocol::StoreParameters());
}

void TMireltoWindow::btnWizardClick(QObject *)
{
    OpenWizard(false);
}

void TMireltoWindow::GotoButtonLabelClick(QObject *)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    SerialInterface->EnqueueCommand(FocuserProtocol::GoTo(SpinValue(QuickSpin)));
}

void TMireltoWindow::ReferenceButtonLabelClick(QObject *)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    SerialInterface->EnqueueCommand(FocuserProtocol::SetReference(SpinValue(QuickSpin)));
}

// ------------------------------------------------------ drive settings

void TMireltoWindow::ReadButtonLabelClick(QObject *)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    SerialInterface->EnqueueCommand(FocuserProtocol::GetCurrents());
    SerialInterface->EnqueueCommand(FocuserProtocol::GetSpeeds());
}

void TMireltoWindow::SendButtonLabelClick(QObject *)
{
    if (!controlsEnabled || !SerialInterface)
        return;
    SerialInterface->EnqueueCommand(FocuserProtocol::SetCurrents(
        SpinValue(CurrentHoldSpin), SpinValue(CurrentRunSpin), SpinValue(CurrentAccelSpin), SpinValue(CurrentDecelSpin)));
    SerialInterface->EnqueueCommand(
        FocuserProtocol::SetSpeeds(SpinValue(SpeedAccelSpin), SpinValue(SpeedRunSpin), SpinValue(SpeedDecelSpin)));
    SerialInterface->EnqueueCommand(FocuserProtocol::GetCurrents());
    SerialInterface->EnqueueCommand(FocuserProtocol::GetSpeeds());
}

void TMireltoWindow::SetPresetValues(int currentAccel, int currentDecel, int currentHold, int currentRun,
                                     int speedAccel, int speedDecel, int speedRun)
{
    CurrentAccelSpin->setValue(currentAccel);
    CurrentDecelSpin->setValue(currentDecel);
    CurrentHoldSpin->setValue(currentHold);
    CurrentRunSpin->setValue(currentRun);
    SpeedAccelSpin->setValue(speedAccel);
    SpeedDecelSpin->setValue(speedDecel);
    SpeedRunSpin->setValue(speedRun);
}

void TMireltoWindow::MarkPreset(TButtonLabel *clicked)
{
    const std::initializer_list<TButtonLabel *> presets = {LightButtonLabel, MediumButtonLabel, HeavyButtonLabel};
    for (TButtonLabel *label : presets)
        label->Tag = label == clicked ? 1 : 0;
    for (TButtonLabel *label : presets)
        if (label != clicked)
            HiliteButtonLeave(label);
    HiliteButtonEnter(clicked);
}

void TMireltoWindow::LightButtonLabelClick(QObject *)
{
    if (!controlsEnabled)
        return;
    MarkPreset(LightButtonLabel);
    SetPresetValues(10, 10, 10, 10, 138, 138, 65);
}

void TMireltoWindow::MediumButtonLabelClick(QObject *)
{
    if (!controlsEnabled)
        return;
    MarkPreset(MediumButtonLabel);
    SetPresetValues(15, 15, 15, 15, 70, 70, 40);
}

void TMireltoWindow::HeavyButtonLabelClick(QObject *)
{
    if (!controlsEnabled)
        return;
    MarkPreset(HeavyButtonLabel);
    SetPresetValues(20, 20, 20, 20, 50, 50, 25);
}

void TMireltoWindow::DefaultButtonLabelClick(QObject *)
{
    if (!controlsEnabled)
        return;
    SetPresetValues(10, 10, 10, 10, 138, 138, 65);
    SendButtonLabelClick(nullptr);
}

void TMireltoWindow::LinkGotCurrentParams(qint32 n1, qint32 n2, qint32 n3, qint32 n4)
{
    CurrentHoldSpin->setValue(n1);
    CurrentRunSpin->setValue(n2);
    CurrentAccelSpin->setValue(n3);
    CurrentDecelSpin->setValue(n4);
}

void TMireltoWindow::LinkGotSpeedParams(qint32 n1, qint32 n2, qint32 n3, qint32)
{
    SpeedAccelSpin->setValue(n1);
    SpeedRunSpin->setValue(n2);
    SpeedDecelSpin->setValue(n3);
}

// ----------------------------------------------------------------- frame

void TMireltoWindow::TitlebarSpaceMouseDown(QObject *, Qt::MouseButton, Qt::KeyboardModifiers, int X, int Y)
{
    moveWindowActive = true;
    moveWindowClickX = X;
    moveWindowClickY = Y;
}

void TMireltoWindow::TitlebarSpaceMouseMove(QObject *, Qt::KeyboardModifiers, int X, int Y)
{
    if (!moveWindowActive)
        return;
    TTitleBarDrag::MoveWindowBy(this, X - moveWindowClickX, Y - moveWindowClickY);
}

void TMireltoWindow::TitlebarSpaceMouseUp(QObject *, Qt::MouseButton, Qt::KeyboardModifiers, int, int)
{
    moveWindowActive = false;
}

void TMireltoWindow::winCloseButtonClick(QObject *)
{
    close();
}

void TMireltoWindow::winMinimizeButtonClick(QObject *)
{
    showMinimized();
}

void TMireltoWindow::winMaximizeButtonClick(QObject *)
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

void TMireltoWindow::SetViewWidth(int clientWidth)
{
    // A maximised window stays maximised: it keeps filling the screen, and
    // the tab rule then hides both tabs.
    if (!(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
        resize(clientWidth, height());
        if (QScreen *screen = QGuiApplication::primaryScreen())
            move((screen->geometry().width() - width()) / 2, y());
    }
    UpdateViewButtons();
}

void TMireltoWindow::reduceButtonClick(QObject *)
{
    SetViewWidth(455);
}

void TMireltoWindow::expandButtonClick(QObject *)
{
    SetViewWidth(1000);
}

void TMireltoWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The title strip is anchored left, top and right, the window buttons
    // top and right.
    LogoPanel->setGeometry(0, 0, width() - 159, 41);
    WinButtonsPanel->setGeometry(width() - 185, 0, 185, 41);
    FormResize(this);
}

void TMireltoWindow::FormResize(QObject *)
{
    const int cw = width();
    const int ch = height();
    const int left = cw > 1000 ? (cw - 1000) / 2 : 0;
    const int top = (ch - 584) / 2;
    LayoutPanel->move(left, top);
}

void TMireltoWindow::HiliteButtonEnter(QObject *Sender)
{
    auto *label = dynamic_cast<TButtonLabel *>(Sender);
    if (!label)
        return;
    if (!controlsEnabled && label != OpenCloseButtonLabel)
        return;
    label->SetColor(label->Tag != 0 ? QColor(112, 112, 112) : QColor(48, 48, 48));
}

void TMireltoWindow::HiliteButtonLeave(QObject *Sender)
{
    auto *label = dynamic_cast<TButtonLabel *>(Sender);
    if (!label)
        return;
    label->SetColor(label->Tag != 0 ? QColor(87, 87, 87) : QColor(35, 35, 35));
}
