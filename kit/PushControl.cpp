#include "PushControl.h"

#include "AccessibleControls.h"

TPushControl::TPushControl()
{
    // Made after the application object, which installs Qt's own factory
    // first (see TAccessibleControls::Install).
    TAccessibleControls::Install();
}
