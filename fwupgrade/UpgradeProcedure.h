#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

class TComPort;

// The loader's fixed options for port `portNumber` and image `imagePath`,
// the image path being one argument whatever characters it holds.
QStringList FlashLoaderArguments(int portNumber, const QString &imagePath);

// The firmware upgrade: switches the focuser into its loader with one
// command, follows the device through its power and USB cycle (its port goes
// away, then comes back) and runs the flash loader, whose exit code is the
// verdict. Everything happens on timer ticks and process signals of the
// thread's event loop, so the window that shows the prompts stays responsive
// and never waits inside a handler.
//
//     Idle -> Switching -> WaitingForUnplug -> WaitingForReplug -> Flashing -> Done
//
// Switching holds the port open for a moment after the command, so that the
// device reads it; each port wait ends once the port is seen gone (or back)
// and a settling pause has passed. Failed ends a run whose port cannot be
// opened or whose loader does not succeed; Cancelled one the user abandoned.
// A run can be abandoned up to the end of the second wait; the loader, once
// started, is never cut short, since that would leave the focuser half
// written.
class TUpgradeProcedure : public QObject
{
    Q_OBJECT

public:
    enum TState { Idle, Switching, WaitingForUnplug, WaitingForReplug, Flashing, Done, Failed, Cancelled };
    Q_ENUM(TState)

    enum TFailure { NoFailure, PortNotOpened, LoaderFailed };
    Q_ENUM(TFailure)

    // What the operator is asked to do: unplug (after the command), plug in
    // again (after the port went away), nothing more while the loader runs.
    enum TPrompt { NoPrompt, UnplugPrompt, ReplugPrompt, LoaderPrompt };
    Q_ENUM(TPrompt)

    explicit TUpgradeProcedure(QObject *parent = nullptr);
    ~TUpgradeProcedure() override;

    QString LoaderPath() const { return loaderPath; }
    void SetLoaderPath(const QString &path) { loaderPath = path; }

    // The pause after the switch command (200 ms) and the settling pause
    // after each of the two port waits (2000 ms).
    void SetPauses(int afterCommandMs, int afterPortWaitMs);
    int CommandPause() const { return commandPause; }
    int PortWaitPause() const { return portWaitPause; }
    // How often a port wait looks at the port (100 ms).
    void SetPortPollInterval(int ms) { pollTimer.setInterval(ms); }
    int PortPollInterval() const { return pollTimer.interval(); }

    // Sends the switch command to COM `portNumber` and starts a run that
    // flashes `imagePath`. A port that cannot be opened ends the run at once
    // in Failed (PortNotOpened). False, and nothing happens, while a run is
    // under way.
    bool Start(int portNumber, const QString &imagePath);

    // The user abandons the run: ends it in Cancelled while it is switching
    // or waiting for the port. False (nothing changes) in any other state.
    bool Cancel();
    // The window is asked to close. True when it may close now: nothing
    // runs, or the run was abandoned (Cancelled). While the loader runs the
    // request is kept (CloseRequested) and the answer is false; the run ends
    // as usual, and the window closes after it.
    bool RequestClose();
    bool CloseRequested() const { return closeRequested; }

    TState State() const { return state; }
    bool Running() const;
    TPrompt Prompt() const { return prompt; }
    int PortNumber() const { return portNumber; }
    TFailure Failure() const { return failure; }
    // The loader's exit code; -1 when it could not be started or crashed.
    int LoaderExitCode() const { return exitCode; }

signals:
    void StateChanged(TUpgradeProcedure::TState state);
    void PromptChanged(TUpgradeProcedure::TPrompt prompt);
    // The run is over: outcome is Done, Failed or Cancelled.
    void Finished(TUpgradeProcedure::TState outcome, TUpgradeProcedure::TFailure failure);

private:
    void SetState(TState next);
    void SetPrompt(TPrompt next);
    void EnterPortWait(TState waitState, TPrompt waitPrompt);
    void CheckPort();
    void PauseElapsed();
    void StartLoader();
    void LoaderFinished(int code, QProcess::ExitStatus status);
    void LoaderError(QProcess::ProcessError error);
    void Finish(TState outcome, TFailure why);

    QString loaderPath;
    int commandPause = 200;
    int portWaitPause = 2000;

    TState state = Idle;
    TPrompt prompt = NoPrompt;
    TFailure failure = NoFailure;
    int portNumber = 0;
    QString imagePath;
    int exitCode = -1;
    bool closeRequested = false;

    std::unique_ptr<TComPort> port; // open only while switching
    QTimer pauseTimer;
    QTimer pollTimer;
    QProcess *loader;
};
