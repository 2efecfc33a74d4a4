#pragma once

// Reading a window as a screen reader does, through Qt's accessibility
// interfaces (what the platform's bridge, AT-SPI on Linux, hands on), and
// pressing its buttons the way a reader does, through the action interface.

#include <QAccessible>
#include <QList>
#include <QString>
#include <QStringList>

class QObject;
class QWidget;

namespace AccessibleTree {

// Turns Qt's accessibility on as when a screen reader is listening (the
// offscreen platform has no bridge to pass the events on).
void Activate();

// The accessible interface of `object`; a missing one fails the test.
QAccessibleInterface *Interface(QObject *object);

// The actions `object` offers (its action interface's names).
QStringList ActionNames(QObject *object);
// Runs the press action of `object` through its action interface. False
// (with a warning) when it has no action interface.
bool Press(QObject *object);

// One row of a window's table: the control (by object name; the window
// itself by its own), and what a reader learns of it.
struct TControl
{
    QString objectName;
    QString name;              // OwnText: the label's own text
    QAccessible::Role role;
    QStringList actions;
};
// Stands for "the label's own text" where it is long (a wizard page).
extern const QString OwnText;

// Adds the columns and one row per control, named after it.
void AddRows(const QList<TControl> &controls);
// Checks the current row against `window`'s control of that name.
void CheckRow(QWidget *window);

// The object names of every control a reader finds in `window`, in tree
// order: each node of its accessibility tree but the containers (plain
// widgets, panels, frames) and the inside of a combo box, spin box or text
// box, which a reader takes as one control each.
QStringList ReadableControls(QWidget *window);
// The object names of `controls`, for comparing with ReadableControls.
QStringList ObjectNames(const QList<TControl> &controls);

} // namespace AccessibleTree
