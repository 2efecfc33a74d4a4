#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP (Terminate), SIGUSR1 (User1) and SIGUSR2
// (User2) into Qt
// signals on the event loop (the classic self-pipe: the handler only writes
// one byte), so that the program can remove its port entry and write its
// files before it ends.
class TSignalPipe : public QObject
{
    Q_OBJECT

public:
    explicit TSignalPipe(QObject *parent = nullptr);
    ~TSignalPipe() override;

    bool IsValid() const { return notifier != nullptr; }

signals:
    void Terminate(int signalNumber);
    void User1();
    void User2();

private:
    void ReadSignal();
    QSocketNotifier *notifier = nullptr;
};
