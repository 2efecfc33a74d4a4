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
#include "TitleBarDrag.h"
#include "WindowFrame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QThread>
#include <QTimer>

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

QStringList FlashLoaderArguments(int portNumber, const QString &imagePath)
{
    return {QStringLiteral("-c"), QStringLiteral("--pn"), QString::number(portNumber),
            QStringLiteral("--br"), QStringLiteral("115200"), QStringLiteral("--db"), QStringLiteral("8"),
            QStringLiteral("--pr"), QStringLiteral("EVEN"), QStringLiteral("--sb"), QStringLiteral("1"),
            QStringLiteral("--ec"), QStringLiteral("OFF"), QStringLiteral("--to"), QStringLiteral("5000"),
            QStringLiteral("-i"), QStringLiteral("STM32F3_7x_8x_256K"), QStringLiteral("-e"),
            QStringLiteral("--all"), QStringLiteral("-d"), QStringLiteral("--a"), QStringLiteral("0x8000000"),
            QStringLiteral("--fn"), imagePath};
}

int RunProgramAndWait(const QString &verb, const QString &fileName, const QStringList &parameters,
                      const QString &directory, quint16 showMode, bool wait)
{
    Q_UNUSED(showMode)
    if (!verb.isEmpty())
        return -1; // only "start the program" exists here

    if (!wait) {
        return QProcess::startDetached(fileName, parameters, directory) ? 0 : -1;
    }

    QProcess process;
    process.setProgram(fileName);
    process.setArguments(parameters);
    if (!directory.isEmpty())
        process.setWorkingDirectory(directory);
    // The loader talks to the user in its own window; its output is not ours
    // to read, so it goes where ours goes.
    process.setProcessChannelMode(QProcess::ForwardedChannels);

    QEventLoop loop;
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::stateChanged, &loop, &QEventLoop::quit);
    process.start();
    poll.start();
    // Looks at the process every 100 ms (and at once when it changes state),
    // handling the window's events in between.
    while (process.state() != QProcess::NotRunning)
        loop.exec();

    if (process.error() == QProcess::FailedToStart || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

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
    loaderPath = FindFlashLoader(GetAppFolder());

    CreateLayout();
    FormCreate(this);

    TWindowFrame::CentreOnScreen(this);
}

TMireltoFmwWindow::~TMireltoFmwWindow() = default;

void TMireltoFmwWindow::SetPauses(int afterCommandMs, int afterPortWaitMs)
{
    commandPause = afterCommandMs;
    portWaitPause = afterPortWaitMs;
}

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
    connect(CancelWaitButton, &QAbstractButton::clicked, this, &TMireltoFmwWindow::AbandonWait);

    LogoPanel = new QFrame(this);
    LogoPanel->setObjectName(QStringLiteral("LogoPanel"));
    LogoPanel->setFrameShape(QFrame::NoFrame);
    LogoPanel->setGeometry(0, 0, 302, 41);
    TWindowFrame::SetColors(LogoPanel, Qt::white, WindowColor);
    LogoPanel->setAutoFillBackground(true);

    auto *logoImage = new TPictureLabel(LogoPanel);
    LogoImage = logoImage;
    LogoImage->setObjectName(QStringLiteral("LogoImage"));
    LogoImage->setGeometry(0, 0, 302, 41);
    LogoImage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    try {
        logoImage->SetPicture(QStringLiteral("logoImage"));
    } catch (const EImageResourceError &) {
        // The emblem is decoration: the window works without it.
    }

    Label14 = MakeLabel(LogoPanel, "Label14", QStringLiteral("MIRELTO      "), QRect(34, 7, 105, 22), true, true);
    Label15 = MakeLabel(LogoPanel, "Label15", QStringLiteral("Firmware upgrade"), QRect(127, 7, 111, 22), false,
                        true);
    TitlebarSpace = new QLabel(LogoPanel);
    TitlebarSpace->setObjectName(QStringLiteral("TitlebarSpace"));
    TitlebarSpace->setGeometry(-3, -1, 258, 41);
    for (QLabel *l : {Label14, Label15, TitlebarSpace})
        l->setCursor(Qt::SizeAllCursor);
    // The strip lies in front of both captions, so every press on the title
    // bar reaches its handlers.
    TitlebarSpace->raise();
    // Only the strip drags (it covers the captions), with any mouse button.
    TTitleBarDrag::Bind(this, {TitlebarSpace, {TitlebarSpace}, Qt::AllButtons},
                        &TMireltoFmwWindow::TitlebarSpaceMouseDown,
                        &TMireltoFmwWindow::TitlebarSpaceMouseMove,
                        &TMireltoFmwWindow::TitlebarSpaceMouseUp);

    WinButtonsPanel = new QFrame(this);
    WinButtonsPanel->setObjectName(QStringLiteral("WinButtonsPanel"));
    WinButtonsPanel->setFrameShape(QFrame::NoFrame);
    WinButtonsPanel->setGeometry(253, 0, 141, 41);
    TWindowFrame::SetColors(WinButtonsPanel, Qt::white, WindowColor);
    WinButtonsPanel->setAutoFillBackground(true);

    PortCombo = new TPortCombo(this);
    PortCombo->setObjectName(QStringLiteral("PortCombo"));
    PortCombo->setGeometry(67, 79, 114, 27);
    PortCombo->setFont(TWindowFrame::CellFont(20));
    TWindowFrame::SetColors(PortCombo, Qt::white, TWindowFrame::ComboColor);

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
}

void TMireltoFmwWindow::FillPortCombo()
{
    PortCombo->Fill();
}

void TMireltoFmwWindow::btnSelFirmwareClick(QObject *)
{
    if (FirmwareDialog->exec() != QDialog::Accepted)
        return;
    const QStringList chosen = FirmwareDialog->selectedFiles();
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
    if (procedureRunning) {
        // Closing now would end the application's event loops under the
        // procedure's feet: remember the request, abandon a port wait, and
        // close once the procedure is over. A running loader is never cut
        // short, since that would leave the focuser half written.
        closeRequested = true;
        AbandonWait();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TMireltoFmwWindow::TitlebarSpaceMouseDown(QObject *, Qt::MouseButton, Qt::KeyboardModifiers, int X, int Y)
{
    moveWindowActive = true;
    moveWindowClickX = X;
    moveWindowClickY = Y;
}

void TMireltoFmwWindow::TitlebarSpaceMouseMove(QObject *, Qt::KeyboardModifiers, int X, int Y)
{
    if (!moveWindowActive)
        return;
    TTitleBarDrag::MoveWindowBy(this, X - moveWindowClickX, Y - moveWindowClickY);
}

void TMireltoFmwWindow::TitlebarSpaceMouseUp(QObject *, Qt::MouseButton, Qt::KeyboardModifiers, int, int)
{
    moveWindowActive = false;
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

void TMireltoFmwWindow::BlockingPause(int ms)
{
    // A deliberate freeze, as the procedure has always done: the device is
    // given time to settle before anything else happens.
    if (ms > 0) {
        OperationLabel->repaint();
        QThread::msleep(static_cast<unsigned long>(ms));
    }
}

bool TMireltoFmwWindow::WaitForPort(int n, bool configured)
{
    if (IsComPortConfigured(n) == configured)
        return true;

    // The port is looked at every few tens of milliseconds, not in a tight
    // loop, and the window keeps handling its events in between.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(portPollInterval);
    connect(&poll, &QTimer::timeout, &loop, [&loop, n, configured] {
        if (IsComPortConfigured(n) == configured)
            loop.exit(0);
    });
    CancelWaitButton->show();
    CancelWaitButton->raise();
    waitLoop = &loop;
    poll.start();
    const int result = closeRequested ? 1 : loop.exec();
    waitLoop = nullptr;
    CancelWaitButton->hide();
    return result == 0;
}

void TMireltoFmwWindow::AbandonWait()
{
    if (waitLoop)
        waitLoop->exit(1);
}

void TMireltoFmwWindow::btnUpdateClick(QObject *)
{
    if (procedureRunning)
        return;
    const int n = SelectedPortNumber();
    if (n < 1) {
        QMessageBox::critical(this, windowTitle(),
                              QStringLiteral("Select the serial port of the focuser first."), QMessageBox::Ok);
        return;
    }

    {
        TComPort port(n);
        try {
            port.PutString(QByteArray::fromStdString(FocuserProtocol::EnterFirmwareUpgrade()));
        } catch (const EComPortError &) {
            QMessageBox::critical(this, windowTitle(), QStringLiteral("Unable to open selected COM port"),
                                  QMessageBox::Ok);
            return;
        }
        BlockingPause(commandPause);
    } // the port is released here, before the device goes away

    procedureRunning = true;
    SetProcedureControlsEnabled(false);
    ShowPrompt(DisconnectPrompt, PromptRed);

    bool completed = WaitForPort(n, false);
    if (completed) {
        BlockingPause(portWaitPause);
        ShowPrompt(ReconnectPrompt, PromptGreen);
        completed = WaitForPort(n, true);
    }
    if (completed) {
        BlockingPause(portWaitPause);
        ShowPrompt(OperationLabel->text(), WindowColor);
        QCoreApplication::processEvents();
        const int code = RunProgramAndWait(QString(), loaderPath, FlashLoaderArguments(n, firmwareFilename),
                                           QString(), 1, true);
        OperationLabel->hide();
        if (code == 0) {
            QMessageBox::information(
                this, windowTitle(),
                QStringLiteral("Upload successful: unplug power and USB connector and plug again to start MIRELTO"),
                QMessageBox::Ok);
        } else {
            QMessageBox::critical(this, windowTitle(), QStringLiteral("Upload failed"), QMessageBox::Ok);
        }
    } else {
        // Abandoned by the user: nothing was flashed and nothing is asked.
        OperationLabel->hide();
    }

    SetProcedureControlsEnabled(true);
    procedureRunning = false;
    if (closeRequested) {
        closeRequested = false;
        close();
    }
}
