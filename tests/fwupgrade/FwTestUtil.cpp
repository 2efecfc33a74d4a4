#include "FwTestUtil.h"

#include "GuiTest.h"
#include "PtyPeer.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

TThreadedPtyPeer::TThreadedPtyPeer()
    : thread(new QThread(this))
    , peer(new TPtyPeer)
{
    peer->moveToThread(thread);
    connect(peer, &TPtyPeer::BytesReceived, this, [this](const QByteArray &bytes) { received += bytes; });
    thread->start();
}

TThreadedPtyPeer::~TThreadedPtyPeer()
{
    QMetaObject::invokeMethod(peer, [p = peer] { delete p; }, Qt::BlockingQueuedConnection);
    thread->quit();
    thread->wait();
}

bool TThreadedPtyPeer::Open(const QString &dir, int com)
{
    bool ok = false;
    QMetaObject::invokeMethod(peer, [&] { ok = peer->Open(dir, com); }, Qt::BlockingQueuedConnection);
    return ok;
}

void TThreadedPtyPeer::Vanish()
{
    QMetaObject::invokeMethod(peer, [&] { peer->Vanish(); }, Qt::BlockingQueuedConnection);
}

bool TThreadedPtyPeer::IsOpen() const
{
    bool open = false;
    QMetaObject::invokeMethod(peer, [&] { open = peer->IsOpen(); }, Qt::BlockingQueuedConnection);
    return open;
}

QString TThreadedPtyPeer::ErrorString() const
{
    QString text;
    QMetaObject::invokeMethod(peer, [&] { text = peer->ErrorString(); }, Qt::BlockingQueuedConnection);
    return text;
}

bool TThreadedPtyPeer::WaitForReceived(const QByteArray &bytes, int timeoutMs)
{
    return QTest::qWaitFor([&] { return received.contains(bytes); }, timeoutMs);
}

namespace {

// Clicks `button` and answers the file dialog it opens with `answer`. The
// dialog runs its own event loop inside the click, so the answer comes from a
// timer that fires in that loop. Whatever goes wrong in `answer`, the dialog
// is not left open. False if no dialog came or the answer failed.
bool ClickAndAnswer(QWidget *button, const std::function<void(QFileDialog *)> &answer)
{
    bool answered = false;
    QTimer::singleShot(0, button, [&] {
        QFileDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())),
                                 10000);
        struct TGuard {
            QFileDialog *d;
            ~TGuard()
            {
                if (QApplication::activeModalWidget() == d)
                    d->reject();
            }
        } guard{dialog};
        answer(dialog);
        answered = !QTest::currentTestFailed();
    });
    GuiTest::Click(button);
    return answered;
}

} // namespace

bool ClickAndAnswerFileDialog(QWidget *button, const QString &path)
{
    return ClickAndAnswer(button, [&](QFileDialog *dialog) {
        // The user goes to the image's folder first, as one would.
        if (!path.isEmpty())
            dialog->setDirectory(QFileInfo(path).absolutePath());
        auto *box = dialog->findChild<QDialogButtonBox *>();
        QVERIFY(box);
        if (path.isEmpty()) {
            GuiTest::Click(box->button(QDialogButtonBox::Cancel));
        } else {
            // The folder is read in the background; the dialog accepts the
            // name once it knows the file.
            if (!path.endsWith(QLatin1String(".bin"))) {
                // Other names show under the second filter.
                auto *types = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
                QVERIFY(types);
                QVERIFY(GuiTest::PickComboItem(types, QStringLiteral("All files (*)")));
            }
            auto *model = dialog->findChild<QFileSystemModel *>();
            QVERIFY(model);
            QTRY_VERIFY_WITH_TIMEOUT(model->index(path).isValid(), 10000);
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit);
            // Click the file in the dialog's list, as a user would.
            QAbstractItemView *list = nullptr;
            for (const char *name : {"listView", "treeView"}) {
                auto *view = dialog->findChild<QAbstractItemView *>(QLatin1String(name));
                if (view && view->isVisible())
                    list = view;
            }
            QVERIFY(list);
            const QModelIndex item = model->index(path);
            list->scrollTo(item);
            QTRY_VERIFY(list->visualRect(item).isValid());
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(item).center());
            QTRY_COMPARE(edit->text(), QFileInfo(path).fileName());
            QPushButton *open = box->button(QDialogButtonBox::Open);
            QTRY_VERIFY_WITH_TIMEOUT(open->isEnabled(), 10000);
            GuiTest::Click(open);
            QVERIFY2(QApplication::activeModalWidget() != dialog, qPrintable(edit->text()));
        }
    });
}

bool TypeIntoFileDialog(QWidget *button, const QString &path)
{
    return ClickAndAnswer(button, [&](QFileDialog *dialog) {
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit);
        QTRY_VERIFY(edit->hasFocus());
        // Typed key by key, as the user does: the completion list opens
        // under the name box once the folder is read, and then takes the
        // keys and hands them on.
        for (const QChar c : path) {
            QWidget *target = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : edit;
            QTest::keyClick(target, c.toLatin1());
        }
        QTRY_COMPARE(edit->text(), path);
        QTRY_VERIFY_WITH_TIMEOUT(edit->completer() && edit->completer()->popup()->isVisible(), 10000);
        QWidget *target = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : edit;
        QTest::keyClick(target, Qt::Key_Return);
        QTRY_VERIFY(QApplication::activeModalWidget() != dialog);
    });
}

TProcedureObserver::TProcedureObserver(QWidget *window)
    : band(GuiTest::Child<QLabel>(window, "OperationLabel"))
    , closer(5)
{
    closer.onSeen = [this](const TModalCloser::TSeen &seen) {
        if (onMessage && seen.className == QLatin1String("QMessageBox"))
            onMessage(seen);
    };
    timer.setInterval(5);
    connect(&timer, &QTimer::timeout, this, &TProcedureObserver::Tick);
    timer.start();
    Tick(); // the look before anything happens
}

void TProcedureObserver::Tick()
{
    TBand now;
    now.visible = band->isVisible();
    if (now.visible) {
        now.caption = band->text();
        now.colour = band->palette().color(QPalette::Window);
    }
    if (bands.isEmpty() || !(bands.last() == now)) {
        bands.append(now);
        if (onBand)
            onBand(now);
    }

    closer.Check();
}

QList<TProcedureObserver::TMessage> TProcedureObserver::Messages() const
{
    QList<TMessage> messages;
    for (const TMessage &m : closer.seen) {
        if (m.className == QLatin1String("QMessageBox"))
            messages << m;
    }
    return messages;
}

QStringList Describe(const QList<TProcedureObserver::TBand> &bands)
{
    QStringList out;
    for (const TProcedureObserver::TBand &b : bands)
        out << (b.visible ? b.caption + QStringLiteral(" on ") + b.colour.name() : QStringLiteral("hidden"));
    return out;
}
