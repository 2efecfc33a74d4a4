#pragma once

#include <QDialog>

// The configuration wizard: a borderless modal window that takes the user
// through the choice of focuser model and the marking of its travel ends.
class TWizardWindow : public QDialog
{
    Q_OBJECT

public:
    explicit TWizardWindow(QWidget *owner = nullptr);
    ~TWizardWindow() override;
};

// The wizard window last opened (or nullptr).
extern TWizardWindow *WizardWindow;
