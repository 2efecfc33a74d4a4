#pragma once

// What every widget test needs: a user's click, a child that must exist, and
// the check that a test leaves no window behind.

#include <QObject>
#include <QString>
#include <QTest>
#include <QWidget>

class QComboBox;

namespace GuiTest {

// Left (or another button's) click in the middle of `widget` as the user
// makes it: a press and a release given to the widget's window at that point
// through the window system's path. The window finds the widget under the
// pointer, so a hidden or covered control cannot be clicked, and Qt's own
// pointer grab between press and release takes part.
void Click(QWidget *widget, Qt::MouseButton button = Qt::LeftButton);

// Picks the item `text` of a combo box with the pointer: opens its list and
// clicks the item. False (with a warning saying why) when that fails.
bool PickComboItem(QComboBox *combo, const QString &text);

// Thrown by Child after it failed the test.
struct TMissingChild
{
};

// Records a test failure naming what is missing and throws TMissingChild.
// Qt Test reports the failure and ends the test program there, instead of a
// null pointer crashing it further on without saying why.
[[noreturn]] void FailMissingChild(const QObject *parent, const char *type, const QString &name);

// The child of `parent` named `name`, of type T. A missing child (or a
// missing parent) fails the test; it never returns nullptr.
template <typename T = QWidget> T *Child(const QObject *parent, const QString &name)
{
    T *child = parent ? parent->findChild<T *>(name) : nullptr;
    if (!child)
        FailMissingChild(parent, T::staticMetaObject.className(), name);
    return child;
}
template <typename T = QWidget> T *Child(const QObject *parent, const char *name)
{
    return Child<T>(parent, QLatin1String(name));
}

// Fails the current test (from its cleanup()) when a top-level widget is
// still alive: every window a test opens must be gone when it ends. The
// windows left are named in the failure and deleted, so that the next test
// starts clean. Call it last in cleanup(), after the test's own windows were
// released.
void CheckNoWindowLeft();

} // namespace GuiTest

