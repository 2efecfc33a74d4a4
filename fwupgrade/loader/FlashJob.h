#pragma once

#include "FlashProgressParser.h"

#include <QList>
#include <QObject>
#include <QProcess>
#include <QStringList>

// Runs stm32flash once per step, one step after the other, and reports what
// it sees. The job stops at the first step that fails.
class TFlashJob : public QObject
{
    Q_OBJECT

public:
    struct TStep
    {
        QString title;
        QStringList arguments;
    };

    // The steps for flashing `imagePath` at the start of flash through
    // `device`: erase the whole flash, then write and verify the image.
    // `serialMode` is stm32flash's -m value, "8e1" on a real line.
    static QList<TStep> FlashSteps(const QString &device, const QString &imagePath, const QString &serialMode);

    TFlashJob(const QString &program, const QList<TStep> &steps, QObject *parent = nullptr);

    void Start();
    bool Running() const;

signals:
    void StepStarted(int index, const QString &title);
    // Write percentage of the current step (0..100), -1 when it has none.
    void Progress(int percent, bool verifying);
    // ok: every step ended with exit code 0. message: what went wrong.
    void Finished(bool ok, const QString &message);

private:
    void StartStep();
    void ReadOutput();
    void StepFinished(int exitCode, QProcess::ExitStatus status);
    void StepError(QProcess::ProcessError error);
    void Fail(const QString &message);

    QString program;
    QList<TStep> steps;
    int current = -1;
    QProcess *process;
    TFlashProgressParser parser;
    bool finished = false;
};
