#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

// The flash loader's own small window, in the look of the programs that
// start it (dark, borderless, "Titillium Web", centred on the screen): what
// it flashes, the step under way, the write percentage and, at the end, the
// outcome with its reason in full. It closes by itself a few seconds after
// the outcome, success or failure, so that the upgrade tool can tell the
// user the result without anyone having to dismiss this window first; "OK"
// closes it at once.
class TFlashLoaderWindow : public QWidget
{
    Q_OBJECT

public:
    explicit TFlashLoaderWindow(QWidget *parent = nullptr);

    void SetTarget(const QString &text);
    void SetStep(const QString &title);
    void SetProgress(int percent, bool verifying);
    // Shows the outcome; the window then closes after OutcomeCloseDelayMs().
    void ShowOutcome(bool ok, const QString &message);

    // While busy the window cannot be closed: stopping half-way would leave
    // the device with a partly written flash.
    void SetBusy(bool value) { busy = value; }

    // How long the outcome stays on screen: a few seconds, or a moment when
    // nobody watches (MIRELTO_LOADER_UNATTENDED=1, or unset on the offscreen
    // platform).
    static int OutcomeCloseDelayMs();
    static bool Unattended();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Fits the window's height to its contents at its fixed width and keeps
    // it in the middle of the screen.
    void FitAndCentre();

    QLabel *targetLabel;
    QLabel *stepLabel;
    QProgressBar *progressBar;
    QLabel *outcomeLabel;
    QPushButton *okButton;
    bool userMoved = false; // dragged away from the middle: stays where put
    bool busy = false;
};
