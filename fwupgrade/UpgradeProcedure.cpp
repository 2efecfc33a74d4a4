#include "UpgradeProcedure.h"

#include "ComPort.h"
#include "FocuserProtocol.h"
#include "PortUtils.h"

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

TUpgradeProcedure::TUpgradeProcedure(QObject *parent)
    : QObject(parent)
    , loader(new QProcess(this))
{
    pauseTimer.setSingleShot(true);
    connect(&pauseTimer, &QTimer::timeout, this, &TUpgradeProcedure::PauseElapsed);
    pollTimer.setInterval(100);
    connect(&pollTimer, &QTimer::timeout, this, &TUpgradeProcedure::CheckPort);

    // The loader talks to the user in its own window; its output is not ours
    // to read, so it goes where ours goes.
    loader->setProcessChannelMode(QProcess::ForwardedChannels);
    connect(loader, &QProcess::finished, this, &TUpgradeProcedure::LoaderFinished);
    connect(loader, &QProcess::errorOccurred, this, &TUpgradeProcedure::LoaderError);
}

TUpgradeProcedure::~TUpgradeProcedure()
{
    // Only the end of the program gets here with the loader running (the
    // window does not close meanwhile). QProcess then ends and reaps it;
    // nothing is reported any more.
    loader->disconnect(this);
}

void TUpgradeProcedure::SetPauses(int afterCommandMs, int afterPortWaitMs)
{
    commandPause = afterCommandMs;
    portWaitPause = afterPortWaitMs;
}

bool TUpgradeProcedure::Running() const
{
    return state == Switching || state == WaitingForUnplug || state == WaitingForReplug || state == Flashing;
}

bool TUpgradeProcedure::Start(int n, const QString &image)
{
    if (Running())
        return false;
    portNumber = n;
    imagePath = image;
    failure = NoFailure;
    exitCode = -1;
    closeRequested = false;

    // The first transmission opens the port. Nothing is read back: the
    // device answers this command by leaving.
    port = std::make_unique<TComPort>(n);
    try {
        port->PutString(QByteArray::fromStdString(FocuserProtocol::EnterFirmwareUpgrade()));
    } catch (const EComPortError &) {
        port.reset();
        Finish(Failed, PortNotOpened);
        return true;
    }
    SetState(Switching);
    // The port stays open a moment so that the device takes the command
    // before the line goes.
    pauseTimer.start(commandPause);
    return true;
}

bool TUpgradeProcedure::Cancel()
{
    if (state != Switching && state != WaitingForUnplug && state != WaitingForReplug)
        return false;
    Finish(Cancelled, NoFailure);
    return true;
}

bool TUpgradeProcedure::RequestClose()
{
    if (state == Flashing) {
        closeRequested = true;
        return false;
    }
    Cancel();
    return true;
}

void TUpgradeProcedure::SetState(TState next)
{
    state = next;
    emit StateChanged(next);
}

void TUpgradeProcedure::SetPrompt(TPrompt next)
{
    if (prompt == next)
        return;
    prompt = next;
    emit PromptChanged(next);
}

void TUpgradeProcedure::EnterPortWait(TState waitState, TPrompt waitPrompt)
{
    SetState(waitState);
    SetPrompt(waitPrompt);
    // A port that is already where the wait wants it passes at once; the
    // settling pause follows immediately.
    CheckPort();
}

void TUpgradeProcedure::CheckPort()
{
    if (state != WaitingForUnplug && state != WaitingForReplug)
        return;
    const bool wanted = state == WaitingForReplug;
    if (IsComPortConfigured(portNumber) != wanted) {
        if (!pollTimer.isActive())
            pollTimer.start();
        return;
    }
    pollTimer.stop();
    pauseTimer.start(portWaitPause);
}

void TUpgradeProcedure::PauseElapsed()
{
    switch (state) {
    case Switching:
        // Released before the device goes away.
        port.reset();
        EnterPortWait(WaitingForUnplug, UnplugPrompt);
        break;
    case WaitingForUnplug:
        EnterPortWait(WaitingForReplug, ReplugPrompt);
        break;
    case WaitingForReplug:
        StartLoader();
        break;
    default:
        break;
    }
}

void TUpgradeProcedure::StartLoader()
{
    SetState(Flashing);
    SetPrompt(LoaderPrompt);
    // One argument each, never parsed by a shell. A loader that cannot be
    // started reports it through errorOccurred, possibly before start()
    // returns.
    loader->start(loaderPath, FlashLoaderArguments(portNumber, imagePath));
}

void TUpgradeProcedure::LoaderFinished(int code, QProcess::ExitStatus status)
{
    if (state != Flashing)
        return;
    exitCode = status == QProcess::NormalExit ? code : -1;
    if (exitCode == 0)
        Finish(Done, NoFailure);
    else
        Finish(Failed, LoaderFailed);
}

void TUpgradeProcedure::LoaderError(QProcess::ProcessError error)
{
    // A crash or a lost process ends in finished(); only a loader that never
    // started has nothing more to say.
    if (state != Flashing || error != QProcess::FailedToStart)
        return;
    exitCode = -1;
    Finish(Failed, LoaderFailed);
}

void TUpgradeProcedure::Finish(TState outcome, TFailure why)
{
    pauseTimer.stop();
    pollTimer.stop();
    port.reset();
    failure = why;
    SetPrompt(NoPrompt);
    SetState(outcome);
    emit Finished(outcome, why);
}
