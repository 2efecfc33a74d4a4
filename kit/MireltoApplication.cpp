#include "MireltoApplication.h"

#include "AccessibleControls.h"

#include <QMessageBox>

#include <exception>

TMireltoApplication::TMireltoApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    // Before any window exists: a window reports itself to a listening
    // screen reader as soon as it is given its title.
    TAccessibleControls::Install();
}

bool TMireltoApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        ShowApplicationError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ShowApplicationError(QStringLiteral("Unknown error"));
    }
    return false;
}

void ShowApplicationError(const QString &message)
{
    QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationDisplayName(),
                          message, QMessageBox::Ok);
}
