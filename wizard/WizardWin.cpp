#include "WizardWin.h"

// Placeholder until the wizard's pages land: an empty modal window.
TWizardWindow *WizardWindow = nullptr;

TWizardWindow::TWizardWindow(QWidget *owner)
    : QDialog(owner)
{
    setWindowTitle(QStringLiteral("MIRELTO"));
    resize(600, 470);
}

TWizardWindow::~TWizardWindow()
{
    if (WizardWindow == this)
        WizardWindow = nullptr;
}
