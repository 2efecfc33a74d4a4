#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QEventLoop;
class QFileDialog;
class QFrame;
class QLabel;
class QMouseEvent;
class TBandCancelButton;
class TPortCombo;
class TSimpleBitmapButton;
class TTitleBarDrag;

// Starts `fileName` with `parameters` (each one argument, never parsed by a
// shell) in `directory` (empty: the current folder). With `wait`, waits for
// the program to end, looking at it every 100 ms and handling the pending
// window events in between, and returns its exit code; -1 when it cannot be
// started, crashes or its exit code cannot be read. Without `wait` the
// program is started detached and the result is 0 (-1 if it cannot start).
// `verb` and `showMode` are kept for the callers' sake: only an empty verb
// (start the program) exists here, and the started program opens its own
// window.
int RunProgramAndWait(const QString &verb, const QString &fileName, const QStringList &parameters,
                      const QString &directory, quint16 showMode, bool wait);

// The loader's fixed options for port `portNumber` and image `imagePath`,
// the image path being one argument whatever characters it holds.
QStringList FlashLoaderArguments(int portNumber, const QString &imagePath);

// The firmware upgrade window: port list, firmware file choice and the
// upgrade procedure that switches the focuser into its loader, guides the
// user through the power and USB cycle and runs the flash loader.
class TMireltoFmwWindow : public QWidget
{
    Q_OBJECT

public:
    explicit TMireltoFmwWindow(QWidget *parent = nullptr);
    ~TMireltoFmwWindow() override;

    QString FirmwareFilename() const { return firmwareFilename; }
    bool ProcedureRunning() const { return procedureRunning; }

    // The loader program; by default the one FindFlashLoader picks.
    QString LoaderPath() const { return loaderPath; }
    void SetLoaderPath(const QString &path) { loaderPath = path; }

    // The blocking pauses of the procedure: after the switch command (200 ms
    // by default) and after each of the two port waits (2000 ms).
    void SetPauses(int afterCommandMs, int afterPortWaitMs);

    // The procedure's prompt texts, also used on the band.
    static const QString DisconnectPrompt;
    static const QString ReconnectPrompt;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void FormCreate(QObject *Sender);
    void CreateLayout();
    void CreateWindowButtons();
    void FillPortCombo();

    void btnSelFirmwareClick(QObject *Sender);
    void btnUpdateClick(QObject *Sender);
    void winCloseButtonClick(QObject *Sender);
    void winMinimizeButtonClick(QObject *Sender);

    void TitlebarSpaceMouseDown(QObject *Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                int X, int Y);
    void TitlebarSpaceMouseMove(QObject *Sender, Qt::KeyboardModifiers Shift, int X, int Y);
    void TitlebarSpaceMouseUp(QObject *Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                              int X, int Y);

    // Procedure helpers.
    int SelectedPortNumber() const;
    void SetProcedureControlsEnabled(bool enabled);
    void ShowPrompt(const QString &caption, const QColor &band);
    bool WaitForPort(int n, bool configured);
    void AbandonWait();
    void BlockingPause(int ms);

    // Layout.
    QFrame *LogoPanel = nullptr;
    QLabel *LogoImage = nullptr;
    QLabel *Label14 = nullptr;
    QLabel *Label15 = nullptr;
    QLabel *TitlebarSpace = nullptr;
    QFrame *WinButtonsPanel = nullptr;
    QLabel *Label7 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *FirmwareNameLabel = nullptr;
    QLabel *OperationLabel = nullptr;
    TPortCombo *PortCombo = nullptr;
    QFileDialog *FirmwareDialog = nullptr;
    TBandCancelButton *CancelWaitButton = nullptr;

    // Bitmap buttons built in code.
    TSimpleBitmapButton *winCloseButton = nullptr;
    TSimpleBitmapButton *winMinimizeButton = nullptr;
    TSimpleBitmapButton *btnSelFirmware = nullptr;
    TSimpleBitmapButton *btnUpdate = nullptr;

    TTitleBarDrag *titleBarDrag = nullptr; // the title-bar drag and its state
    QString firmwareFilename;

    QString loaderPath;
    int commandPause = 200;
    int portWaitPause = 2000;
    int portPollInterval = 100;

    bool procedureRunning = false;
    bool closeRequested = false;
    QEventLoop *waitLoop = nullptr;
};
