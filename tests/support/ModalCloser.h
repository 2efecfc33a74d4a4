#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// Answers the modal windows that a click opens inside its own event loop.
// Every modal window that becomes active is recorded (class name and, for a
// message box, its text, icon and whether OK is its only button) and then
// closed as a user would: a message box with one button by a click on that
// button, one with several by the Escape key (its escape button), any other
// dialog by rejecting it (the wizard, for one, ignores Escape), anything
// else by closing it. It looks every `intervalMs` while events are handled.
class TModalCloser : public QObject
{
public:
    struct TSeen
    {
        QString className;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool okOnly = false;
    };

    explicit TModalCloser(int intervalMs = 20, QObject *parent = nullptr);

    QList<TSeen> seen;
    // How many of the recorded windows are of the class `className`.
    int Count(const char *className) const;

    // Called for each modal window before it is answered.
    std::function<void(const TSeen &)> onSeen;

    // Takes a look now.
    void Check();

private:
    QTimer timer;
    bool answering = false;
};
