#include "MireltoFmwWin.h"

#include "BandCancelButton.h"
#include "ComPort.h"
#include "FlashLoaderLocation.h"
#include "FocuserProtocol.h"
#include "FontUtils.h"
#include "MireltoControls.h"
#include "PictureLabel.h"
#include "PortCombo.h"
#include "PortUtils.h"
#include "WindowFrame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>

#include <memory>

namespace {

const QColor WindowColor = TWindowFrame::WindowColor;
const QColor PromptRed(255, 0, 0);
const QColor PromptGreen(0, 128, 0);

// A white label of cell height 22 on the window's ground, its text
// vertically centred; `opaque` fills the ground.
QLabel *MakeLabel(QWidget *parent, const char *name, const QString &caption, const QRect &place,
                  bool bold, bool opaque)
{
    QLabel *label = TWindowFrame::MakeLabel(parent, QLatin1String(name), caption, place, 22, bold);
    TWindowFrame::SetColors(label, Qt::white, WindowColor);
    label->setAutoFillBackground(opaque);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

} // namespace

const QString TMireltoFmwWindow::DisconnectPrompt = QStringLiteral("Disconnect power first and then usb cable");
const QString TMireltoFmwWindow::ReconnectPrompt = QStringLiteral("Now reconnect power first and then usb cable");

TMireltoFmwWindow::TMireltoFmwWindow(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint)
{
    setObjectName(QStringLiteral("MireltoFmwWindow"));
    setWindowTitle(QStringLiteral("Mirelto Firmware Upgrade"));
    // Fixed pixel layout: the window can be neither resized nor maximised.
    setFixedSize(394, 220);
    TWindowFrame::SetColors(this, Qt::white, WindowColor);
    setAutoFillBackground(true);

    procedure = new TUpgradeProcedure(this);
    procedure->SetLoaderPath(FindFlashLoader(GetAppFolder()));
    connect(procedure, &TUpgradeProcedure::StateChanged, this, &TMireltoFmwWindow::ProcedureStateChanged);
    connect(procedure, &TUpgradeProcedure::PromptChanged, this, &TMireltoFmwWindow::ProcedurePromptChanged);
    connect(procedure, &TUpgradeProcedure::Finished, this, &TMireltoFmwWindow::ProcedureFinished);

    CreateLayout();
    FormCreate(this);

    TWindowFrame::CentreOnScreen(this);
}

TMireltoFmwWindow::~TMireltoFmwWindow() = default;

void TMireltoFmwWindow::CreateLayout()
{
    Label7 = MakeLabel(this, "Label7", QStringLiteral("Serial port:"), QRect(67, 51, 65, 22), false, false);
    Label1 = MakeLabel(this, "Label1", QStringLiteral("Selected firmware:"), QRect(203, 51, 112, 22), false,
                       false);
    FirmwareNameLabel = MakeLabel(this, "FirmwareNameLabel", QStringLiteral("No firmware selected"),
                                  QRect(203, 79, 196, 26), true, false);

    OperationLabel = MakeLabel(this, "OperationLabel", QString(), QRect(0, 188, 394, 32), true, true);
    OperationLabel->setAlignment(Qt::AlignCenter);
    OperationLabel->hide();

    CancelWaitButton = new TBandCancelButton(OperationLabel);
    CancelWaitButton->setObjectName(QStringLiteral("CancelWaitButton"));
    CancelWaitButton->setGeometry(OperationLabel->width() - 28, 4, 24, 24);
    CancelWaitButton->hide();
    connect(CancelWaitButton, &QAbstractButton::clicked, procedure, &TUpgradeProcedure::Cancel);

    // Only the strip drags: it lies in front of both captions, so every press
    // on the title bar reaches its handlers, with any mouse button.
    const TWindowFrame::TTitleStrip strip = TWindowFrame::BuildTitleStrip(this, {
        "LogoPanel", QRect(0, 0, 302, 41), "LogoImage", "logoImage", QRect(0, 0, 302, 41),
        {{"Label14", QStringLiteral("MIRELTO      "), QRect(34, 7, 105, 22), 22, true},
         {"Label15", QStringLiteral("Firmware upgrade"), QRect(127, 7, 111, 22), 22, false}},
        "TitlebarSpace", QRect(-3, -1, 258, 41), /*spaceInFront*/ true, /*opaqueCaptions*/ true,
        /*moveCursor*/ true});
    LogoPanel = strip.panel;
    LogoImage = strip.emblem;
    Label14 = strip.captions.at(0);
    Label15 = strip.captions.at(1);
    TitlebarSpace = strip.space;

    WinButtonsPanel = new QFrame(this);
    WinButtonsPanel->setObjectName(QStringLiteral("WinButtonsPanel"));
    WinButtonsPanel->setFrameShape(QFrame::NoFrame);
    WinButtonsPanel->setGeometry(253, 0, 141, 41);
    TWindowFrame::SetColors(WinButtonsPanel, Qt::white, WindowColor);
    WinButtonsPanel->setAutoFillBackground(true);

    PortCombo = new TPortCombo(this);
    PortCombo->setObjectName(QStringLiteral("PortCombo"));
    PortCombo->setAccessibleName(QStringLiteral("Serial port"));
    // The list is read anew when the user opens it, keeping the chosen port,
    // so that a focuser plugged in after the start can be chosen. Not while
    // an upgrade runs: its port is on its way out and back.
    PortCombo->SetOnBeforePopup([this] {
        if (!procedure->Running())
            PortCombo->Refresh();
    });
    PortCombo->setGeometry(67, 79, 114, 27);
    PortCombo->setFont(TWindowFrame::CellFont(20));
    TWindowFrame::SetColors(PortCombo, Qt::white, TWindowFrame::ComboColor);
}

void TMireltoFmwWindow::FormCreate(QObject *)
{
    firmwareFilename.clear();
    CreateWindowButtons();
    btnUpdate->setEnabled(false);
    FillPortCombo();
}

void TMireltoFmwWindow::CreateWindowButtons()
{
    const auto click = [this](void (TMireltoFmwWindow::*handler)(QObject *)) -> TNotifyEvent {
        return [this, handler](QObject *sender) { (this->*handler)(sender); };
    };
    const int panelWidth = WinButtonsPanel->width();
    const QStringList big = {QStringLiteral("bigButton"), QStringLiteral("bigButtonHi")};
    TWindowFrame::BuildButtons(this, {
        {&winCloseButton, "winCloseButton", {"winClose", "winCloseHi"}, click(&TMireltoFmwWindow::winCloseButtonClick),
         QRect(panelWidth - 40, 6, 29, 29), {}, WinButtonsPanel},
        {&winMinimizeButton, "winMinimizeButton", {"winMinimize", "winMinimizeHi"},
         click(&TMireltoFmwWindow::winMinimizeButtonClick), QRect(panelWidth - 69, 6, 29, 29), {}, WinButtonsPanel},
        {&btnSelFirmware, "btnSelFirmware", big, click(&TMireltoFmwWindow::btnSelFirmwareClick),
         QRect(40, 120, 152, 59), QStringLiteral("Select firmware"), this},
        {&btnUpdate, "btnUpdate", big, click(&TMireltoFmwWindow::btnUpdateClick),
         QRect(200, 120, 152, 59), QStringLiteral("Upload firmware"), this},
    });
    // The window buttons show only a picture: named by what they do.
    winCloseButton->setAccessibleName(QStringLiteral("Close"));
    winMinimizeButton->setAccessibleName(QStringLiteral("Minimize"));
}

void TMireltoFmwWindow::FillPortCombo()
{
    PortCombo->Fill();
}

QFileDialog *TMireltoFmwWindow::Dialog()
{
    // Made when first needed: the dialog watches the file system from a
    // thread of its own as soon as it exists, which a start that never
    // chooses a file (or has not yet) need not pay for.
    if (FirmwareDialog)
        return FirmwareDialog;
    FirmwareDialog = new QFileDialog(this, QStringLiteral("Open firmware file"));
    FirmwareDialog->setObjectName(QStringLiteral("FirmwareDialog"));
    FirmwareDialog->setAcceptMode(QFileDialog::AcceptOpen);
    FirmwareDialog->setFileMode(QFileDialog::ExistingFile);
    // "*.*" would hide names without a dot here; "*" is every file.
    FirmwareDialog->setNameFilters({QStringLiteral("Firmware files (*.bin)"), QStringLiteral("All files (*)")});
    FirmwareDialog->selectNameFilter(QStringLiteral("Firmware files (*.bin)"));
    FirmwareDialog->setSizeGripEnabled(true);
    // While the name box's completion list is open, it takes the keys and
    // hands them to the name box. Return there accepts the dialog at once,
    // and the completer closes its list afterwards only if the name box has
    // lost the focus by then. Under X11 the focus moves only when the window
    // system reports the dialog gone, later, so the list, a popup window
    // holding the pointer, would stay on screen after the dialog and take
    // the next click anywhere. It goes with the dialog.
    connect(FirmwareDialog, &QDialog::finished, this, [this] {
        for (auto *edit : FirmwareDialog->findChildren<QLineEdit *>()) {
            if (QCompleter *completer = edit->completer(); completer && completer->popup()->isVisible())
                completer->popup()->hide();
        }
    });
    return FirmwareDialog;
}

void TMireltoFmwWindow::btnSelFirmwareClick(QObject *)
{
    QFileDialog *dialog = Dialog();
    if (dialog->exec() != QDialog::Accepted)
        return;
    const QStringList chosen = dialog->selectedFiles();
    if (chosen.isEmpty())
        return;
    firmwareFilename = chosen.first();
    // One line whatever the name holds: a line feed in a file name must not
    // break the label into two clipped lines.
    FirmwareNameLabel->setText(TWindowFrame::OneLine(QFileInfo(firmwareFilename).fileName()));
    btnUpdate->setEnabled(true);
    btnUpdate->repaint();
}

void TMireltoFmwWindow::winCloseButtonClick(QObject *)
{
    close();
}

void TMireltoFmwWindow::winMinimizeButtonClick(QObject *)
{
    showMinimized();
}

void TMireltoFmwWindow::closeEvent(QCloseEvent *event)
{
    // A run that waits for the port is abandoned; one whose loader is
    // writing the focuser ends first, and the window closes after its
    // result.
    if (!procedure->RequestClose()) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

int TMireltoFmwWindow::SelectedPortNumber() const
{
    return PortCombo->SelectedPortNumber();
}

void TMireltoFmwWindow::SetProcedureControlsEnabled(bool enabled)
{
    btnSelFirmware->setEnabled(enabled);
    btnUpdate->setEnabled(enabled);
    PortCombo->setEnabled(enabled);
    // The bitmap buttons show their new look only when repainted.
    btnSelFirmware->update();
    btnUpdate->update();
}

void TMireltoFmwWindow::ShowPrompt(const QString &caption, const QColor &band)
{
    OperationLabel->setText(caption);
    QPalette pal = OperationLabel->palette();
    pal.setColor(QPalette::Window, band);
    OperationLabel->setPalette(pal);
    OperationLabel->show();
    OperationLabel->raise();
}

void TMireltoFmwWindow::ShowMessage(bool error, const QString &text, std::function<void()> then)
{
    auto *box = new QMessageBox(error ? QMessageBox::Critical : QMessageBox::Information, windowTitle(), text,
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    if (then)
        connect(box, &QDialog::finished, this, std::move(then));
    box->show();
}

void TMireltoFmwWindow::btnUpdateClick(QObject *)
{
    const int n = SelectedPortNumber();
    if (n < 1) {
        ShowMessage(true, QStringLiteral("Select the serial port of the focuser first."));
        return;
    }
    // Refused while a run is under way (its controls are disabled then).
    procedure->Start(n, firmwareFilename);
}

void TMireltoFmwWindow::ProcedureStateChanged(TUpgradeProcedure::TState state)
{
    // The controls are held from the command on: nothing may start a second
    // run or change the image meanwhile.
    SetProcedureControlsEnabled(!procedure->Running());
    // The way out of the port waits.
    const bool waiting = state == TUpgradeProcedure::WaitingForUnplug || state == TUpgradeProcedure::WaitingForReplug;
    CancelWaitButton->setVisible(waiting);
    if (waiting)
        CancelWaitButton->raise();
}

void TMireltoFmwWindow::ProcedurePromptChanged(TUpgradeProcedure::TPrompt prompt)
{
    switch (prompt) {
    case TUpgradeProcedure::UnplugPrompt:
        ShowPrompt(DisconnectPrompt, PromptRed);
        break;
    case TUpgradeProcedure::ReplugPrompt:
        ShowPrompt(ReconnectPrompt, PromptGreen);
        break;
    case TUpgradeProcedure::LoaderPrompt:
        // The caption stays; the band goes dark while the loader works.
        ShowPrompt(OperationLabel->text(), WindowColor);
        break;
    case TUpgradeProcedure::NoPrompt:
        OperationLabel->hide();
        break;
    }
}

void TMireltoFmwWindow::ProcedureFinished(TUpgradeProcedure::TState outcome, TUpgradeProcedure::TFailure failure)
{
    // A close asked for while the loader ran is carried out once its result
    // has been read.
    const auto closeIfAsked = [this] {
        if (procedure->CloseRequested() && !procedure->Running())
            close();
    };
    if (outcome == TUpgradeProcedure::Done) {
        ShowMessage(false,
                    QStringLiteral("Upload successful: unplug power and USB connector and plug again to start MIRELTO"),
                    closeIfAsked);
    } else if (outcome == TUpgradeProcedure::Failed && failure == TUpgradeProcedure::PortNotOpened) {
        ShowMessage(true, QStringLiteral("Unable to open selected COM port"));
    } else if (outcome == TUpgradeProcedure::Failed) {
        ShowMessage(true, QStringLiteral("Upload failed"), closeIfAsked);
    }
    // Cancelled: abandoned by the user, nothing was flashed and nothing is
    // asked.
}
