/*
 * Relays the calls of the server's thread to a worker on a thread of its own, and keeps a copy of
 * the state that worker publishes. A command is wrapped as a job, passed through Queue() and
 * reported by a callback whose empty string means success. Reads use the local copies of state and
 * settings alone, without a lock, so everything outside the job lambdas belongs to this object's
 * thread. Positions are mirrored here on their way in and out when the direction is reversed; the
 * core never sees Alpaca positions.
 */
#include "AlpacaFocuser.h"

#include <algorithm>
#include <memory>

TAlpacaFocuser::TAlpacaFocuser(QObject *parent)
    : QObject(parent)
    , worker(new TFocuserWorker)
{
    thread.setObjectName(QStringLiteral("focuser"));
    // The worker is made without a parent because Qt does not move an object that has one; the
    // destructor therefore deletes it by hand.
    worker->moveToThread(&thread);
    // With this as context and the worker living on another thread, the lambda is queued to this
    // object's thread, the one that reads state.
    connect(worker, &TFocuserWorker::StateChanged, this, [this](const TFocuserState &s) {
        state = s;
        // Ends the wait begun in Command(): the first state that is no longer busy gives the end
        // position. If the link went meanwhile, the move is dropped unrecorded, as its end is not
        // known.
        if (commandMove && (!Connected() || !state.busy)) {
            commandMove = false;
            if (Connected())
                emit MoveQueued(commandMoveFrom, Position());
        }
        emit StateChanged();
    });
    connect(worker, &TFocuserWorker::LogLine, this, &TAlpacaFocuser::LogLine);
    connect(worker, &TFocuserWorker::CorrectionMade, this, [this](qint64 from, qint64 to) {
        const auto alpaca = [this](qint64 p) { return settings.reversed ? std::max<qint64>(0, qint64(settings.maxPosition) - p) : p; };
        emit CorrectionMade(alpaca(from), alpaca(to));
    });
    // Started once the connections are made, so that no signal of the worker goes unheard.
    thread.start();
}

TAlpacaFocuser::~TAlpacaFocuser()
{
    // The port is closed on the worker's thread, after whatever it is doing.
    QMetaObject::invokeMethod(worker, [w = worker] { w->Disconnect(); }, Qt::BlockingQueuedConnection);
    // The order matters: quit() ends the event loop, wait() returns when the thread has finished,
    // and only then may this thread delete the worker.
    thread.quit();
    thread.wait();
    delete worker;
}

qint64 TAlpacaFocuser::Position() const
{
    // With maxPosition 10000 and reversed, core position 2500 reads as 7500, and 10200 gives -200,
    // which becomes 0. Only the lower end is limited here.
    const qint64 p = settings.reversed ? qint64(settings.maxPosition) - state.position : state.position;
    return std::max<qint64>(0, p);
}

QString TAlpacaFocuser::NotConnectedMessage() const
{
    if (state.link == TMireltoFocuserCore::TLinkState::Lost)
        return state.linkMessage.isEmpty() ? QStringLiteral("The focuser was lost; it is reconnected when it answers again.")
                                           : state.linkMessage;
    // While a new attempt is under way the link message is left out and the plain sentence below
    // is given.
    if (!state.linkMessage.isEmpty() && !state.connecting)
        return QStringLiteral("The focuser is not connected: %1").arg(state.linkMessage);
    return QStringLiteral("The focuser is not connected.");
}

void TAlpacaFocuser::Queue(TFocuserWorker::TJob job, TDone done)
{
    // The wrapper lets callers pass an empty done; calling an empty std::function would throw.
    worker->Run(std::move(job), this, [done = std::move(done)](const QString &result) {
        if (done)
            done(result);
    });
}

void TAlpacaFocuser::SetSettings(const TMotionSettings &s)
{
    // Compared before settings is overwritten. The points are sent again only if SetFocusPoints()
    // has been called, since an empty list would otherwise replace the core's own.
    const bool turned = s.reversed != settings.reversed || s.maxPosition != settings.maxPosition;
    settings = s;
    Queue([s](TFocuserWorker &w) {
        w.ApplySettings(s);
        return QString();
    }, {});
    // The core's positions of the points count the other way now.
    if (turned && focusPointsGiven)
        SendFocusPoints();
}

void TAlpacaFocuser::SetFocusPoints(const std::vector<TCoefficientFit::TFocusPoint> &points)
{
    // Kept in Alpaca positions, so that each later change of direction or range mirrors the
    // originals and not an already mirrored copy.
    focusPoints = points;
    focusPointsGiven = true;
    SendFocusPoints();
}

void TAlpacaFocuser::SendFocusPoints()
{
    std::vector<TCoefficientFit::TFocusPoint> core = focusPoints;
    if (settings.reversed)
        for (TCoefficientFit::TFocusPoint &p : core)
            p.position = double(settings.maxPosition) - p.position;
    Queue([core = std::move(core)](TFocuserWorker &w) {
        w.Core().SetFocusPoints(core);
        return QString();
    }, {});
}

void TAlpacaFocuser::Connect(const QString &path, TDone done)
{
    // Counted before the job is queued, so Connecting() is true as soon as this returns. A count,
    // not a flag, because a Disconnect() may be asked for before this has finished. The callback
    // lowers it before calling done, which then no longer sees its own request as pending.
    ++pendingLinkChanges;
    connectAskedLast = true;
    const TMotionSettings s = settings;
    Queue([path, s](TFocuserWorker &w) {
        w.ApplySettings(s);
        return w.Connect(path);
    }, [this, done = std::move(done)](const QString &error) {
        --pendingLinkChanges;
        if (done)
            done(error);
    });
}

void TAlpacaFocuser::Disconnect(TDone done, const QString &why)
{
    ++pendingLinkChanges;
    connectAskedLast = false;
    Queue([why](TFocuserWorker &w) {
        w.Disconnect(why);
        return QString();
    }, [this, done = std::move(done)](const QString &error) {
        --pendingLinkChanges;
        if (done)
            done(error);
    });
}

void TAlpacaFocuser::Move(qint64 target, TDone done)
{
    const qint64 max = settings.maxPosition;
    const qint64 clamped = std::clamp<qint64>(target, 0, max);
    // For a maximum of 10000, target 12000 is clamped to 10000 and, if reversed, goes to the core
    // as 0. Clamping first keeps the value from being negative when it is cast to uint32_t.
    const qint64 coreTarget = settings.reversed ? max - clamped : clamped;
    const qint64 from = Position();
    ++pendingMoves;
    Queue([coreTarget](TFocuserWorker &w) {
        // Asked again on the worker, as the link may have dropped since the move was queued;
        // ClientMoveStarts() is then not reached.
        if (w.Core().LinkState() != TMireltoFocuserCore::TLinkState::Ok)
            return QStringLiteral("The focuser is not connected.");
        w.ClientMoveStarts();
        return w.Core().MoveAbsolute(uint32_t(coreTarget)) ? QString() : QStringLiteral("The focuser did not take the move.");
    }, [this, from, clamped, done = std::move(done)](const QString &error) {
        --pendingMoves;
        // Recorded once the focuser has taken it: a move it refused, or
        // one that found it no longer connected, never happened.
        if (error.isEmpty())
            emit MoveQueued(from, clamped);
        else
            emit LogLine(error);
        if (done)
            done(error);
    });
}

void TAlpacaFocuser::Halt(TDone done)
{
    // pendingMoves is left alone: the callback of each queued move lowers it.
    Queue([](TFocuserWorker &w) {
        return w.Core().Abort() ? QString() : QStringLiteral("The focuser did not take the stop command.");
    }, std::move(done));
}

void TAlpacaFocuser::WriteCurrents(const FocuserProtocol::TCurrents &currents, TDone done)
{
    // Captured by value, because the job may run after the caller's reference has gone.
    Queue([currents](TFocuserWorker &w) {
        return w.Core().WriteCurrents(currents) ? QString() : QStringLiteral("The focuser did not take the currents.");
    }, std::move(done));
}

void TAlpacaFocuser::WriteSpeeds(const FocuserProtocol::TSpeeds &speeds, TDone done)
{
    Queue([speeds](TFocuserWorker &w) {
        return w.Core().WriteSpeeds(speeds) ? QString() : QStringLiteral("The focuser did not take the speeds.");
    }, std::move(done));
}

void TAlpacaFocuser::ApplyPreset(FocuserProtocol::TPreset preset, TDone done)
{
    Queue([preset](TFocuserWorker &w) {
        return w.Core().ApplyPreset(preset) ? QString() : QStringLiteral("The focuser did not take the preset.");
    }, std::move(done));
}

void TAlpacaFocuser::StoreParameters(TDone done)
{
    Queue([](TFocuserWorker &w) {
        return w.Core().StoreParameters() ? QString() : QStringLiteral("The focuser did not store its parameters.");
    }, std::move(done));
}

void TAlpacaFocuser::SetLocked(bool on, TDone done)
{
    Queue([on](TFocuserWorker &w) {
        return w.Core().SetLocked(on) ? QString() : QStringLiteral("The focuser did not take the motor hold command.");
    }, std::move(done));
}

void TAlpacaFocuser::SetTempCompensation(bool on, TDone done)
{
    // Changed here at once, so Settings() shows the new switch before the core has it. The focus
    // points need no resending, as direction and range stay the same.
    settings.compensationEnabled = on;
    Queue([s = settings](TFocuserWorker &w) {
        w.ApplySettings(s);
        return QString();
    }, std::move(done));
}

// A reversed focuser counts the other way: the core's offsets and slopes
// change their sign, its positions are mirrored.
std::optional<qint64> TAlpacaFocuser::CompensationReferencePosition() const
{
    const std::optional<qint64> p = state.compensation.referencePosition;
    if (!p || !settings.reversed)
        return p;
    return std::max<qint64>(0, qint64(settings.maxPosition) - *p);
}

qint64 TAlpacaFocuser::CompensationAppliedOffset() const
{
    // An offset is a difference, so only its sign turns: with maximum 10000, a core move from 1000
    // to 1040 (+40) is 9000 to 8960 (-40) here.
    return settings.reversed ? -state.compensation.appliedOffset : state.compensation.appliedOffset;
}

TCoefficientFit::TResult TAlpacaFocuser::Suggestion() const
{
    TCoefficientFit::TResult r = state.compensation.suggestion;
    // Mirrors the fitted line: position 12 * t + 4000 with maximum 10000 becomes -12 * t + 6000;
    // at t = 10 that is 5880, which is 10000 - 4120. A result with another status is returned as
    // it came.
    if (settings.reversed && r.status == TCoefficientFit::TStatus::Ok) {
        r.coefficient = -r.coefficient;
        r.intercept = double(settings.maxPosition) - r.intercept;
    }
    return r;
}

void TAlpacaFocuser::Command(const FocuserProtocol::TParsedCommand &command, const QString &text,
                             std::function<void(const TCommandAnswer &)> done)
{
    // Shared by the job, which fills it on the worker, and the callback, which reads it
    // afterwards. The job's own string stays empty, as the outcome travels in here.
    auto answer = std::make_shared<TCommandAnswer>();
    // The core takes these as moves of the client's own.
    const bool clientMove = command.command == FocuserProtocol::TCommand::GoTo
        || command.command == FocuserProtocol::TCommand::JogIn || command.command == FocuserProtocol::TCommand::JogOut;
    const bool move = clientMove && Connected();
    const qint64 from = Position();
    Queue([command, wire = text.toStdString(), answer, clientMove](TFocuserWorker &w) {
        if (clientMove)
            w.ClientMoveStarts();
        std::string reply;
        answer->result = w.Core().PassThrough(command, wire, &reply);
        // Latin-1 maps every byte to one character, so the reply keeps its length whatever bytes
        // it holds.
        answer->reply = QString::fromLatin1(reply);
        switch (answer->result) {
        case TMireltoFocuserCore::TPassResult::Ok:
            break;
        case TMireltoFocuserCore::TPassResult::NoReply:
            answer->message = QStringLiteral("The focuser did not answer %1 within %2 ms.")
                                  .arg(QString::fromStdString(wire))
                                  .arg(TMireltoFocuserCore::ReplyTimeoutMs);
            break;
        case TMireltoFocuserCore::TPassResult::NotConnected:
            break;
        }
        return QString();
    }, [this, answer, move, from, done = std::move(done)](const QString &) {
        // The published state came before this: the message of a focuser
        // that is not there is the one every other call gives.
        if (answer->result == TMireltoFocuserCore::TPassResult::NotConnected)
            answer->message = NotConnectedMessage();
        // A client's move too: recorded once it has ended.
        if (move && answer->result == TMireltoFocuserCore::TPassResult::Ok) {
            // If the focuser is still busy, the StateChanged handler records the move when it
            // ends; if not, it has already ended and is recorded here.
            commandMoveFrom = from;
            commandMove = state.busy;
            if (!commandMove)
                emit MoveQueued(from, Position());
        }
        if (done)
            done(*answer);
    });
}
