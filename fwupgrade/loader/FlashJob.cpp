/*
 * Runs a list of stm32flash command lines one after the other on a single QProcess and turns its
 * output and exits into signals. StartStep launches a step; StepFinished comes back to it for the
 * next one or ends the job through Fail. In between, ReadOutput feeds the parser, whose messages
 * later explain a non-zero exit code.
 */
#include "FlashJob.h"

#include <cstdio>

QList<TFlashJob::TStep> TFlashJob::FlashSteps(const QString &device, const QString &imagePath,
                                              const QString &serialMode)
{
    const QStringList line = {QStringLiteral("-b"), QStringLiteral("115200"), QStringLiteral("-m"), serialMode};
    return {
        // -o without a range erases the whole flash (mass erase).
        {QStringLiteral("Erasing the flash"), line + QStringList{QStringLiteral("-o"), device}},
        // The bootloader is already listening (-c: no second 0x7F), and the
        // flash is already blank (-e 0: no page erase).
        {QStringLiteral("Writing the firmware"),
         line + QStringList{QStringLiteral("-c"), QStringLiteral("-e"), QStringLiteral("0"), QStringLiteral("-w"),
                            imagePath, QStringLiteral("-v"), QStringLiteral("-S"), QStringLiteral("0x08000000"),
                            device}},
    };
}

TFlashJob::TFlashJob(const QString &program, const QList<TStep> &steps, QObject *parent)
    : QObject(parent)
    , program(program)
    , steps(steps)
    , process(new QProcess(this))
{
    // Error text arrives on the same channel as normal output, so ReadOutput sees both.
    process->setProcessChannelMode(QProcess::MergedChannels);
    connect(process, &QProcess::readyReadStandardOutput, this, &TFlashJob::ReadOutput);
    connect(process, &QProcess::finished, this, &TFlashJob::StepFinished);
    connect(process, &QProcess::errorOccurred, this, &TFlashJob::StepError);
}

void TFlashJob::Start()
{
    current = -1;
    finished = false;
    StartStep();
}

bool TFlashJob::Running() const
{
    // Before the first Start, current is still -1, so an unused job does not count as running.
    return !finished && current >= 0;
}

void TFlashJob::StartStep()
{
    // Start leaves current at -1, so the first call lands on step 0. With two steps the third call
    // finds 2 >= 2 and reports success; an empty list does so at once, still inside Start.
    ++current;
    if (current >= steps.size()) {
        finished = true;
        emit Finished(true, QString());
        return;
    }
    // A fresh parser keeps one step's percentage and messages out of the next.
    parser = TFlashProgressParser();
    emit StepStarted(current, steps[current].title);
    emit Progress(-1, false);
    process->start(program, steps[current].arguments);
}

void TFlashJob::ReadOutput()
{
    const QByteArray chunk = process->readAllStandardOutput();
    // Whatever stm32flash says also goes to our own output, for a terminal.
    fwrite(chunk.constData(), 1, size_t(chunk.size()), stdout);
    fflush(stdout);
    if (parser.Feed(chunk))
        emit Progress(parser.Percent(), parser.Verifying());
}

void TFlashJob::StepFinished(int exitCode, QProcess::ExitStatus status)
{
    if (finished)
        return;
    // Drains what is left first, so that the parser has the last lines before Messages is read
    // below.
    ReadOutput();
    if (status != QProcess::NormalExit) {
        Fail(QStringLiteral("%1: stm32flash stopped unexpectedly.").arg(steps[current].title));
        return;
    }
    if (exitCode != 0) {
        QString message = QStringLiteral("%1 failed (stm32flash exit code %2).").arg(steps[current].title).arg(exitCode);
        const QStringList said = parser.Messages();
        if (!said.isEmpty())
            message += QLatin1Char('\n') + said.join(QLatin1Char('\n'));
        Fail(message);
        return;
    }
    StartStep();
}

void TFlashJob::StepError(QProcess::ProcessError error)
{
    if (finished || error != QProcess::FailedToStart)
        return; // the other errors end in finished()
    // A program that never started emits no finished signal, so the job has to be ended here.
    Fail(QStringLiteral("Cannot start %1: %2.").arg(program, process->errorString()));
}

void TFlashJob::Fail(const QString &message)
{
    finished = true;
    emit Finished(false, message);
}
