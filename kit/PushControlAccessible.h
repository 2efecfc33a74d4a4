#pragma once

#include <QAccessibleWidget>
#include <QStringList>

class TPushControl;

// What assistive tools (AT-SPI on Linux, so Orca and the like) see of a
// control drawn by the program that acts as a push button, given to every
// TPushControl by TAccessibleControls: the role of a push button, a name
// (the window's accessible name for the control, else its caption without
// the blanks that only place it), its state (checked or not, for one that
// stays in or out), and a press action that runs
// the control's own click. Nothing of it changes what the control shows or
// how it takes the pointer; it gains no focus and no keys.
//
// The press acts where the pointer's click would: not on a disabled or
// hidden control, nor on one whose window a modal window (the wizard, a
// message box, the file dialog) blocks. It runs from the event loop, as the
// press of Qt's own buttons does, since a click may open a modal window of
// its own, which must not run inside the screen reader's request.
class TPushControlAccessible : public QAccessibleWidget
{
public:
    TPushControlAccessible(QWidget *widget, TPushControl *control);

    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;

    // True when a click on `widget` would act now.
    static bool CanPress(const QWidget *widget);

private:
    TPushControl *control;
};
