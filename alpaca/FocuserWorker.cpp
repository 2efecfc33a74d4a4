#include "FocuserWorker.h"

#include <QPointer>
#include <QThread>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<bool> wireLogging{false};

} // namespace

void TFocuserWorker::SetWireLogging(bool on)
{
    wireLogging = on;
}

bool TFocuserState::operator==(const TFocuserState &o) const
{
    return link == o.link && connecting == o.connecting && position == o.position && busy == o.busy
        && temperatureKnown == o.temperatureKnown && temperature == o.temperature && path == o.path
        && firmware == o.firmware && serialNumber == o.serialNumber && calibrated == o.calibrated
        && locked == o.locked && currents == o.currents && speeds == o.speeds && linkMessage == o.linkMessage
        && focusPoints == o.focusPoints && compensation == o.compensation;
}

bool TFocuserState::TCompensation::operator==(const TCompensation &o) const
{
    const TCoefficientFit::TResult &a = suggestion;
    const TCoefficientFit::TResult &b = o.suggestion;
    return enabled == o.enabled && sensorAvailable == o.sensorAvailable
        && parameters.coefficient == o.parameters.coefficient && parameters.windowSeconds == o.parameters.windowSeconds
        && parameters.smallestCorrection == o.parameters.smallestCorrection && average == o.average
        && referenceTemperature == o.referenceTemperature && referencePosition == o.referencePosition
        && appliedOffset == o.appliedOffset && a.status == b.status && a.coefficient == b.coefficient
        && a.intercept == b.intercept && a.spread == b.spread && a.points == b.points && a.used == b.used
        && a.rangeDegrees == b.rangeDegrees && a.why == b.why;
}

TFocuserWorker::TFocuserWorker()
    : core(port, *this)
{
    qRegisterMetaType<TFocuserState>();
    // Straight from the worker's thread: one whole line per call, each
    // already naming its port, and nothing queued for the server's thread.
    if (wireLogging)
        core.WireLog().SetSink([](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); });
}

TFocuserWorker::~TFocuserWorker() = default;

void TFocuserWorker::Run(TJob job, QObject *receiver, std::function<void(const QString &)> done)
{
    QPointer<QObject> target(receiver);
    QMetaObject::invokeMethod(
        this,
        [this, job = std::move(job), target, done = std::move(done)] {
            // The state is published before done is queued, so the outcome is not announced ahead
            // of the state it led to. If the receiver is gone by then, done is dropped.
            const QString result = job(*this);
            Publish();
            Schedule();
            if (done && target)
                QMetaObject::invokeMethod(target, [done, result] { done(result); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

QString TFocuserWorker::Connect(const QString &path)
{
    // Published now because core.Connect blocks this thread; the final state follows from Run once
    // the job returns.
    connecting = true;
    Publish();
    std::string error;
    const bool ok = core.Connect(path.toStdString(), &error);
    connecting = false;
    temperatureKnown = false;
    if (!ok) {
        linkMessage = QString::fromStdString(error);
        return linkMessage;
    }
    linkMessage.clear();
    // The first poll at once, so that position and temperature (or the
    // absence of a sensor) are known when the connection is reported.
    core.Tick();
    // Stays false if the link failed during that first poll.
    temperatureKnown = core.LinkState() == TMireltoFocuserCore::TLinkState::Ok;
    return QString();
}

void TFocuserWorker::Disconnect(const QString &why)
{
    // The timer does not exist until the first Schedule.
    if (timer)
        timer->stop();
    core.Disconnect();
    temperatureKnown = false;
    // Set after core.Disconnect, because LinkStateChanged clears the message for any state but a
    // lost link.
    linkMessage = why;
}

void TFocuserWorker::ApplySettings(const TMotionSettings &s)
{
    core.SetReversed(s.reversed);
    core.SetNegativeTravel(s.negativeTravel);
    core.SetBacklash(s.backlashEnabled, s.backlashSteps);
    core.SetMaxPosition(s.maxPosition);
    // The core counts its positions the other way round when reversed.
    TTempCompensation::TParameters p;
    p.coefficient = s.reversed ? -s.compensationCoefficient : s.compensationCoefficient;
    p.windowSeconds = s.compensationWindowSeconds;
    p.smallestCorrection = s.compensationSmallestCorrection;
    p = TTempCompensation::Clamped(p);
    const TTempCompensation::TParameters &had = core.Compensation().Parameters();
    if (p.coefficient != had.coefficient || p.windowSeconds != had.windowSeconds
        || p.smallestCorrection != had.smallestCorrection)
        core.SetTempCompensationParameters(p);
    // The core takes the reference when it is switched on, at once or with
    // the connection that follows.
    core.SetTempCompensation(s.compensationEnabled);
}

void TFocuserWorker::TickNow()
{
    const bool wasUp = core.LinkState() == TMireltoFocuserCore::TLinkState::Ok;
    core.Tick();
    // A tick on a working link asks for the temperature too.
    if (wasUp && core.LinkState() == TMireltoFocuserCore::TLinkState::Ok)
        temperatureKnown = true;
    Publish();
    Schedule();
}

void TFocuserWorker::Schedule()
{
    // Created on first use and not in the constructor, so that the timer belongs to the thread
    // that starts it.
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, &TFocuserWorker::TickNow);
    }
    // Only a closed link stops the ticks; a lost one goes on being ticked.
    if (core.LinkState() == TMireltoFocuserCore::TLinkState::Closed) {
        timer->stop();
        return;
    }
    // The core says when it wants the next tick: soon while a move is under
    // way, so that its end is seen at once, else at its polling period. A
    // job that started a move may bring the next tick forward, never put it
    // off.
    const int next = core.NextTickMs();
    // With 800 ms left and 50 wanted the timer restarts at 50; with 30 left it is not touched.
    if (!timer->isActive() || timer->remainingTime() > next)
        timer->start(next);
}

void TFocuserWorker::Publish()
{
    TFocuserState s;
    s.link = core.LinkState();
    s.connecting = connecting;
    s.position = core.Position();
    s.busy = core.MotionState() == TMireltoFocuserCore::TMotionState::Busy;
    s.temperatureKnown = temperatureKnown && s.link == TMireltoFocuserCore::TLinkState::Ok;
    s.temperature = core.Temperature();
    s.path = QString::fromStdString(core.Path());
    s.firmware = QString::fromStdString(core.Firmware());
    s.serialNumber = QString::fromStdString(core.SerialNumber());
    s.calibrated = core.Calibrated();
    s.locked = core.Locked();
    s.currents = core.Currents();
    s.speeds = core.Speeds();
    s.linkMessage = linkMessage;
    s.focusPoints = core.Compensation().Suggestion().points;
    const TTempCompensation &c = core.Compensation();
    s.compensation.enabled = c.Enabled();
    s.compensation.sensorAvailable = c.SensorAvailable() && s.link == TMireltoFocuserCore::TLinkState::Ok;
    s.compensation.parameters = c.Parameters();
    s.compensation.average = c.Average();
    if (c.HasReference()) {
        s.compensation.referenceTemperature = c.ReferenceTemperature();
        s.compensation.referencePosition = c.ReferencePosition();
    }
    s.compensation.appliedOffset = c.AppliedOffset();
    s.compensation.suggestion = c.Suggestion();
    if (s == published)
        return;
    published = s;
    emit StateChanged(s);
}

void TFocuserWorker::PositionChanged(const std::string &message)
{
    if (correcting && core.MotionState() != TMireltoFocuserCore::TMotionState::Busy)
        EndCorrection();
    if (!message.empty())
        emit LogLine(QString::fromStdString(message));
}

// Nothing to do here or in the two callbacks below: Publish reads these values from the core after
// the tick or job.
void TFocuserWorker::TemperatureChanged()
{
}

void TFocuserWorker::DriveSettingsChanged()
{
}

void TFocuserWorker::LockChanged()
{
}

void TFocuserWorker::LinkStateChanged(const std::string &message)
{
    const bool lost = core.LinkState() == TMireltoFocuserCore::TLinkState::Lost;
    linkMessage = lost ? QString::fromStdString(message) : QString();
    if (!lost)
        temperatureKnown = false;
    emit LogLine(QString::fromStdString(message));
}

void TFocuserWorker::CompensationChanged(const std::string &)
{
    // A correction is a move of the core's own that changes the offset
    // applied since the reference; a new reference sets it back to 0
    // without moving.
    const TTempCompensation &c = core.Compensation();
    const bool moving = core.MotionState() == TMireltoFocuserCore::TMotionState::Busy;
    if (!correcting && moving && c.AppliedOffset() != lastApplied && c.ReferencePosition() == lastReference) {
        correcting = true;
        // The move has just started: the focuser is still where it was.
        correctionFrom = core.Position();
    }
    lastApplied = c.AppliedOffset();
    lastReference = c.ReferencePosition();
}

void TFocuserWorker::ClientMoveStarts()
{
    if (correcting)
        EndCorrection();
}

void TFocuserWorker::EndCorrection()
{
    correcting = false;
    emit CorrectionMade(correctionFrom, core.Position());
}

void TFocuserWorker::Log(TMireltoFocuserCore::TLogLevel level, const std::string &text)
{
    // Debug lines are dropped here and do not reach the owner.
    if (level != TMireltoFocuserCore::TLogLevel::Debug)
        emit LogLine(QString::fromStdString(text));
}
