/*
 * Polls by timer for the active modal window, records it and answers it. A modal window runs its
 * own event loop inside the click that opened it, so the timer still fires while that click has
 * not returned. Check stores the record before it calls onSeen, then answers the window itself
 * only if the callback did not.
 */
#include "ModalCloser.h"

#include "GuiTest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTest>

TModalCloser::TModalCloser(int intervalMs, QObject *parent)
    : QObject(parent)
{
    connect(&timer, &QTimer::timeout, this, &TModalCloser::Check);
    timer.start(intervalMs);
}

int TModalCloser::Count(const char *className) const
{
    int n = 0;
    // Compares the exact class name, so a window of a derived class with its own meta-object is
    // not counted under its base.
    for (const TSeen &s : seen)
        n += s.className == QLatin1String(className) ? 1 : 0;
    return n;
}

void TModalCloser::Check()
{
    // Answering runs the window's own handlers, which may process events
    // (and so come back here) before the window is gone.
    if (answering)
        return;
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal)
        return;
    answering = true;
    TSeen s;
    s.className = QString::fromLatin1(modal->metaObject()->className());
    auto *box = qobject_cast<QMessageBox *>(modal);
    if (box) {
        s.text = box->text();
        s.icon = box->icon();
        s.okOnly = box->buttons().size() == 1 && box->button(QMessageBox::Ok);
    }
    seen.append(s);
    // The callback may delete the window; the QPointer then turns null, where a plain pointer
    // would dangle.
    const QPointer<QWidget> watched = modal;
    if (onSeen)
        onSeen(s);
    if (!watched || QApplication::activeModalWidget() != watched) {
        // The callback answered it.
    } else if (box && box->buttons().size() == 1)
        GuiTest::Click(box->buttons().constFirst());
    else if (box)
        QTest::keyClick(box, Qt::Key_Escape);
    else if (auto *dialog = qobject_cast<QDialog *>(modal))
        dialog->reject();
    else
        modal->close();
    answering = false;
}
