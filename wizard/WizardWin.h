#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <functional>
#include <utility>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QMouseEvent;
class QPlainTextEdit;
class QTimer;
class TCircleShape;
class TFocuserSession;
class TPictureLabel;
class TSerialInterface;
class TSimpleBitmapButton;

// Where the wizard's commands go: the link of the moment, or nullptr.
using TWizardLinkSource = std::function<TSerialInterface *()>;

// The configuration wizard: a borderless modal window that takes the user
// through the choice of focuser model and the marking of its travel ends.
// It sends its commands through the link its opener gives it (the main
// window's SerialInterface) and reads nothing back.
class TWizardWindow : public QDialog
{
    Q_OBJECT

public:
    static constexpr int MaxProgressCircles = 21;

    explicit TWizardWindow(QWidget *owner = nullptr);
    ~TWizardWindow() override;

    // The opener tells the wizard where its link is. The source is asked at
    // every command, so a link replaced or dropped meanwhile is followed.
    void SetLinkSource(TWizardLinkSource source) { linkSource = std::move(source); }
    // The main window's way: the wizard sends through the session's link of
    // the moment.
    void SetSession(const TFocuserSession *session);

    // Replaces every label text that is a marker ("@" ...) by the lines that
    // follow the equal line in TextsMemo, each ended by CR LF. A marker
    // without an equal line is left alone. Run once at creation.
    void FillPageTexts();

    // Read-only view of the step machine for the window's owner and tests.
    int WizStep() const { return wizStep; }
    QString FocusModel() const { return focusModel; }
    bool Running() const { return running; }
    bool PrevEn() const { return prevEn; }
    int NumProgressCircles() const { return numProgressCircles; }
    TCircleShape *ProgressCircle(int index) const;
    QString PictureName() const { return pictureName; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void BuildLayout();
    QWidget *BuildPage(const char *pageName, const char *labelName, const QString &text);
    void FormCreate();
    void CreateWindowButtons();
    void CreateNavButtons();
    void CreateJogButtons();
    void ResetWizard();
    struct TStepRow;
    static const std::vector<TStepRow> &StepRows();
    void ShowStep();
    void ApplyStep(const TStepRow &row);
    void ShowCompletionStep();
    void ShowPicture();
    void SetStepTitle(const QString &title);
    void CreateProgressCircles(int count);
    void HighlightProgressCircle(int index);
    void SendCommand(const QString &cmd);
    template <typename F> void Guarded(F &&handler);
    // A click handler of the window, run through Guarded.
    std::function<void(QObject *)> ClickHandler(void (TWizardWindow::*handler)(QObject *));

    void navNextButtonClick(QObject *sender);
    void navPrevButtonClick(QObject *sender);
    void navCloseButtonClick(QObject *sender);
    void winCloseButtonClick(QObject *sender);
    void btnPlusClick(QObject *sender);
    void btnMinusClick(QObject *sender);
    void btnStopClick(QObject *sender);
    void ButtonsTimerTimer();


    // Layout.
    QFrame *TitlePanel = nullptr;
    QLabel *Image1 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QFrame *TitleLine = nullptr;
    QWidget *MainPanel = nullptr;
    QWidget *ImagePanel = nullptr;
    TPictureLabel *LeftImage = nullptr;
    QWidget *ProgressPanel = nullptr;
    QPlainTextEdit *TextsMemo = nullptr;
    QWidget *CommandsPanel = nullptr;
    QLabel *StepTitleLabel = nullptr;
    QWidget *WizardPageContainer = nullptr;
    QWidget *ButtonsPanel = nullptr;
    QWidget *WizpageStart = nullptr;
    QWidget *WizPageMiddle = nullptr;
    QWidget *WizpageInner = nullptr;
    QWidget *WizpageOuter = nullptr;
    QWidget *WizPageFinish = nullptr;
    QWidget *WizPageInt1 = nullptr;
    QWidget *WizPageInt2 = nullptr;
    QComboBox *FocusModelCombo = nullptr;
    QTimer *ButtonsTimer = nullptr;

    // Fields beyond the layout.
    TSimpleBitmapButton *winCloseButton = nullptr;
    std::array<TCircleShape *, MaxProgressCircles> progressCircles {};
    qint32 numProgressCircles = 0;
    TSimpleBitmapButton *navPrevButton = nullptr;
    TSimpleBitmapButton *navNextButton = nullptr;
    TSimpleBitmapButton *navCloseButton = nullptr;
    TSimpleBitmapButton *btnPlus = nullptr;
    TSimpleBitmapButton *btnMinus = nullptr;
    TSimpleBitmapButton *btnStop = nullptr;
    QString focusModel;
    qint32 wizStep = 0;
    bool prevEn = false;
    bool nextEn = true;
    bool running = false;

    QString pictureName;
    bool centredOnce = false;
    TWizardLinkSource linkSource;
};

// The wizard window last opened (or nullptr).
extern TWizardWindow *WizardWindow;
