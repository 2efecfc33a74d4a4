#include "WizardWin.h"

#include "CircleShape.h"
#include "ComPort.h"
#include "FocuserProtocol.h"
#include "FontUtils.h"
#include "MireltoApplication.h"
#include "MainWindow.h"
#include "MireltoControls.h"
#include "SerInterface.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <memory>
#include <utility>

TWizardWindow *WizardWindow = nullptr;

namespace {

const QColor WindowColor(35, 35, 35);
const QColor ImagePanelColor(26, 26, 26);
const QColor TitleLineColor(69, 69, 69);
const QColor CircleLitColor(119, 119, 119);
const QColor CircleDimColor(51, 51, 51);

const QString WelcomeTitle = QStringLiteral("Welcome to the configuration wizard");
const QString CompletedTitle = QStringLiteral("Configuration completed");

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

QFont TahomaFont()
{
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(11);
    return f;
}

QWidget *MakePanel(QWidget *parent, const char *name, const QRect &geometry)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QLatin1String(name));
    panel->setGeometry(geometry);
    return panel;
}

void FillWith(QWidget *w, const QColor &c)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, c);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

QLabel *MakeWhiteLabel(QWidget *parent, const char *name, const QString &text, const QFont &font)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(pal);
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
    try {
        handler();
    } catch (const EComPortError &e) {
        ShowApplicationError(e.Message());
    }
}

void TWizardWindow::BuildLayout()
{
    setObjectName(QStringLiteral("WizardWindow"));
    setWindowTitle(QStringLiteral("WizardWindow"));
    setFixedSize(588, 400);
    setFont(TahomaFont());
    FillWith(this, WindowColor);
    {
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, Qt::white);
        setPalette(pal);
    }

    TitlePanel = MakePanel(this, "TitlePanel", QRect(0, 0, 588, 41));
    TitlePanel->installEventFilter(this);

    Image1 = new QLabel(TitlePanel);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(8, 7, 27, 27);
    // The logo is a picture of its own, not part of the drag strip: presses
    // on it stay with it instead of reaching TitlePanel.
    Image1->installEventFilter(this);
    {
        std::unique_ptr<TOstrelBitmap> logo(LoadResourceBitmap(QStringLiteral("wizLogo")));
        Image1->setPixmap(QPixmap::fromImage(*logo));
    }

    Label1 = MakeWhiteLabel(TitlePanel, "Label1", QStringLiteral("MIRELTO"),
                            FontForCellHeight(QStringLiteral("Titillium Web"), 20, true));
    Label1->setGeometry(41, 9, 79, 20);
    Label1->installEventFilter(this);
    Label2 = MakeWhiteLabel(TitlePanel, "Label2", QStringLiteral("configuration wizard"),
                            FontForCellHeight(QStringLiteral("Titillium Web"), 20, false));
    Label2->setGeometry(126, 9, 116, 20);
    Label2->installEventFilter(this);

    TitleLine = new QFrame(this);
    TitleLine->setObjectName(QStringLiteral("TitleLine"));
    TitleLine->setFrameShape(QFrame::NoFrame);
    TitleLine->setGeometry(0, 41, 588, 2);
    FillWith(TitleLine, TitleLineColor);

    MainPanel = MakePanel(this, "MainPanel", QRect(0, 43, 588, 357));

    ImagePanel = MakePanel(MainPanel, "ImagePanel", QRect(0, 0, 209, 357));
    FillWith(ImagePanel, ImagePanelColor);
    LeftImage = new QLabel(ImagePanel);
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
    StepTitleLabel = MakeWhiteLabel(CommandsPanel, "StepTitleLabel", QString(),
                                    FontForCellHeight(QStringLiteral("Titillium Web"), 22, true));
    StepTitleLabel->move(16, 8);
    WizardPageContainer = MakePanel(CommandsPanel, "WizardPageContainer", QRect(16, 32, 345, 257));
    ButtonsPanel = MakePanel(CommandsPanel, "ButtonsPanel", QRect(0, 357 - 51, 379, 51));

    WizpageStart = BuildPage("WizpageStart", "Label3", QStringLiteral("@0"));
    auto *label4 = MakeWhiteLabel(WizpageStart, "Label4", QStringLiteral("Select your model type:"),
                                  TahomaFont());
    label4->setGeometry(0, 122, 345, 13);
    label4->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    FocusModelCombo = new QComboBox(WizpageStart);
    FocusModelCombo->setObjectName(QStringLiteral("FocusModelCombo"));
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
    QLabel *label = MakeWhiteLabel(page, labelName, text, TahomaFont());
    label->setGeometry(0, 4, 345, 37);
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
    moveWindowActive = false;
    winCloseButton = new TSimpleBitmapButton(this);
    winCloseButton->setObjectName(QStringLiteral("winCloseButton"));
    winCloseButton->AddImage(QStringLiteral("winClose"));
    winCloseButton->AddImage(QStringLiteral("winCloseHi"));
    winCloseButton->SetOnClick([this](QObject *sender) { Guarded([&] { winCloseButtonClick(sender); }); });
    winCloseButton->setGeometry(TitlePanel->width() - 40, 6, 29, 29);
    winCloseButton->setParent(TitlePanel);
    winCloseButton->show();
}

void TWizardWindow::CreateNavButtons()
{
    struct NavButton {
        TSimpleBitmapButton **field;
        const char *name;
        int left;
        const char *text;
        void (TWizardWindow::*click)(QObject *);
    };
    const NavButton buttons[] = {
        { &navPrevButton, "navPrevButton", 12, "< PREVIOUS", &TWizardWindow::navPrevButtonClick },
        { &navNextButton, "navNextButton", 132, "NEXT >", &TWizardWindow::navNextButtonClick },
        { &navCloseButton, "navCloseButton", 252, "CANCEL", &TWizardWindow::navCloseButtonClick },
    };
    for (const NavButton &b : buttons) {
        auto *button = new TSimpleBitmapButton(this);
        button->setObjectName(QLatin1String(b.name));
        button->AddImage(QStringLiteral("wizButton"));
        button->AddImage(QStringLiteral("wizButtonHi"));
        const auto click = b.click;
        button->SetOnClick([this, click](QObject *sender) { Guarded([&] { (this->*click)(sender); }); });
        button->setGeometry(b.left, 6, 112, 39);
        button->SetText(QLatin1String(b.text));
        button->setParent(ButtonsPanel);
        button->show();
        *b.field = button;
    }
}

void TWizardWindow::CreateJogButtons()
{
    const int w = WizardPageContainer->width();
    const int top = WizardPageContainer->height() - 76;
    struct JogButton {
        TSimpleBitmapButton **field;
        const char *name;
        const char *image;
        const char *imageHi;
        int left;
        const char *text;
        void (TWizardWindow::*click)(QObject *);
    };
    const JogButton buttons[] = {
        { &btnPlus, "btnPlus", "btnPlusOld", "btnPlusOldHi", w / 2 - 37 - 20 - 74, nullptr,
          &TWizardWindow::btnPlusClick },
        { &btnMinus, "btnMinus", "btnMinusOld", "btnMinusOldHi", w / 2 + 37 + 20, nullptr,
          &TWizardWindow::btnMinusClick },
        { &btnStop, "btnStop", "btnWizardStop", "btnWizardStopHi", w / 2 - 37, "STOP",
          &TWizardWindow::btnStopClick },
    };
    for (const JogButton &b : buttons) {
        auto *button = new TSimpleBitmapButton(this);
        button->setObjectName(QLatin1String(b.name));
        button->AddImage(QLatin1String(b.image));
        button->AddImage(QLatin1String(b.imageHi));
        const auto click = b.click;
        button->SetOnClick([this, click](QObject *sender) { Guarded([&] { (this->*click)(sender); }); });
        button->setGeometry(b.left, top, 74, 56);
        if (b.text)
            button->SetText(QLatin1String(b.text));
        // Built after the pages, so they stay in front of whichever page shows.
        button->setParent(WizardPageContainer);
        button->hide();
        *b.field = button;
    }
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

QImage TWizardWindow::FitPicture(const QImage &picture, QSize box)
{
    if (picture.width() <= box.width() && picture.height() <= box.height())
        return picture;
    return picture.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

TCircleShape *TWizardWindow::ProgressCircle(int index) const
{
    if (index < 0 || index >= numProgressCircles)
        return nullptr;
    return progressCircles[size_t(index)];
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

    for (QWidget *page : { WizpageStart, WizPageMiddle, WizpageInner, WizpageOuter, WizPageInt1, WizPageInt2 })
        page->hide();
    for (QWidget *button : { static_cast<QWidget *>(btnPlus), static_cast<QWidget *>(btnMinus),
                             static_cast<QWidget *>(btnStop) })
        button->hide();

    if (wizStep == 0) {
        CreateProgressCircles(0);
        SetStepTitle(WelcomeTitle);
        WizpageStart->show();
    }

    // The commands go out after the step's visible changes; the pictures are
    // shown last, so compute those first and queue afterwards.
    QStringList commands;
    bool closeFirst = false;
    if (wizStep >= 1 && focusModel == QLatin1String("EXT")) {
        switch (wizStep) {
        case 1:
            SetStepTitle(QStringLiteral("Configuration step 1"));
            WizPageMiddle->show();
            pictureName = QStringLiteral("focusMiddle");
            CreateProgressCircles(4);
            HighlightProgressCircle(0);
            break;
        case 2:
            SetStepTitle(QStringLiteral("Configuration step 2"));
            WizpageInner->show();
            pictureName = QStringLiteral("focusIntern");
            HighlightProgressCircle(1);
            btnPlus->show();
            btnMinus->show();
            btnStop->show();
            break;
        case 3:
            SetStepTitle(QStringLiteral("Configuration step 3"));
            WizpageOuter->show();
            pictureName = QStringLiteral("focusExtern");
            HighlightProgressCircle(2);
            btnPlus->show();
            btnMinus->show();
            btnStop->show();
            commands << QString::fromStdString(FocuserProtocol::MarkInnerEnd());
            break;
        case 4:
            ShowCompletionStep();
            HighlightProgressCircle(3);
            commands << QString::fromStdString(FocuserProtocol::MarkOuterEnd())
                     << QString::fromStdString(FocuserProtocol::StoreParameters());
            break;
        case 5:
            closeFirst = true;
            commands << QString::fromStdString(FocuserProtocol::StoreParameters());
            break;
        default:
            break;
        }
    }
    if (wizStep >= 1 && focusModel == QLatin1String("INT")) {
        switch (wizStep) {
        case 1:
            SetStepTitle(QStringLiteral("Configuration step 1"));
            WizPageInt1->show();
            CreateProgressCircles(3);
            HighlightProgressCircle(0);
            break;
        case 2:
            SetStepTitle(QStringLiteral("Configuration step 2"));
            WizPageInt2->show();
            HighlightProgressCircle(1);
            commands << QString::fromStdString(FocuserProtocol::MarkInnerEnd());
            break;
        case 3:
            ShowCompletionStep();
            HighlightProgressCircle(2);
            commands << QString::fromStdString(FocuserProtocol::MarkSctOuterEnd())
                     << QString::fromStdString(FocuserProtocol::StoreParameters());
            break;
        case 4:
            closeFirst = true;
            commands << QString::fromStdString(FocuserProtocol::StoreParameters());
            break;
        default:
            break;
        }
    }

    if (closeFirst) {
        // "CLOSE" at the completion step: the window is asked to close first;
        // the last store command still goes out before the modal run ends.
        close();
    } else {
        ShowPicture();
    }
    for (const QString &cmd : std::as_const(commands))
        SendCommand(cmd);
}

void TWizardWindow::ShowCompletionStep()
{
    SetStepTitle(CompletedTitle);
    WizPageFinish->show();
    navNextButton->SetText(QStringLiteral("CLOSE"));
    prevEn = false;
    navPrevButton->hide();
    navCloseButton->hide();
    ButtonsTimer->start();
}

void TWizardWindow::ShowPicture()
{
    std::unique_ptr<TOstrelBitmap> bitmap(LoadResourceBitmap(pictureName));
    LeftImage->setPixmap(QPixmap::fromImage(FitPicture(*bitmap, LeftImage->size())));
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

void TWizardWindow::SendCommand(const QString &cmd)
{
    // The wizard reads the main window's link anew for every command: a port
    // scan may have replaced it, or dropped it, while the wizard was open.
    // Without a link there is nowhere to send to, and the command is dropped.
    // A port that fails to open throws EComPortError, which ends the click
    // handler (see Guarded).
    if (!SerialInterface)
        return;
    SerialInterface->EnqueueCommand(cmd);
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
        SendCommand(QString::fromStdString(FocuserProtocol::FreeMotor()));
        running = false;
    } else {
        SendCommand(QString::fromStdString(FocuserProtocol::JogIn()));
        running = true;
    }
}

void TWizardWindow::btnMinusClick(QObject *)
{
    if (running) {
        SendCommand(QString::fromStdString(FocuserProtocol::FreeMotor()));
        running = false;
    } else {
        SendCommand(QString::fromStdString(FocuserProtocol::JogOut()));
        running = true;
    }
}

void TWizardWindow::btnStopClick(QObject *)
{
    SendCommand(QString::fromStdString(FocuserProtocol::FreeMotor()));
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
    if (watched == TitlePanel || watched == Label1 || watched == Label2) {
        auto *sender = static_cast<QWidget *>(watched);
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            TitlePanelMouseDown(sender, static_cast<QMouseEvent *>(event));
            return true;
        case QEvent::MouseMove:
            TitlePanelMouseMove(sender, static_cast<QMouseEvent *>(event));
            return true;
        case QEvent::MouseButtonRelease:
            TitlePanelMouseUp(sender, static_cast<QMouseEvent *>(event));
            return true;
        default:
            break;
        }
    }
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

// Title-bar dragging. Positions are taken in TitlePanel's coordinates, also
// for a press on one of the two labels, and TitlePanel holds the pointer
// until the release, so the drag goes on when the pointer outruns the window.
void TWizardWindow::TitlePanelMouseDown(QWidget *sender, QMouseEvent *event)
{
    const QPoint p = sender->mapTo(TitlePanel, event->position().toPoint());
    moveWindowActive = true;
    moveWindowClickX = p.x();
    moveWindowClickY = p.y();
    TitlePanel->grabMouse();
}

void TWizardWindow::TitlePanelMouseMove(QWidget *sender, QMouseEvent *event)
{
    if (!moveWindowActive)
        return;
    const QPoint p = sender->mapTo(TitlePanel, event->position().toPoint());
    move(x() + p.x() - moveWindowClickX, y() + p.y() - moveWindowClickY);
}

void TWizardWindow::TitlePanelMouseUp(QWidget *, QMouseEvent *)
{
    TitlePanel->releaseMouse();
    moveWindowActive = false;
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
        if (QScreen *s = screen())
            move(s->geometry().center() - QPoint(width() / 2, height() / 2));
    }
    QDialog::showEvent(event);
}
