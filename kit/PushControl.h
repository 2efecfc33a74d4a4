#pragma once

#include <QString>

// A control the program draws itself that acts as a push button for the
// pointer alone: the bitmap buttons and the label buttons. They take no
// keyboard focus and no keys, but screen readers and other assistive tools
// still find each as a button with a name, and press it through
// TPushControlAccessible, which runs Click(): the very path a click with the
// pointer takes.
class TPushControl
{
public:
    // What a completed click on the control does.
    virtual void Click() = 0;
    // The text the control shows. It names the control for a screen reader
    // unless the window gave it an accessible name of its own, as it does
    // for controls that show only a picture.
    virtual QString Caption() const = 0;
    // A control that stays in or out (Reverse) tells a reader which, as
    // checked or not; the others have no such state.
    virtual bool Checkable() const { return false; }
    virtual bool Checked() const { return false; }

protected:
    // Makes sure assistive tools see controls of this kind as push buttons.
    TPushControl();
    virtual ~TPushControl() = default;
};
