#pragma once

#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <functional>

#include "FakeLoader.h"
#include "ModalCloser.h"

class QLabel;
class QWidget;

class TPtyPeer;

// A TPtyPeer on a thread of its own, so that it reads what the window sends
// whatever the test's own thread is busy with (an observer callback waiting
// for the command, a modal box being answered).
class TThreadedPtyPeer : public QObject
{
    Q_OBJECT

public:
    TThreadedPtyPeer();
    ~TThreadedPtyPeer() override;

    bool Open(const QString &dir, int com);
    void Vanish();
    bool IsOpen() const;
    QString ErrorString() const;

    // Bytes received so far (delivered to this thread).
    QByteArray Received() const { return received; }
    void ClearReceived() { received.clear(); }
    bool WaitForReceived(const QByteArray &bytes, int timeoutMs = 10000);

private:
    QThread *thread;
    TPtyPeer *peer;
    QByteArray received;
};

// Clicks `button` (real press and release) and answers the file dialog it
// opens: types `path` into its file name box and clicks Open, or, when
// `path` is empty, clicks Cancel. Returns false if no dialog came.
bool ClickAndAnswerFileDialog(QWidget *button, const QString &path);

// Clicks `button` and answers the file dialog it opens as a user typing
// fast does: types `path` (a full path) into the name box, waits for the
// completion list to open, and presses Return. False if no dialog came.
bool TypeIntoFileDialog(QWidget *button, const QString &path);

// Watches the upgrade window while a procedure runs (it looks on timer ticks
// of the event loop, as the procedure runs on them): records every distinct
// look of the prompt band and every message box, which it answers as a user
// would (TModalCloser). Callbacks let a test act like the user
// would.
class TProcedureObserver : public QObject
{
    Q_OBJECT

public:
    struct TBand
    {
        bool visible = false;
        QString caption;
        QColor colour;
        bool operator==(const TBand &o) const
        {
            return visible == o.visible && (!visible || (caption == o.caption && colour == o.colour));
        }
    };
    using TMessage = TModalCloser::TSeen;

    explicit TProcedureObserver(QWidget *window);

    QList<TBand> Bands() const { return bands; }
    QList<TMessage> Messages() const;

    // Called once for each new look of the band.
    std::function<void(const TBand &)> onBand;
    // Called when a message box appears, before it is answered.
    std::function<void(const TMessage &)> onMessage;

    static TBand Hidden() { return TBand(); }

    // Takes a look now (the observer also looks on its own every 5 ms
    // while events are handled).
    void Tick();

private:

    QLabel *band;
    QTimer timer;
    QList<TBand> bands;
    TModalCloser closer;
};

// "hidden" or "<caption> on #rrggbb", one per look, for comparisons.
QStringList Describe(const QList<TProcedureObserver::TBand> &bands);
