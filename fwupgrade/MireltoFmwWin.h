#pragma once

#include "UpgradeProcedure.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QFileDialog;
class QFrame;
class QLabel;
class QMouseEvent;
class TBandCancelButton;
class TPortCombo;
class TSimpleBitmapButton;

// The firmware upgrade window: port list, firmware file choice, and the
// prompts and results of the upgrade procedure (TUpgradeProcedure), which
// it starts and to which it forwards the user's way out and a close.
class TMireltoFmwWindow : public QWidget
{
    Q_OBJECT

public:
    explicit TMireltoFmwWindow(QWidget *parent = nullptr);
    ~TMireltoFmwWindow() override;

    QString FirmwareFilename() const { return firmwareFilename; }
    bool ProcedureRunning() const { return procedure->Running(); }

    // The loader program; by default the one FindFlashLoader picks.
    QString LoaderPath() const { return procedure->LoaderPath(); }
    void SetLoaderPath(const QString &path) { procedure->SetLoaderPath(path); }

    // The pauses of the procedure: after the switch command (200 ms by
    // default) and after each of the two port waits (2000 ms).
    void SetPauses(int afterCommandMs, int afterPortWaitMs) { procedure->SetPauses(afterCommandMs, afterPortWaitMs); }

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
    // The file dialog, made on first use.
    QFileDialog *Dialog();
    void btnUpdateClick(QObject *Sender);
    void winCloseButtonClick(QObject *Sender);
    void winMinimizeButtonClick(QObject *Sender);

    // What the procedure tells the window.
    void ProcedureStateChanged(TUpgradeProcedure::TState state);
    void ProcedurePromptChanged(TUpgradeProcedure::TPrompt prompt);
    void ProcedureFinished(TUpgradeProcedure::TState outcome, TUpgradeProcedure::TFailure failure);

    int SelectedPortNumber() const;
    void SetProcedureControlsEnabled(bool enabled);
    void ShowPrompt(const QString &caption, const QColor &band);
    // A modal message box with one OK button that leaves the event loop to
    // the application; `then` runs once it is answered.
    void ShowMessage(bool error, const QString &text, std::function<void()> then = {});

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

    QString firmwareFilename;

    TUpgradeProcedure *procedure;
};
