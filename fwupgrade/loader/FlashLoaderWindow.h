#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

// The flash loader's own small window: what it flashes, the step under way,
// the write percentage and, at the end, the outcome. It closes by itself a
// moment after a success; after a failure it waits for OK, unless nobody is
// there to press it (MIRELTO_LOADER_UNATTENDED=1, or unset on the offscreen
// platform).
class TFlashLoaderWindow : public QWidget
{
    Q_OBJECT

public:
    explicit TFlashLoaderWindow(QWidget *parent = nullptr);

    void SetTarget(const QString &text);
    void SetStep(const QString &title);
    void SetProgress(int percent, bool verifying);
    // Shows the outcome; the window then closes as described above.
    void ShowOutcome(bool ok, const QString &message);

    // While busy the window cannot be closed: stopping half-way would leave
    // the device with a partly written flash.
    void SetBusy(bool value) { busy = value; }

    static bool Unattended();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QLabel *targetLabel;
    QLabel *stepLabel;
    QProgressBar *progressBar;
    QLabel *outcomeLabel;
    QPushButton *okButton;
    bool busy = false;
};
