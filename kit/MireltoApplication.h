#pragma once

#include <QApplication>

// The application object of both programs. An error (a C++ exception) that
// escapes an event handler is caught here and shown in the standard error
// box with its own text; the program then carries on.
class TMireltoApplication : public QApplication
{
public:
    TMireltoApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};

// The standard error box: a critical message box with the error's own text
// and one OK button. Handlers that catch an error themselves (for instance
// one raised inside a serial port signal, which must not unwind through Qt)
// hand it here.
void ShowApplicationError(const QString &message);
