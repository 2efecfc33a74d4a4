#pragma once

#include "MainWindow.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class QWidget;
class TButtonLabel;
class TSimpleBitmapButton;

namespace ManagerTest {

// A child of the window by name; fails the test (returns nullptr) if absent.
template <typename T> T *Child(QWidget *window, const char *name)
{
    return window->findChild<T *>(QString::fromLatin1(name));
}

// The settings file the window under test reads and writes (beside the
// test program), removed (file or folder) before and after each use.
QString SettingsFile();
void RemoveSettingsFile();

// Left click at the centre of a widget, through the window system's mouse
// path (press and release).
void Click(QWidget *widget, Qt::MouseButton button = Qt::LeftButton);

// The colour a label button's label shows.
QColor LabelColor(TButtonLabel *label);

// Watches for modal windows: every modal widget that becomes active is
// recorded (class name and, for message boxes, text) and closed.
class TModalCloser : public QObject
{
public:
    explicit TModalCloser(QObject *parent = nullptr);
    struct Seen
    {
        QString className;
        QString text;
    };
    QList<Seen> seen;
    int Count(const char *className) const;

private:
    void Check();
    QTimer timer;
};

} // namespace ManagerTest
