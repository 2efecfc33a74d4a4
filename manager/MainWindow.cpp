#include "MainWindow.h"

#include "AccessibleControls.h"
#include "ButtonLabel.h"
#include "MireltoApplication.h"
#include "MireltoControls.h"
#include "PortCombo.h"
#include "PictureView.h"
#include "WindowFrame.h"
#include "WizardWin.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QFrame>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSpinBox>
#include <QTimer>

#include <climits>
#include <memory>

// Set by the constructor and cleared by the destructor, so it is null outside the window's life.
TMireltoWindow *MireltoWindow = nullptr;
// A mirror of the session's link, not an owner: LinkChanged rewrites it, and it is null while
// there is no link. Code that keeps a copy may hold a link the session has since replaced.
TSerialInterface *SerialInterface = nullptr;

namespace {

// The two grounds also settle the ink in SetSpinBackground: white has lightness 255 and gets black
// text, RGB (51, 51, 51) has lightness 51 and gets white.
const QColor SpinEnabledColor(255, 255, 255);
const QColor SpinDisabledColor(51, 51, 51);

// Each caption names what a click will do, not the present state: LockText stands while the motor
// is free, UnlockText while it is locked.
const QString LockText = QStringLiteral("Lock focuser            ");
const QString UnlockText = QStringLiteral("Unlock focuser              ");

// Makes a spin box with its range, font and place. The value 0 is set after the range and is
// clamped by it, so a spin that starts at 1, such as StepSpin, begins at 1.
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
    // setParent moves the widget to (0, 0) of its new parent and leaves it hidden, so the geometry
    // has to follow it. The spin then appears together with the parent; one made in a parent
    // already on screen would need its own show().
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
    // 128 is the middle of the lightness range 0 to 255; a ground exactly at 128 still gets white
    // ink.
    const QColor ink = color.lightness() > 128 ? QColor(Qt::black) : QColor(Qt::white);
    QPalette pal = spin->palette();
    // The palette is filled for each group because a disabled or inactive spin draws from its own
    // group. Disabled text is a fixed grey of 150, whatever the ground, so a disabled spin can be
    // told from StepSpin, which keeps the same dark ground but stays enabled with white text.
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

} // namespace

// Wraps the handlers that ClickHandler and OperatorHandler build, and the wizard timer's. The
// handlers capture by reference in places, so the call has to be finished when this returns.
template <typename F> void TMireltoWindow::Guarded(F &&handler)
{
    // The session catches its port's failures itself (Error, Lost); what
    // else escapes a handler goes to the standard error box.
    TWindowFrame::RunGuarded(handler);
}

TMireltoWindow::TMireltoWindow(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    MireltoWindow = this;
    session = new TFocuserSession({}, this);
    BindSession();
    CreateLayout();
    FormCreate(this);

    // Centred on the screen, at the compact width that FormCreate has set.
    TWindowFrame::CentreOnScreen(this);
    PortCombo->setFocus();

    // A screen reader finds the settings half in the compact view too.
    if (TAccessibleControls::ReaderListening())
        CreateSettingsHalf();
    else
        QAccessible::installActivationObserver(this);
}

void TMireltoWindow::accessibilityActiveChanged(bool active)
{
    if (active)
        CreateSettingsHalf();
}

TMireltoWindow::~TMireltoWindow()
{
    QAccessible::removeActivationObserver(this);
    if (MireltoWindow == this)
        MireltoWindow = nullptr;
    // The session and its link go before the labels they report to.
    disconnect(session, nullptr, this, nullptr);
    delete session;
    SerialInterface = nullptr;
}

// What the session tells, shown. SerialInterface follows the session's link.
void TMireltoWindow::BindSession()
{
    // The connections in this method name the window as their context, even where the lambda does
    // not use it: that is what lets the one disconnect in the destructor remove the lambdas along
    // with the member functions.
    connect(session, &TFocuserSession::LinkChanged, this, [](TSerialInterface *link) { SerialInterface = link; });
    connect(session, &TFocuserSession::PortsListed, this, &TMireltoWindow::ShowPorts);
    // The index counts in the list last told by PortsListed, so the combo must hold the same items
    // in the same order for a scan to show the port it is trying.
    connect(session, &TFocuserSession::PortChosen, this, [this](int index) { PortCombo->setCurrentIndex(index); });
    connect(session, &TFocuserSession::Connected, this, &TMireltoWindow::EnableControls);
    connect(session, &TFocuserSession::Disconnected, this, &TMireltoWindow::DisableControls);
    // LinkLost takes no message. The text arrives a second time with Error, from the event loop,
    // when the controls have already been switched off; showing it here as well would give two
    // boxes.
    connect(session, &TFocuserSession::Lost, this, &TMireltoWindow::LinkLost);
    connect(session, &TFocuserSession::Error, this, [](const QString &message) { ShowApplicationError(message); });
    // The label shows the reply as it came, while the session keeps the number for the step moves.
    // A reply that is not a decimal integer is therefore shown as it is, but counts as 0 for a
    // step.
    connect(session, &TFocuserSession::PositionReceived, this,
            [this](qint32, const QString &text) { PositionLabel->setText(text); });
    connect(session, &TFocuserSession::TemperatureReceived, this, [this](const QString &reading) {
        TemperatureLabel->setText(QStringLiteral("Temperature: ") + reading + QStringLiteral(" \u00B0C"));
    });
    connect(session, &TFocuserSession::NoTemperatureSensor, this,
            [this] { TemperatureLabel->setText(QStringLiteral("Temperature: N/A")); });
    connect(session, &TFocuserSession::FirmwareReceived, this,
            [this](const QString &version) { FirmwareVersionLabel->setText(QStringLiteral("Firmware: ") + version); });
    connect(session, &TFocuserSession::SerialNumberReceived, this, [this](const QString &digits) {
        SerialNumberLabel->setText(QStringLiteral("Serial Number: ") + digits);
    });
    connect(session, &TFocuserSession::CurrentsReceived, this,
            [this](qint32 hold, qint32 run, qint32 accel, qint32 decel) { LinkGotCurrentParams(hold, run, accel, decel); });
    // Speeds come as three values; the 0 fills the fourth parameter, which LinkGotSpeedParams
    // ignores.
    connect(session, &TFocuserSession::SpeedsReceived, this,
            [this](qint32 accel, qint32 run, qint32 decel) { LinkGotSpeedParams(accel, run, decel, 0); });
    // The wizard is not opened from inside the signal. It runs a modal event loop, which would
    // hold up the session in the middle of its emit; the timer lets the session finish first and
    // opens the wizard about 100 ms later.
    connect(session, &TFocuserSession::CalibrationNeeded, this, [this] {
        // Enabling a running timer leaves it running; it does not start anew.
        if (!OpenWizardTimer->isActive())
            OpenWizardTimer->start();
    });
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

    // The settings half (CreateSettingsHalf) goes in front of this label in
    // the layout's order of controls.
    Label16 = TWindowFrame::MakeLabel(LayoutPanel, QStringLiteral("Label16"), QStringLiteral("Version 2.0"),
                                      QRect(133, 141, 0, 0), 16);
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
    PortCombo->setAccessibleName(QStringLiteral("Serial port"));
    // The list is read anew when the user opens it, so that a focuser
    // plugged in again after the last filling can be chosen (the session
    // leaves it alone while a link holds a port or a scan walks the list).
    PortCombo->SetOnBeforePopup([this] { session->RefreshPorts(); });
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
    // Alpaca servers that discovery cannot reach are added by address from
    // the list's context menu (right click, or the menu key), which keeps the
    // list itself to ports and focusers.
    PortCombo->setContextMenuPolicy(Qt::CustomContextMenu);
    PortCombo->setToolTip(QStringLiteral("The focuser's port, or a focuser behind an Alpaca server "
                                         "(right click: add a server by address)"));
    connect(PortCombo, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { PortComboContextMenu(PortCombo->mapToGlobal(at)); });

    OpenCloseButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("OpenCloseButtonPanel"),
                                                QStringLiteral("OpenCloseButtonLabel"), QStringLiteral("Open/Close"),
                                                291, 333, 82, 27);

    StepSpin = MakeSpin(LayoutPanel, QStringLiteral("StepSpin"), 190, 397, 74, 40, 1, 100000, 30);
    StepSpin->setAccessibleName(QStringLiteral("Step size"));
    SetSpinBackground(StepSpin, SpinDisabledColor); // white text on RGB (51, 51, 51), always enabled
    StepSpin->setValue(20);

    // The title bar lies over the top of the layout. The strip and both
    // captions drag the window, with any mouse button.
    const TWindowFrame::TTitleStrip strip = TWindowFrame::BuildTitleStrip(this, {
        "LogoPanel", QRect(0, 0, 841, 41), "LogoImage", "logoImage", QRect(0, 0, 841, 41),
        {{"Label14", QStringLiteral("MIRELTO      "), QRect(34, 7, 0, 0), 22, true},
         {"Label15", QStringLiteral("software 2.1") + QString(37, u' '), QRect(127, 7, 0, 0), 22, false}},
        "TitlebarSpace", QRect(-3, -1, 812, 41), /*spaceInFront*/ false, /*opaqueCaptions*/ true,
        /*moveCursor*/ true});
    LogoPanel = strip.panel;
    LogoImage = strip.emblem;
    TitlebarSpace = strip.space;
    Label14 = strip.captions.at(0);
    Label15 = strip.captions.at(1);

    WinButtonsPanel = new QFrame(this);
    WinButtonsPanel->setObjectName(QStringLiteral("WinButtonsPanel"));
    WinButtonsPanel->setFrameShape(QFrame::NoFrame);
    WinButtonsPanel->setAutoFillBackground(true);
    WinButtonsPanel->setGeometry(815, 0, 185, 41);

    OpenWizardTimer = new QTimer(this);
    OpenWizardTimer->setObjectName(QStringLiteral("OpenWizardTimer"));
    OpenWizardTimer->setInterval(100);
    OpenWizardTimer->setSingleShot(true);
    connect(OpenWizardTimer, &QTimer::timeout, this,
            [this] { Guarded([this] { OpenWizardTimerTimer(OpenWizardTimer); }); });

    BindButtonLabel(OpenCloseButtonLabel, ClickHandler(&TMireltoWindow::OpenCloseButtonLabelClick));
}

// A label button's click, and its hover colours.
void TMireltoWindow::BindButtonLabel(TButtonLabel *label, TNotifyEvent click)
{
    label->SetOnClick(std::move(click));
    label->SetOnMouseEnter([this](QObject *sender) { HiliteButtonEnter(sender); });
    label->SetOnMouseLeave([this](QObject *sender) { HiliteButtonLeave(sender); });
}

// The settings half of the layout: its captions, the preset row, the Go To
// row with its spin and the drive spins with Read, Send and Default. The
// window opens in the compact view, where none of it shows, so it is made
// when it is first needed: when the window grows past the compact view
// (the full-view tab, maximising), when a focuser connects (whose drive
// settings are read at once into the spins) or when a screen reader listens
// (it reads the whole window, shown or not). Until then the start pays for
// neither these controls nor their fonts and text. Made, it is what the
// window would have been had it been made with the rest: the same places,
// the same order of controls (which screen readers and the stacking follow)
// and of keyboard focus, and the state of the connection.
void TMireltoWindow::CreateSettingsHalf()
{
    if (QuickSpin)
        return;
    QList<QWidget *> made;
    const auto label = [&](const char *name, const QString &caption, int left, int top, bool bold) {
        QLabel *l = TWindowFrame::MakeLabel(LayoutPanel, QLatin1String(name), caption, QRect(left, top, 0, 0), 22, bold);
        made << l;
        return l;
    };
    label("Label1", QStringLiteral("Quick settings"), 679, 63, true);
    label("Label2", QStringLiteral("Advanced settings"), 666, 231, true);
    label("Label3", QStringLiteral("Current settings"), 466, 261, false);
    label("Label6", QStringLiteral("Acceleration"), 467, 285, false);
    label("Label7", QStringLiteral("Run"), 599, 285, false);
    label("Label9", QStringLiteral("Deceleration"), 731, 285, false);
    label("Label11", QStringLiteral("Hold"), 863, 285, false);
    label("Label4", QStringLiteral("Speed settings"), 466, 359, false);
    label("Label5", QStringLiteral("Acceleration"), 467, 383, false);
    label("Label8", QStringLiteral("Run"), 599, 383, false);
    label("Label10", QStringLiteral("Deceleration"), 731, 383, false);
    QLabel *label12 = label("Label12", QStringLiteral("Hold"), 863, 383, false);
    for (QWidget *w : std::as_const(made))
        w->stackUnder(Label16);

    QuickSpin = MakeSpin(LayoutPanel, QStringLiteral("QuickSpin"), 667, 167, 118, 33, INT_MIN, INT_MAX, 23);
    QuickSpin->setAccessibleName(QStringLiteral("Target position"));
    GotoButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("GotoButtonPanel"),
                                           QStringLiteral("GotoButtonLabel"), QStringLiteral("Go To"),
                                           526, 167, 118, 34);
    ReferenceButtonLabel = TButtonLabel::Create(LayoutPanel, QStringLiteral("ReferenceButtonPanel"),
                                                QStringLiteral("ReferenceButtonLabel"),
                                                QStringLiteral("Set as reference"), 807, 167, 118, 34);

    // The limits are what the focuser takes.
    const FocuserProtocol::TCurrents &currentMax = FocuserProtocol::CurrentLimits;
    const int speedMax = FocuserProtocol::SpeedLimit;
    CurrentAccelSpin = MakeSpin(LayoutPanel, QStringLiteral("CurrentAccelSpin"), 466, 307, 118, 33, 0, currentMax.accel, 23);
    CurrentRunSpin = MakeSpin(LayoutPanel, QStringLiteral("CurrentRunSpin"), 598, 307, 118, 33, 0, currentMax.run, 23);
    CurrentDecelSpin = MakeSpin(LayoutPanel, QStringLiteral("CurrentDecelSpin"), 730, 307, 118, 33, 0, currentMax.decel, 23);
    CurrentHoldSpin = MakeSpin(LayoutPanel, QStringLiteral("CurrentHoldSpin"), 862, 307, 118, 33, 0, currentMax.hold, 23);
    SpeedAccelSpin = MakeSpin(LayoutPanel, QStringLiteral("SpeedAccelSpin"), 466, 405, 118, 33, 0, speedMax, 23);
    SpeedRunSpin = MakeSpin(LayoutPanel, QStringLiteral("SpeedRunSpin"), 598, 405, 118, 33, 0, speedMax, 23);
    SpeedDecelSpin = MakeSpin(LayoutPanel, QStringLiteral("SpeedDecelSpin"), 730, 405, 118, 33, 0, speedMax, 23);
    SpeedHoldSpin = MakeSpin(LayoutPanel, QStringLiteral("SpeedHoldSpin"), 862, 405, 118, 33, 0, speedMax, 23);
    CurrentAccelSpin->setAccessibleName(QStringLiteral("Acceleration current"));
    CurrentRunSpin->setAccessibleName(QStringLiteral("Run current"));
    CurrentDecelSpin->setAccessibleName(QStringLiteral("Deceleration current"));
    CurrentHoldSpin->setAccessibleName(QStringLiteral("Hold current"));
    SpeedAccelSpin->setAccessibleName(QStringLiteral("Acceleration speed"));
    SpeedRunSpin->setAccessibleName(QStringLiteral("Run speed"));
    SpeedDecelSpin->setAccessibleName(QStringLiteral("Deceleration speed"));
    SpeedHoldSpin->setAccessibleName(QStringLiteral("Hold speed"));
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

    for (QWidget *w : {static_cast<QWidget *>(QuickSpin), GotoButtonLabel->parentWidget(),
                       ReferenceButtonLabel->parentWidget(), static_cast<QWidget *>(CurrentAccelSpin),
                       static_cast<QWidget *>(CurrentRunSpin), static_cast<QWidget *>(CurrentDecelSpin),
                       static_cast<QWidget *>(CurrentHoldSpin), static_cast<QWidget *>(SpeedAccelSpin),
                       static_cast<QWidget *>(SpeedRunSpin), static_cast<QWidget *>(SpeedDecelSpin),
                       static_cast<QWidget *>(SpeedHoldSpin), LightButtonLabel->parentWidget(),
                       MediumButtonLabel->parentWidget(), HeavyButtonLabel->parentWidget(),
                       ReadButtonLabel->parentWidget(), SendButtonLabel->parentWidget(),
                       DefaultButtonLabel->parentWidget()}) {
        w->stackUnder(btnPlus10);
        made << w;
    }
    for (QSpinBox *spin : SettingsSpins())
        spin->setAlignment(Qt::AlignCenter);
    BindButtonLabel(GotoButtonLabel, OperatorHandler(&TMireltoWindow::GotoButtonLabelClick));
    BindButtonLabel(ReferenceButtonLabel, OperatorHandler(&TMireltoWindow::ReferenceButtonLabelClick));
    BindButtonLabel(LightButtonLabel, OperatorHandler(&TMireltoWindow::LightButtonLabelClick));
    BindButtonLabel(MediumButtonLabel, OperatorHandler(&TMireltoWindow::MediumButtonLabelClick));
    BindButtonLabel(HeavyButtonLabel, OperatorHandler(&TMireltoWindow::HeavyButtonLabelClick));
    BindButtonLabel(ReadButtonLabel, OperatorHandler(&TMireltoWindow::ReadButtonLabelClick));
    BindButtonLabel(SendButtonLabel, OperatorHandler(&TMireltoWindow::SendButtonLabelClick));
    BindButtonLabel(DefaultButtonLabel, OperatorHandler(&TMireltoWindow::DefaultButtonLabelClick));
    ShowSettingsHalfEnabled(controlsEnabled);
    // Made into a layout that may be on screen already: shown once complete.
    for (QWidget *w : std::as_const(made))
        if (w != label12 && w != SpeedHoldSpin)
            w->show();
    label12->hide();
}

void TMireltoWindow::FormCreate(QObject *)
{
    CreateWindowButtons();
    CreateOperatorButtons();
    session->FillPorts();
    DisableControls();
    CreateViewButtons();
    UpdateViewButtons();
    StepSpin->setValue(20);
    session->LoadSettings();
}

// ---------------------------------------------------------------- builders

TNotifyEvent TMireltoWindow::ClickHandler(void (TMireltoWindow::*handler)(QObject *))
{
    // The outer lambda copies the member pointer and lives as long as the button that holds it.
    // The inner one captures by reference and must not be kept beyond the call.
    return [this, handler](QObject *sender) { Guarded([&] { (this->*handler)(sender); }); };
}

TNotifyEvent TMireltoWindow::OperatorHandler(void (TMireltoWindow::*handler)(QObject *))
{
    // The flag is read at each click, not when the handler is built. For the label buttons this
    // test is what stops a click: DisableControls changes their cursor but does not disable them
    // as widgets.
    return [this, handler](QObject *sender) {
        // Every operator control is inert while no focuser is connected.
        if (!controlsEnabled)
            return;
        Guarded([&] { (this->*handler)(sender); });
    };
}

void TMireltoWindow::CreateWindowButtons()
{
    // The places are counted from the right edge: with the panel 185 wide the buttons start at
    // 145, 116 and 87. Each is 29 wide, so they touch one another, and 185 - 174 leaves 11 pixels
    // at the right.
    const int w = WinButtonsPanel->width();
    // BuildButtons gets the address of each member and fills it in, so the members can be used
    // only after the call.
    TWindowFrame::BuildButtons(this, {
        {&winCloseButton, "winCloseButton", {"winClose", "winCloseHi"},
         ClickHandler(&TMireltoWindow::winCloseButtonClick), QRect(w - 40, 6, 29, 29), {}, WinButtonsPanel},
        {&winMaximizeButton, "winMaximizeButton", {"winMaximize", "winMaximizeHi"},
         ClickHandler(&TMireltoWindow::winMaximizeButtonClick), QRect(w - 69, 6, 29, 29), {}, WinButtonsPanel},
        {&winMinimizeButton, "winMinimizeButton", {"winMinimize", "winMinimizeHi"},
         ClickHandler(&TMireltoWindow::winMinimizeButtonClick), QRect(w - 98, 6, 29, 29), {}, WinButtonsPanel},
    });
    // The buttons that show only a picture are named by what they do.
    winCloseButton->setAccessibleName(QStringLiteral("Close"));
    winMaximizeButton->setAccessibleName(QStringLiteral("Maximize"));
    winMinimizeButton->setAccessibleName(QStringLiteral("Minimize"));
}

void TMireltoWindow::CreateOperatorButtons()
{
    TWindowFrame::BuildButtons(this, {
        {&btnPlus10, "btnPlus10", {"btnPlus10", "btnPlus10Hi"}, OperatorHandler(&TMireltoWindow::btnPlus10Click),
         QRect(18, 389, 74, 56), {}, LayoutPanel},
        {&btnPlus, "btnPlus", {"btnPlus", "btnPlusHi"}, OperatorHandler(&TMireltoWindow::btnPlusClick),
         QRect(104, 389, 74, 56), {}, LayoutPanel},
        {&btnMinus, "btnMinus", {"btnMinus", "btnMinusHi"}, OperatorHandler(&TMireltoWindow::btnMinusClick),
         QRect(276, 389, 74, 56), {}, LayoutPanel},
        {&btnMinus10, "btnMinus10", {"btnMinus10", "btnMinus10Hi"}, OperatorHandler(&TMireltoWindow::btnMinus10Click),
         QRect(362, 389, 74, 56), {}, LayoutPanel},
        {&btnLock, "btnLock", {"btnLock", "btnLockHi", "btnLockDown", "btnLockDownHi"},
         OperatorHandler(&TMireltoWindow::btnLockClick), QRect(75, 267, 169, 39), LockText, LayoutPanel},
    });
    TWindowFrame::BuildButtons(this, {
        {&btnReverse, "btnReverse", {"btnReverse", "btnReverseHi", "btnReverseDown", "btnReverseDownHi"},
         OperatorHandler(&TMireltoWindow::btnReverseClick), QRect(276, 455, 160, 39), {}, LayoutPanel},
        {&btnWizard, "btnWizard", {"btnWizard", "btnWizardHi"}, ClickHandler(&TMireltoWindow::btnWizardClick),
         QRect(276, 500, 160, 39), QStringLiteral("Calibration"), LayoutPanel},
        {&btnSaveParams, "btnSaveParams", {"btnSave", "btnSaveHi"}, OperatorHandler(&TMireltoWindow::btnSaveParamsClick),
         QRect(456, 520, 533, 57), {}, LayoutPanel},
        {&btnStop, "btnStop", {"btnStop", "btnStopHi"}, OperatorHandler(&TMireltoWindow::btnStopClick),
         QRect(181, 455, 89, 85), QStringLiteral("STOP"), LayoutPanel},
    });
    btnPlus10->setAccessibleName(QStringLiteral("Step forward ten"));
    btnPlus->setAccessibleName(QStringLiteral("Step forward"));
    btnMinus->setAccessibleName(QStringLiteral("Step back"));
    btnMinus10->setAccessibleName(QStringLiteral("Step back ten"));
    btnReverse->setAccessibleName(QStringLiteral("Reverse direction"));
    // Its name stays; a reader hears whether it is in by its checked state.
    btnReverse->SetChecked(false);
    btnSaveParams->setAccessibleName(QStringLiteral("Save parameters"));
}

void TMireltoWindow::CreateViewButtons()
{
    resize(CompactWidth, height());
    TWindowFrame::BuildButtons(this, {
        {&reduceButton, "reduceButton", {"reduce", "reduceHi"}, ClickHandler(&TMireltoWindow::reduceButtonClick),
         QRect(426, 58, 34, 75), {}, this},
        {&expandButton, "expandButton", {"expand", "expandHi"}, ClickHandler(&TMireltoWindow::expandButtonClick),
         QRect(426, 58, 34, 75), {}, this},
        {&autoscanButton, "autoscanButton", {"magnifier", "magnifierHi"},
         ClickHandler(&TMireltoWindow::autoscanButtonClick), QRect(381, 341, 20, 20), {}, LayoutPanel},
    });
    reduceButton->setAccessibleName(QStringLiteral("Compact view"));
    expandButton->setAccessibleName(QStringLiteral("Full view"));
    autoscanButton->setAccessibleName(QStringLiteral("Scan ports"));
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
    const bool full = width() == FullWidth;
    reduceButton->setVisible(full);
    expandButton->setVisible(!full);
}

void TMireltoWindow::ShowPorts(const QStringList &ports, bool keepChoice)
{
    PortCombo->ShowPorts(ports, keepChoice);
    // The closed list shows the beginning of an item, the address of a
    // network focuser; its tool tip says what it is. The open list is as
    // wide as its widest item (Qt's combo box widens its list to the items).
    for (int i = 0; i < PortCombo->count(); ++i) {
        const QString item = PortCombo->itemText(i);
        const QString description = session->PortDescription(item);
        if (!description.isEmpty()) {
            // Escaped: the name comes from the server.
            PortCombo->setItemData(i, QStringLiteral("<qt>%1</qt>").arg(description.toHtmlEscaped()), Qt::ToolTipRole);
        }
    }
}

void TMireltoWindow::PortComboContextMenu(const QPoint &globalPos)
{
    // popup() returns at once while the menu is still open, so the menu lives on the heap and
    // deletes itself when it closes. A menu on the stack would vanish as this method returns.
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("PortMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *add = menu->addAction(QStringLiteral("Add Alpaca server..."));
    add->setObjectName(QStringLiteral("AddServerAction"));
    connect(add, &QAction::triggered, this, [this] { AddServerClick(); });
    // A copy of the list, and each action below captures its own copy of the server's text.
    // Forgetting a server changes the session's list, so a reference into it could become invalid
    // during the call.
    const QStringList servers = session->AlpacaServers();
    if (!servers.isEmpty())
        menu->addSeparator();
    for (const QString &server : servers) {
        QAction *forget = menu->addAction(QStringLiteral("Forget %1").arg(server));
        connect(forget, &QAction::triggered, this, [this, server] { session->ForgetServer(server); });
    }
    menu->popup(globalPos);
}

void TMireltoWindow::AddServerClick()
{
    // Window-modal and answered by signal: no nested event loop, the polls
    // and replies go on while the user types.
    auto *dialog = new QInputDialog(this);
    dialog->setObjectName(QStringLiteral("AddServerDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Add Alpaca server"));
    dialog->setLabelText(QStringLiteral("Address of an Alpaca server that discovery does not find\n"
                                        "(host or host:port; port 11111 when none is given):"));
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setOkButtonText(QStringLiteral("Add"));
    // The signal comes when the user confirms, so Cancel changes nothing. A refused text is
    // reported after the dialog has closed. An accepted one needs no more here: the session saves
    // it, searches, and tells the new focusers through PortsListed.
    connect(dialog, &QInputDialog::textValueSelected, this, [this](const QString &text) {
        QString error;
        if (!session->AddServer(text, &error))
            ShowApplicationError(error);
    });
    dialog->open();
}

// -------------------------------------------------------------- settings

QString TMireltoWindow::SettingsFileName()
{
    return TFocuserSession::SettingsFileName();
}

// ---------------------------------------------------------------- wizard

void TMireltoWindow::OpenWizard(bool onlyFirstTime)
{
    // BeginWizard decides and records in one step: with onlyFirstTime it refuses when the wizard
    // has been opened before, otherwise it marks the wizard opened and saves that. It must
    // therefore not be called merely to ask.
    if (!session->BeginWizard(onlyFirstTime))
        return;
    // exec() runs an event loop in which the wizard could be deleted. The QPointer turns null in
    // that case, and deleting null does nothing; a plain pointer would be deleted a second time.
    QPointer<TWizardWindow> wizard = new TWizardWindow();
    // The wizard works on this window's session, so both share one link and the replies to the
    // wizard's commands reach this window's labels too.
    wizard->SetSession(session);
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

void TMireltoWindow::OpenCloseButtonLabelClick(QObject *)
{
    // The text may be empty when no port is chosen; the session takes that as none. Whether the
    // click opens or closes is also the session's decision, from its own state.
    session->OpenClose(PortCombo->currentText());
}

void TMireltoWindow::EnableControls()
{
    controlsEnabled = true;
    // The focuser's drive settings are on their way into the spins.
    CreateSettingsHalf();
    ShowSettingsHalfEnabled(true);
    for (TSimpleBitmapButton *button : {btnPlus, btnMinus, btnPlus10, btnMinus10, btnLock, btnReverse, btnWizard,
                                        btnSaveParams, btnStop})
        button->setEnabled(true);
    update();
}

void TMireltoWindow::DisableControls()
{
    controlsEnabled = false;
    ShowSettingsHalfEnabled(false);
    for (TSimpleBitmapButton *button : {btnPlus, btnMinus, btnPlus10, btnMinus10, btnLock, btnReverse, btnWizard,
                                        btnSaveParams, btnStop})
        button->setEnabled(false);
}

QList<QSpinBox *> TMireltoWindow::SettingsSpins() const
{
    if (!QuickSpin)
        return {};
    return {QuickSpin, CurrentAccelSpin, CurrentRunSpin, CurrentDecelSpin, CurrentHoldSpin,
            SpeedAccelSpin, SpeedRunSpin, SpeedDecelSpin, SpeedHoldSpin};
}

void TMireltoWindow::ShowSettingsHalfEnabled(bool enabled)
{
    if (!QuickSpin)
        return; // made later in the state of the moment
    for (QSpinBox *spin : SettingsSpins()) {
        spin->setEnabled(enabled);
        SetSpinBackground(spin, enabled ? SpinEnabledColor : SpinDisabledColor);
    }
    for (TButtonLabel *label : {LightButtonLabel, MediumButtonLabel, HeavyButtonLabel, GotoButtonLabel,
                                ReferenceButtonLabel, ReadButtonLabel, SendButtonLabel, DefaultButtonLabel})
        label->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (!enabled) {
        for (TButtonLabel *label : {LightButtonLabel, HeavyButtonLabel, MediumButtonLabel})
            HiliteButtonLeave(label);
    }
}

void TMireltoWindow::LinkLost()
{
    // The focuser went away while connected: the controls must look dead at
    // once. Disabling alone does not repaint the bitmap buttons, and nothing
    // else may do so while the error box that follows is up.
    DisableControls();
    update();
}

void TMireltoWindow::autoscanButtonClick(QObject *)
{
    // The session decides what the magnifier does: it disconnects when connected and scans
    // otherwise. This button is therefore not among those that DisableControls switches off.
    session->Scan();
}

// ------------------------------------------------------------- motion

// The step buttons move from the position shown, which the session keeps as
// a number.
void TMireltoWindow::StepMove(qint32 multiplier)
{
    // The multiplier carries both the sign and the factor of ten. With the position 1000, a step
    // of 20 and the normal direction, the +10 button gives 1000 + 20 * 1 * 10 = 1200; after a
    // reversal the same button gives 800.
    session->Step(multiplier, SpinValue(StepSpin));
}

void TMireltoWindow::btnPlusClick(QObject *)
{
    StepMove(1);
}

void TMireltoWindow::btnMinusClick(QObject *)
{
    StepMove(-1);
}

void TMireltoWindow::btnPlus10Click(QObject *)
{
    StepMove(10);
}

void TMireltoWindow::btnMinus10Click(QObject *)
{
    StepMove(-10);
}

// Changes only the button's look; the session holds the real lock state. repaint() draws at once,
// so the new face is on the screen before the caller sends its command.
void TMireltoWindow::ShowLock(bool lockedNow)
{
    // Closed padlock: the button offers to lock; open: to unlock.
    btnLock->SetImageBase(lockedNow ? 2 : 0);
    btnLock->SetText(lockedNow ? UnlockText : LockText);
    btnLock->repaint();
}

void TMireltoWindow::btnLockClick(QObject *)
{
    // The state is negated because the toggle has not happened yet: with a free motor Locked() is
    // false, the button turns to "Unlock focuser", and then ToggleLock sends "#MA!". With the two
    // calls exchanged, the negation would have to go.
    ShowLock(!session->Locked());
    session->ToggleLock();
}

void TMireltoWindow::btnStopClick(QObject *)
{
    // STOP re-sends the command of the lock state the focuser is in; the
    // lock button stays as it is.
    ShowLock(session->Locked());
    session->Stop();
}

void TMireltoWindow::btnReverseClick(QObject *)
{
    session->Reverse();
    const bool reversed = session->DirectionFactor() < 0;
    btnReverse->SetImageBase(reversed ? 2 : 0);
    btnReverse->SetChecked(reversed);
}

void TMireltoWindow::btnSaveParamsClick(QObject *)
{
    session->StoreParameters();
}

void TMireltoWindow::btnWizardClick(QObject *)
{
    // With false the wizard opens even if it has been opened before; the automatic opening after a
    // scan passes true.
    OpenWizard(false);
}

void TMireltoWindow::GotoButtonLabelClick(QObject *)
{
    // Public, as the handlers are: a caller may come before the target
    // spin has been made.
    CreateSettingsHalf();
    session->GoTo(SpinValue(QuickSpin));
}

void TMireltoWindow::ReferenceButtonLabelClick(QObject *)
{
    CreateSettingsHalf();
    session->SetReference(SpinValue(QuickSpin));
}

// ------------------------------------------------------ drive settings

void TMireltoWindow::ReadButtonLabelClick(QObject *)
{
    // Only asks. The answers arrive later as CurrentsReceived and SpeedsReceived and overwrite
    // whatever stands in the spins, including values not yet sent.
    session->ReadDriveSettings();
}

TFocuserSession::TDriveSettings TMireltoWindow::SpinValues()
{
    // The braces fill the structure by position: hold, run, accel, decel for the currents, then
    // accel, run, decel for the speeds. All seven are integers, so two exchanged entries would
    // still compile and send the wrong value to the drive.
    return {{SpinValue(CurrentHoldSpin), SpinValue(CurrentRunSpin), SpinValue(CurrentAccelSpin),
             SpinValue(CurrentDecelSpin)},
            {SpinValue(SpeedAccelSpin), SpinValue(SpeedRunSpin), SpinValue(SpeedDecelSpin)}};
}

void TMireltoWindow::SendButtonLabelClick(QObject *)
{
    // The session reads the values back after writing them, so the spins end up showing what the
    // focuser reports, not what was typed.
    session->SendDriveSettings(SpinValues());
}

void TMireltoWindow::SetPresetValues(const TFocuserSession::TDriveSettings &values)
{
    // The spins clamp what is beyond their limits (a hold current of 15
    // shows 10).
    CurrentAccelSpin->setValue(values.currents.accel);
    CurrentDecelSpin->setValue(values.currents.decel);
    CurrentHoldSpin->setValue(values.currents.hold);
    CurrentRunSpin->setValue(values.currents.run);
    SpeedAccelSpin->setValue(values.speeds.accel);
    SpeedDecelSpin->setValue(values.speeds.decel);
    SpeedRunSpin->setValue(values.speeds.run);
}

// Makes one preset the marked one. The three tags are set before any colour, because the hover
// functions read Tag. If Light was marked and Medium is clicked, Light gets tag 0 and grey 35,
// while Medium gets tag 1 and the hover grey 112, as the pointer is still on it; it falls to 87
// when the pointer leaves.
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
    // The three presets mark themselves and fill the spins, so the user can still adjust the
    // values before pressing Send.
    MarkPreset(LightButtonLabel);
    SetPresetValues(TFocuserSession::PresetValues(TFocuserSession::TPreset::LightAndFast));
}

void TMireltoWindow::MediumButtonLabelClick(QObject *)
{
    MarkPreset(MediumButtonLabel);
    SetPresetValues(TFocuserSession::PresetValues(TFocuserSession::TPreset::Medium));
}

void TMireltoWindow::HeavyButtonLabelClick(QObject *)
{
    MarkPreset(HeavyButtonLabel);
    SetPresetValues(TFocuserSession::PresetValues(TFocuserSession::TPreset::HeavyAndSlow));
}

void TMireltoWindow::DefaultButtonLabelClick(QObject *)
{
    // Unlike the presets, Default sends at once. It goes through the spins, so what is sent is
    // what they hold after clamping: a hold current of 15 would go out as 10.
    SetPresetValues(TFocuserSession::PresetValues(TFocuserSession::TPreset::Default));
    SendButtonLabelClick(nullptr);
}

void TMireltoWindow::LinkGotCurrentParams(qint32 n1, qint32 n2, qint32 n3, qint32 n4)
{
    CreateSettingsHalf();
    CurrentHoldSpin->setValue(n1);
    CurrentRunSpin->setValue(n2);
    CurrentAccelSpin->setValue(n3);
    CurrentDecelSpin->setValue(n4);
}

void TMireltoWindow::LinkGotSpeedParams(qint32 n1, qint32 n2, qint32 n3, qint32)
{
    CreateSettingsHalf();
    SpeedAccelSpin->setValue(n1);
    SpeedRunSpin->setValue(n2);
    SpeedDecelSpin->setValue(n3);
}

// ----------------------------------------------------------------- frame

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

// Switches between the compact and the full width, keeping the height and the vertical place.
void TMireltoWindow::SetViewWidth(int clientWidth)
{
    // A maximised window stays maximised: it keeps filling the screen, and
    // the tab rule then hides both tabs.
    if (!(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
        resize(clientWidth, height());
        // Centres the window across the primary screen with the new width, so the resize has to
        // come first: on a screen 1920 wide the compact view goes to x = (1920 - 455) / 2 = 732
        // and the full view to 460.
        if (QScreen *screen = QGuiApplication::primaryScreen())
            move((screen->geometry().width() - width()) / 2, y());
    }
    // Comes last because it compares the width just set with 1000.
    UpdateViewButtons();
}

void TMireltoWindow::reduceButtonClick(QObject *)
{
    SetViewWidth(CompactWidth);
}

void TMireltoWindow::expandButtonClick(QObject *)
{
    SetViewWidth(FullWidth);
}

void TMireltoWindow::resizeEvent(QResizeEvent *event)
{
    // Wider than the compact view, the settings half comes into sight.
    if (width() > CompactWidth)
        CreateSettingsHalf();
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
    // Up to 1000 the layout stays at the left edge, so the compact window cuts off its right half
    // instead of showing the middle. Wider windows centre it: 1920 gives 460. The height is
    // centred about 584 in the same way, 1080 giving 248, and the normal height of 584 gives 0.
    const int left = cw > 1000 ? (cw - 1000) / 2 : 0;
    const int top = (ch - 584) / 2;
    LayoutPanel->move(left, top);
}

// Lights a label under the pointer, a marked preset more brightly than the rest. While
// disconnected only Open/Close reacts, which matches the clicks that OperatorHandler drops.
void TMireltoWindow::HiliteButtonEnter(QObject *Sender)
{
    // A sender that is not a TButtonLabel, or is null, makes the cast give null and is ignored.
    auto *label = dynamic_cast<TButtonLabel *>(Sender);
    if (!label)
        return;
    if (!controlsEnabled && label != OpenCloseButtonLabel)
        return;
    label->SetColor(label->Tag != 0 ? QColor(112, 112, 112) : QColor(48, 48, 48));
}

// Has no test of controlsEnabled, on purpose in effect: DisableControls clears the flag first and
// then relies on this method to put the presets back to their resting colours.
void TMireltoWindow::HiliteButtonLeave(QObject *Sender)
{
    auto *label = dynamic_cast<TButtonLabel *>(Sender);
    if (!label)
        return;
    label->SetColor(label->Tag != 0 ? QColor(87, 87, 87) : QColor(35, 35, 35));
}
