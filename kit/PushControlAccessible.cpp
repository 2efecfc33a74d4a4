#include "PushControlAccessible.h"

#include "PushControl.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

TPushControlAccessible::TPushControlAccessible(QWidget *widget, TPushControl *control)
    : QAccessibleWidget(widget, QAccessible::Button)
    , control(control)
{
}

QString TPushControlAccessible::text(QAccessible::Text t) const
{
    if (t != QAccessible::Name)
        return QAccessibleWidget::text(t);
    const QString own = widget()->accessibleName();
    if (!own.isEmpty())
        return own;
    // Captions are centred with trailing blanks ("Lock focuser" leaves room
    // for the padlock): a reader has no use for them.
    return control->Caption().trimmed();
}

QAccessible::State TPushControlAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    if (control->Checkable()) {
        s.checkable = true;
        s.checked = control->Checked();
    }
    return s;
}

QStringList TPushControlAccessible::actionNames() const
{
    // Offered only while a click would act, as Qt's own buttons offer it
    // only while enabled.
    QStringList names;
    if (CanPress(widget()))
        names << pressAction();
    return names + QAccessibleWidget::actionNames();
}

void TPushControlAccessible::doAction(const QString &actionName)
{
    if (actionName != pressAction()) {
        QAccessibleWidget::doAction(actionName);
        return;
    }
    if (!CanPress(widget()))
        return;
    const QPointer<QWidget> target = widget();
    TPushControl *const pressed = control;
    QTimer::singleShot(0, target, [target, pressed] {
        // Looked at again: the window may have changed in between.
        if (target && CanPress(target))
            pressed->Click();
    });
}

bool TPushControlAccessible::CanPress(const QWidget *widget)
{
    if (!widget->isEnabled() || !widget->isVisible())
        return false;
    // A modal window takes every click away from the windows behind it.
    const QWidget *modal = QApplication::activeModalWidget();
    return !modal || modal == widget->window();
}
