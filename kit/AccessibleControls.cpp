#include "AccessibleControls.h"

#include "PushControl.h"
#include "PushControlAccessible.h"

#include <QAccessibleWidget>
#include <QWidget>

namespace {

// What Qt last told the activation observers.
class TActivationRecord : public QAccessible::ActivationObserver
{
public:
    void accessibilityActiveChanged(bool active) override { this->active = active; }
    bool active = false;
};

// Made once and kept to the end: Qt may tell its observers as it shuts down.
TActivationRecord *activation = nullptr;

} // namespace

void TAccessibleControls::Install()
{
    // Qt asks the factories last-installed first, so this one, installed
    // after the application object's own, wins where both know a class:
    // Qt would take the label buttons for plain labels.
    static const bool installed = [] {
        QAccessible::installFactory(&TAccessibleControls::Factory);
        activation = new TActivationRecord;
        QAccessible::installActivationObserver(activation);
        return true;
    }();
    Q_UNUSED(installed)
}

bool TAccessibleControls::ReaderListening()
{
    return (activation && activation->active) || QAccessible::isActive();
}

QAccessibleInterface *TAccessibleControls::Factory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (auto *control = dynamic_cast<TPushControl *>(object))
        return new TPushControlAccessible(widget, control);
    // Asked for the plain widget class only once no class of Qt's nearer to
    // the window (a dialog, a main window) has an interface of its own.
    // Popups, tooltips and the like are no application windows.
    if (className == QLatin1String("QWidget") && widget->isWindow() && widget->windowType() == Qt::Window)
        return new QAccessibleWidget(widget, QAccessible::Window);
    return nullptr;
}
