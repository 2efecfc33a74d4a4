/*
 * Helps the window tests clear the settings path, click widgets and get past modal windows
 * unattended. TModalCloser's 20 ms timer keeps firing inside a dialog's nested event loop, so
 * Check can record the active window in seen and dismiss it, which lets the blocked caller go on.
 */
#include "ManagerTestUtil.h"

#include "ButtonLabel.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTest>

namespace ManagerTest {

QString SettingsFile()
{
    return TMireltoWindow::SettingsFileName();
}

void RemoveSettingsFile()
{
    const QString path = SettingsFile();
    if (QFileInfo(path).isDir())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

void Click(QWidget *widget, Qt::MouseButton button)
{
    QTest::mouseClick(widget, button, Qt::NoModifier, widget->rect().center());
}

QColor LabelColor(TButtonLabel *label)
{
    return label->Color();
}

TModalCloser::TModalCloser(QObject *parent)
    : QObject(parent)
{
    connect(&timer, &QTimer::timeout, this, &TModalCloser::Check);
    timer.start(20);
}

int TModalCloser::Count(const char *className) const
{
    int n = 0;
    for (const Seen &s : seen)
        n += s.className == QLatin1String(className) ? 1 : 0;
    return n;
}

void TModalCloser::Check()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal)
        return;
    Seen s;
    s.className = QString::fromLatin1(modal->metaObject()->className());
    if (auto *box = qobject_cast<QMessageBox *>(modal))
        s.text = box->text();
    seen.append(s);
    // reject() ends a dialog's exec() with the rejected result. A window still open at the next
    // tick is recorded again.
    if (auto *dialog = qobject_cast<QDialog *>(modal))
        dialog->reject();
    else
        modal->close();
}

} // namespace ManagerTest
