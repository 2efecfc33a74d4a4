#include "PushControl.h"

#include "PushControlAccessible.h"

TPushControl::TPushControl()
{
    // Every control of this kind is made after the application object, so
    // the factory comes after the one that Qt's widgets install: asked
    // first, it wins for the label buttons too, which Qt would otherwise
    // take for plain labels.
    TPushControlAccessible::Install();
}
