#include "WizardWin.h"

#include "CircleShape.h"
#include "ComPort.h"
#include "FocuserProtocol.h"
#include "FocuserSession.h"
#include "FontUtils.h"
#include "MireltoApplication.h"
#include "MireltoControls.h"
#include "PictureLabel.h"
#include "SerInterface.h"
#include "WindowFrame.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <memory>
#include <utility>
#include <vector>

TWizardWindow *WizardWindow = nullptr;

namespace {

const QColor ImagePanelColor(26, 26, 26);
const QColor TitleLineColor(69, 69, 69);
const QColor CircleLitColor(119, 119, 119);
const QColor CircleDimColor(51, 51, 51);

// The texts of the marker pages. A marker line ("@0" ...) starts the text of
// the page whose label holds that marker; the blanks at the ends of some
// lines are part of the texts.
const char *const PageTextLines[] = {
    "@0",
    "This wizard will help you....",
    "",
    "In order to install...",
    "1)",
    "2)",
    "3)",
    "",
    "@1",
    "Please manually set the focuser ",
    "drawtube position at half of the ",
    "focuser travel.",
    "",
    "Press NEXT when ready.",
    "",
    "@2",
    "Please press + or - buttons to set ",
    "focuser drawtube in the ",
    "innermost position.",
    "",
    "Press NEXT when done",
    "",
    "@3",
    "Please press + or - buttons to set ",
    "the focuser drawtube in the ",
    "outermost position.",
    "",
    "Press NEXT when done.",
    "",
    "@4",
    "Configuration completed.",
    "Click CLOSE to continue.",
};

// A command of the wire protocol as the link queues it.
QString Command(const std::string &text)
{
    return QString::fromStdString(text);
}

QWidget *MakePanel(QWidget *parent, const char *name, const QRect &geometry)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QLatin1String(name));
    panel->setGeometry(geometry);
    return panel;
}

// A white label in the window's Tahoma text font.
QLabel *MakeTahomaLabel(QWidget *parent, const char *name, const QString &text, const QRect &place)
{
    QLabel *label = TWindowFrame::MakeLabel(parent, QLatin1String(name), text, place, 11);
    label->setFont(TWindowFrame::DefaultFont());
    return label;
}

} // namespace

TWizardWindow::TWizardWindow(QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint)
{
    BuildLayout();
    FormCreate();
}

TWizardWindow::~TWizardWindow()
{
    if (WizardWindow == this)
        WizardWindow = nullptr;
}

template <typename F> void TWizardWindow::Guarded(F &&handler)
{
    // A port that cannot be opened or written ends the handler here, at the
    // boundary where the button called it, and is shown in the application's
    // standard error box; the wizard keeps the state the handler left.
    TWindowFrame::RunGuarded(handler);
}

void TWizardWindow::BuildLayout()
{
    setObjectName(QStringLiteral("WizardWindow"));
    setWindowTitle(QStringLiteral("WizardWindow"));
    setAccessibleName(QStringLiteral("MIRELTO configuration wizard"));
    setFixedSize(588, 400);
    setFont(TWindowFrame::DefaultFont());
    TWindowFrame::FillWith(this, TWindowFrame::WindowColor);
    {
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, Qt::white);
        setPalette(pal);
    }

    // The panel is the strip: it and its two captions drag the window, with
    // any mouse button.
    const TWindowFrame::TTitleStrip strip = TWindowFrame::BuildTitleStrip(this, {
        "TitlePanel", QRect(0, 0, 588, 41), "Image1", "wizLogo", QRect(8, 7, 27, 27),
        {{"Label1", QStringLiteral("MIRELTO"), QRect(41, 9, 79, 20), 20, true},
         {"Label2", QStringLiteral("configuration wizard"), QRect(126, 9, 116, 20), 20, false}},
        /*spaceName*/ nullptr, QRect(), /*spaceInFront*/ false, /*opaqueCaptions*/ false, /*moveCursor*/ false});
    TitlePanel = strip.panel;
    Image1 = strip.emblem;
    Label1 = strip.captions.at(0);
    Label2 = strip.captions.at(1);
    // The logo is a picture of its own, not part of the drag strip: presses
    // on it stay with it instead of reaching TitlePanel.
    Image1->installEventFilter(this);

    TitleLine = new QFrame(this);
    TitleLine->setObjectName(QStringLiteral("TitleLine"));
    TitleLine->setFrameShape(QFrame::NoFrame);
    TitleLine->setGeometry(0, 41, 588, 2);
    TWindowFrame::FillWith(TitleLine, TitleLineColor);

    MainPanel = MakePanel(this, "MainPanel", QRect(0, 43, 588, 357));

    ImagePanel = MakePanel(MainPanel, "ImagePanel", QRect(0, 0, 209, 357));
    TWindowFrame::FillWith(ImagePanel, ImagePanelColor);
    LeftImage = new TPictureLabel(ImagePanel);
    LeftImage->setObjectName(QStringLiteral("LeftImage"));
    LeftImage->setGeometry(8, 8, 195, 310);
    LeftImage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ProgressPanel = MakePanel(ImagePanel, "ProgressPanel", QRect(0, 357 - 33, 209, 33));

    TextsMemo = new QPlainTextEdit(ImagePanel);
    TextsMemo->setObjectName(QStringLiteral("TextsMemo"));
    TextsMemo->setGeometry(18, 24, 175, 281);
    QStringList lines;
    for (const char *line : PageTextLines)
        lines << QString::fromLatin1(line);
    TextsMemo->setPlainText(lines.join(QLatin1Char('\n')));
    TextsMemo->hide();

    CommandsPanel = MakePanel(MainPanel, "CommandsPanel", QRect(209, 0, 379, 357));
    StepTitleLabel = TWindowFrame::MakeLabel(CommandsPanel, QStringLiteral("StepTitleLabel"), QString(),
                                             QRect(16, 8, 0, 0), 22, true);
    WizardPageContainer = MakePanel(CommandsPanel, "WizardPageContainer", QRect(16, 32, 345, 257));
    ButtonsPanel = MakePanel(CommandsPanel, "ButtonsPanel", QRect(0, 357 - 51, 379, 51));

    WizpageStart = BuildPage("WizpageStart", "Label3", QStringLiteral("@0"));
    auto *label4 = MakeTahomaLabel(WizpageStart, "Label4", QStringLiteral("Select your model type:"),
                                   QRect(0, 122, 345, 13));
    label4->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    FocusModelCombo = new QComboBox(WizpageStart);
    FocusModelCombo->setObjectName(QStringLiteral("FocusModelCombo"));
    FocusModelCombo->setAccessibleName(QStringLiteral("Model type"));
    FocusModelCombo->setEditable(false);
    FocusModelCombo->setGeometry(36, 141, 273, 21);
    FocusModelCombo->addItem(QStringLiteral("Telescope with external focuser (i.e. Crayford)"));
    FocusModelCombo->addItem(QStringLiteral("SCT telescopes with RuvovUzazova"));
    FocusModelCombo->setCurrentIndex(-1);

    WizPageMiddle = BuildPage("WizPageMiddle", "Label5", QStringLiteral("@1"));
    WizpageInner = BuildPage("WizpageInner", "Label6", QStringLiteral("@2"));
    WizpageOuter = BuildPage("WizpageOuter", "Label7", QStringLiteral("@3"));
    WizPageFinish = BuildPage("WizPageFinish", "Label8", QStringLiteral("@4"));
    WizPageInt1 = BuildPage("WizPageInt1", "Label9", QStringLiteral("Turn the focuser clockwise until it stops"));
    WizPageInt2 = BuildPage("WizPageInt2", "Label10", QStringLiteral(" Install the Mirelto"));

    ButtonsTimer = new QTimer(this);
    ButtonsTimer->setObjectName(QStringLiteral("ButtonsTimer"));
    ButtonsTimer->setInterval(50);
    ButtonsTimer->setSingleShot(true);
    connect(ButtonsTimer, &QTimer::timeout, this, &TWizardWindow::ButtonsTimerTimer);
}

QWidget *TWizardWindow::BuildPage(const char *pageName, const char *labelName, const QString &text)
{
    QWidget *page = MakePanel(WizardPageContainer, pageName, QRect(0, 0, 345, 257));
    // A fixed box, wrapped at word boundaries and anchored at the top, so that
    // a text taller than the box is cut off at its lower edge.
    QLabel *label = MakeTahomaLabel(page, labelName, text, QRect(0, 4, 345, 37));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    page->hide();
    return page;
}

void TWizardWindow::FormCreate()
{
    numProgressCircles = 0;
    CreateWindowButtons();
    CreateNavButtons();
    CreateJogButtons();
    ResetWizard();
    running = false;
    FillPageTexts();
}

void TWizardWindow::CreateWindowButtons()
{
    TWindowFrame::BuildButtons(this, {
        {&winCloseButton, "winCloseButton", {"winClose", "winCloseHi"}, ClickHandler(&TWizardWindow::winCloseButtonClick),
         QRect(TitlePanel->width() - 40, 6, 29, 29), {}, TitlePanel},
    });
    winCloseButton->setAccessibleName(QStringLiteral("Close"));
}

void TWizardWindow::CreateNavButtons()
{
    const QStringList images = {QStringLiteral("wizButton"), QStringLiteral("wizButtonHi")};
    TWindowFrame::BuildButtons(this, {
        {&navPrevButton, "navPrevButton", images, ClickHandler(&TWizardWindow::navPrevButtonClick),
         QRect(12, 6, 112, 39), QStringLiteral("< PREVIOUS"), ButtonsPanel},
        {&navNextButton, "navNextButton", images, ClickHandler(&TWizardWindow::navNextButtonClick),
         QRect(132, 6, 112, 39), QStringLiteral("NEXT >"), ButtonsPanel},
        {&navCloseButton, "navCloseButton", images, ClickHandler(&TWizardWindow::navCloseButtonClick),
         QRect(252, 6, 112, 39), QStringLiteral("CANCEL"), ButtonsPanel},
    });
    // Named without the arrows and capitals, which a reader would spell out.
    navPrevButton->setAccessibleName(QStringLiteral("Previous"));
    navNextButton->setAccessibleName(QStringLiteral("Next"));
    navCloseButton->setAccessibleName(QStringLiteral("Cancel"));
}

void TWizardWindow::CreateJogButtons()
{
    const int w = WizardPageContainer->width();
    const int top = WizardPageContainer->height() - 76;
    // Built after the pages, so they stay in front of whichever page shows;
    // each step shows the ones it uses.
    TWindowFrame::BuildButtons(this, {
        {&btnPlus, "btnPlus", {"btnPlusOld", "btnPlusOldHi"}, ClickHandler(&TWizardWindow::btnPlusClick),
         QRect(w / 2 - 37 - 20 - 74, top, 74, 56), {}, WizardPageContainer},
        {&btnMinus, "btnMinus", {"btnMinusOld", "btnMinusOldHi"}, ClickHandler(&TWizardWindow::btnMinusClick),
         QRect(w / 2 + 37 + 20, top, 74, 56), {}, WizardPageContainer},
        {&btnStop, "btnStop", {"btnWizardStop", "btnWizardStopHi"}, ClickHandler(&TWizardWindow::btnStopClick),
         QRect(w / 2 - 37, top, 74, 56), QStringLiteral("STOP"), WizardPageContainer},
    });
    btnPlus->setAccessibleName(QStringLiteral("Plus, move in"));
    btnMinus->setAccessibleName(QStringLiteral("Minus, move out"));
    for (TSimpleBitmapButton *jog : {btnPlus, btnMinus, btnStop})
        jog->hide();
}

TNotifyEvent TWizardWindow::ClickHandler(void (TWizardWindow::*handler)(QObject *))
{
    return [this, handler](QObject *sender) { Guarded([&] { (this->*handler)(sender); }); };
}

void TWizardWindow::ResetWizard()
{
    focusModel.clear();
    wizStep = 0;
    ShowStep();
    prevEn = false;
    nextEn = true;
}

void TWizardWindow::FillPageTexts()
{
    const QTextDocument *doc = TextsMemo->document();
    QStringList memo;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
        memo << block.text();

    const QList<QLabel *> labels = findChildren<QLabel *>();
    for (QLabel *label : labels) {
        const QString marker = label->text();
        if (!marker.startsWith(QLatin1Char('@')))
            continue;
        const qsizetype start = memo.indexOf(marker);
        if (start < 0)
            continue;
        QString text;
        for (qsizetype i = start + 1; i < memo.size() && !memo.at(i).startsWith(QLatin1Char('@')); ++i)
            text += memo.at(i) + QLatin1String("\r\n");
        label->setText(text);
    }
}

TCircleShape *TWizardWindow::ProgressCircle(int index) const
{
    if (index < 0 || index >= numProgressCircles)
        return nullptr;
    return progressCircles[size_t(index)];
}

// What ShowStep does on entering a step, a row per model and step. Steps
// that have no row (any step of "GEN", steps past the end of a model's
// sequence, or below 0) show no page and send nothing.
struct TWizardWindow::TStepRow
{
    const char *model; // "EXT" or "INT"; nullptr: every model
    int step;
    const char *title; // nullptr: the title stays as it is
    QWidget *TWizardWindow::*page; // nullptr: no page
    const char *picture;
    int circles; // circles created anew; -1: those in use stay
    int litCircle; // -1: none lit anew
    bool jog; // the jog buttons are shown
    bool completion; // only "CLOSE" is left
    bool closes; // the window is asked to close before the commands go out
    QStringList commands;
};

const std::vector<TWizardWindow::TStepRow> &TWizardWindow::StepRows()
{
    const char *const step1 = "Configuration step 1";
    const char *const step2 = "Configuration step 2";
    const char *const step3 = "Configuration step 3";
    const char *const completed = "Configuration completed";
    const char *const intro = "wizimgIntro";
    static const std::vector<TStepRow> rows = {
        // model, step, title, page, picture, circles, lit circle, jog buttons,
        // completion, closes, commands
        { nullptr, 0, "Welcome to the configuration wizard",
                              &TWizardWindow::WizpageStart,   intro,          0, -1, false, false, false, {} },
        { "EXT",  1, step1,     &TWizardWindow::WizPageMiddle,  "focusMiddle",  4,  0, false, false, false, {} },
        { "EXT",  2, step2,     &TWizardWindow::WizpageInner,   "focusIntern", -1,  1, true,  false, false, {} },
        { "EXT",  3, step3,     &TWizardWindow::WizpageOuter,   "focusExtern", -1,  2, true,  false, false,
          { Command(FocuserProtocol::MarkInnerEnd()) } },
        { "EXT",  4, completed, &TWizardWindow::WizPageFinish,  intro,         -1,  3, false, true,  false,
          { Command(FocuserProtocol::MarkOuterEnd()), Command(FocuserProtocol::StoreParameters()) } },
        { "EXT",  5, nullptr,   nullptr,                        intro,         -1, -1, false, false, true,
          { Command(FocuserProtocol::StoreParameters()) } },
        { "INT",  1, step1,     &TWizardWindow::WizPageInt1,    intro,          3,  0, false, false, false, {} },
        { "INT",  2, step2,     &TWizardWindow::WizPageInt2,    intro,         -1,  1, false, false, false,
          { Command(FocuserProtocol::MarkInnerEnd()) } },
        { "INT",  3, completed, &TWizardWindow::WizPageFinish,  intro,         -1,  2, false, true,  false,
          { Command(FocuserProtocol::MarkSctOuterEnd()), Command(FocuserProtocol::StoreParameters()) } },
        { "INT",  4, nullptr,   nullptr,                        intro,         -1, -1, false, false, true,
          { Command(FocuserProtocol::StoreParameters()) } },
    };
    return rows;
}

void TWizardWindow::ShowStep()
{
    pictureName = QStringLiteral("wizimgIntro");
    if (wizStep == 0) {
        prevEn = false;
        ButtonsTimer->start();
    }
    if (wizStep == 1) {
        // The only place where the model is read: every entry to step 1.
        switch (FocusModelCombo->currentIndex()) {
        case 0: focusModel = QStringLiteral("EXT"); break;
        case 1: focusModel = QStringLiteral("INT"); break;
        default: focusModel = QStringLiteral("GEN"); break;
        }
    }

    // The finish page is left out: no step after the completion step shows
    // a page, so it stays until the window closes.
    for (QWidget *page : { WizpageStart, WizPageMiddle, WizpageInner, WizpageOuter, WizPageInt1, WizPageInt2 })
        page->hide();
    for (QWidget *button : { static_cast<QWidget *>(btnPlus), static_cast<QWidget *>(btnMinus),
                             static_cast<QWidget *>(btnStop) })
        button->hide();

    for (const TStepRow &row : StepRows()) {
        if (row.step == wizStep && (!row.model || focusModel == QLatin1String(row.model))) {
            ApplyStep(row);
            return;
        }
    }
    ShowPicture();
}

void TWizardWindow::ApplyStep(const TStepRow &row)
{
    if (row.title)
        SetStepTitle(QString::fromLatin1(row.title));
    if (row.page)
        (this->*row.page)->show();
    pictureName = QString::fromLatin1(row.picture);
    if (row.circles >= 0)
        CreateProgressCircles(row.circles);
    if (row.litCircle >= 0)
        HighlightProgressCircle(row.litCircle);
    if (row.jog) {
        for (TSimpleBitmapButton *button : { btnPlus, btnMinus, btnStop })
            button->show();
    }
    if (row.completion)
        ShowCompletionStep();

    // The commands go out after the step's visible changes. "CLOSE" at the
    // completion step asks the window to close first; the last store command
    // still goes out before the modal run ends.
    if (row.closes)
        close();
    else
        ShowPicture();
    for (const QString &cmd : row.commands)
        SendCommand(cmd);
}

void TWizardWindow::ShowCompletionStep()
{
    navNextButton->SetText(QStringLiteral("CLOSE"));
    navNextButton->setAccessibleName(QStringLiteral("Close"));
    prevEn = false;
    navPrevButton->hide();
    navCloseButton->hide();
    ButtonsTimer->start();
}

void TWizardWindow::ShowPicture()
{
    // Shrunk into the box with its proportions kept when it is larger, at
    // the screen's ratio.
    LeftImage->SetPicture(pictureName, LeftImage->size());
    ImagePanel->update();
    WizardPageContainer->update();
    StepTitleLabel->update();
}

void TWizardWindow::SetStepTitle(const QString &title)
{
    StepTitleLabel->setText(title);
    StepTitleLabel->adjustSize();
}

void TWizardWindow::CreateProgressCircles(int count)
{
    for (int i = 0; i < numProgressCircles; ++i) {
        delete progressCircles[size_t(i)];
        progressCircles[size_t(i)] = nullptr;
    }
    numProgressCircles = qBound(0, count, MaxProgressCircles);
    const int firstLeft = ProgressPanel->width() / 2 - 11 * numProgressCircles - 5;
    for (int i = 0; i < numProgressCircles; ++i) {
        auto *circle = new TCircleShape(ProgressPanel);
        circle->setObjectName(QStringLiteral("progressCircle%1").arg(i));
        circle->setGeometry(firstLeft + 22 * i, 8, 16, 16);
        circle->show();
        progressCircles[size_t(i)] = circle;
    }
}

void TWizardWindow::HighlightProgressCircle(int index)
{
    for (int i = 0; i < numProgressCircles; ++i)
        progressCircles[size_t(i)]->SetBrushColor(i == index ? CircleLitColor : CircleDimColor);
}

void TWizardWindow::SetSession(const TFocuserSession *session)
{
    QPointer<const TFocuserSession> watched(session);
    SetLinkSource([watched]() -> TSerialInterface * { return watched ? watched->Link() : nullptr; });
}

void TWizardWindow::SendCommand(const QString &cmd)
{
    // The wizard asks for the link anew for every command: a port scan may
    // have replaced it, or dropped it, while the wizard was open. Without a
    // link there is nowhere to send to, and the command is dropped. A port
    // that fails to open throws EComPortError, which ends the click handler
    // (see Guarded).
    TSerialInterface *link = linkSource ? linkSource() : nullptr;
    if (!link)
        return;
    link->EnqueueCommand(cmd);
}

void TWizardWindow::navNextButtonClick(QObject *)
{
    ++wizStep;
    prevEn = true;
    ButtonsTimer->start();
    ShowStep();
}

void TWizardWindow::navPrevButtonClick(QObject *)
{
    --wizStep;
    nextEn = true;
    ShowStep();
    ButtonsTimer->start();
}

void TWizardWindow::navCloseButtonClick(QObject *)
{
    close();
}

void TWizardWindow::winCloseButtonClick(QObject *)
{
    close();
}

// The two move buttons share one flag, so the second press of either one
// stops the move, whichever button started it. The flag changes only after
// the command was queued: a port error leaves it as it was.
void TWizardWindow::btnPlusClick(QObject *)
{
    if (running) {
        SendCommand(Command(FocuserProtocol::FreeMotor()));
        running = false;
    } else {
        SendCommand(Command(FocuserProtocol::JogIn()));
        running = true;
    }
}

void TWizardWindow::btnMinusClick(QObject *)
{
    if (running) {
        SendCommand(Command(FocuserProtocol::FreeMotor()));
        running = false;
    } else {
        SendCommand(Command(FocuserProtocol::JogOut()));
        running = true;
    }
}

void TWizardWindow::btnStopClick(QObject *)
{
    SendCommand(Command(FocuserProtocol::FreeMotor()));
    running = false;
}

void TWizardWindow::ButtonsTimerTimer()
{
    ButtonsTimer->stop();
    navPrevButton->setVisible(prevEn);
    navNextButton->setVisible(nextEn);
    update();
}

bool TWizardWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Image1) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
            return true;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TWizardWindow::keyPressEvent(QKeyEvent *event)
{
    // The wizard closes only by its own buttons: Escape is not a way out,
    // as the window has no frame and no default cancel key.
    QWidget::keyPressEvent(event);
}

void TWizardWindow::showEvent(QShowEvent *event)
{
    if (!centredOnce) {
        centredOnce = true;
        TWindowFrame::CentreOnScreen(this);
    }
    QDialog::showEvent(event);
}
