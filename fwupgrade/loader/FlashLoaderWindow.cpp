/*
 * Builds a frameless status window from a title strip, two labels, a progress bar, an outcome
 * label and an OK button, and refits its height as the texts change. Callers name a target, then
 * feed steps and percentages, and end with ShowOutcome(), which clears the busy flag and arms a
 * timer that closes the window. The OK button and the timer both go through close(), so
 * closeEvent() decides in one place whether closing is allowed. FitAndCentre() recentres the
 * window after each fit until the user has pressed on the title strip.
 */
#include "FlashLoaderWindow.h"

#include "TitleBarDrag.h"
#include "WindowFrame.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int WindowWidth = 460;
constexpr int OutcomeCloseDelay = 4000;
constexpr int UnattendedCloseDelay = 300;

const QColor BarGround(61, 61, 61);
const QColor BarChunk(211, 29, 61);    // the programs' red
const QColor FailureRed(255, 96, 96);
const QColor SuccessGreen(96, 200, 96);

// Long paths carry no blanks to wrap at: a break is allowed after every
// folder separator, so a reason naming a file shows in full.
QString Breakable(const QString &text)
{
    QString shown = TWindowFrame::OneLine(text);
    // U+200B has no width, so the path looks unchanged while word wrap gains a place to break:
    // "/home/a/fw.bin" gets three of them.
    shown.replace(QLatin1Char('/'), QStringLiteral("/\u200B"));
    return shown;
}

} // namespace

TFlashLoaderWindow::TFlashLoaderWindow(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
    , targetLabel(new QLabel(this))
    , stepLabel(new QLabel(QStringLiteral("Connecting to the bootloader"), this))
    , progressBar(new QProgressBar(this))
    , outcomeLabel(new QLabel(this))
    , okButton(new QPushButton(QStringLiteral("OK"), this))
{
    setWindowTitle(QStringLiteral("STMFlashLoader"));
    setObjectName(QStringLiteral("FlashLoaderWindow"));
    TWindowFrame::SetColors(this, Qt::white, TWindowFrame::WindowColor);
    setAutoFillBackground(true);
    setFont(TWindowFrame::CellFont(20));

    auto *titleStrip = new QWidget(this);
    titleStrip->setObjectName(QStringLiteral("titleStrip"));
    titleStrip->setFixedHeight(41);
    titleStrip->setCursor(Qt::SizeAllCursor);
    auto *title = TWindowFrame::MakeLabel(titleStrip, QStringLiteral("titleLabel"),
                                          QStringLiteral("MIRELTO  firmware loader"), QRect(16, 7, 0, 0), 22, true);
    // Presses on the text fall through to the strip below, which is what the drag helper watches.
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *titleLine = new QWidget(this);
    titleLine->setFixedHeight(2);
    TWindowFrame::FillWith(titleLine, QColor(69, 69, 69));

    targetLabel->setObjectName(QStringLiteral("targetLabel"));
    stepLabel->setObjectName(QStringLiteral("stepLabel"));
    progressBar->setObjectName(QStringLiteral("progressBar"));
    outcomeLabel->setObjectName(QStringLiteral("outcomeLabel"));
    okButton->setObjectName(QStringLiteral("okButton"));

    for (QLabel *label : {targetLabel, stepLabel, outcomeLabel}) {
        // Plain text keeps a "<" in a path or message from being read as markup.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        TWindowFrame::SetColors(label, Qt::white, TWindowFrame::WindowColor);
    }
    stepLabel->setFont(TWindowFrame::CellFont(22, true));
    targetLabel->hide(); // until there is a target to name
    outcomeLabel->hide();

    progressBar->setRange(0, 0); // busy until the first figure
    progressBar->setFixedHeight(22);
    progressBar->setAlignment(Qt::AlignCenter);
    QPalette bar = progressBar->palette();
    // The bar's empty part gets one colour under both background roles, and its text one colour
    // over the filled and the empty part.
    bar.setColor(QPalette::Base, BarGround);
    bar.setColor(QPalette::Window, BarGround);
    bar.setColor(QPalette::Highlight, BarChunk);
    bar.setColor(QPalette::Text, Qt::white);
    bar.setColor(QPalette::HighlightedText, Qt::white);
    progressBar->setPalette(bar);

    okButton->hide();
    okButton->setCursor(Qt::PointingHandCursor);
    okButton->setFlat(true);
    okButton->setAutoFillBackground(true);
    okButton->setMinimumSize(82, 27);
    TWindowFrame::SetColors(okButton, Qt::white, QColor(48, 48, 48));
    connect(okButton, &QPushButton::clicked, this, &QWidget::close);

    auto *content = new QVBoxLayout;
    content->setContentsMargins(16, 10, 16, 14);
    content->setSpacing(8);
    content->addWidget(targetLabel);
    content->addWidget(stepLabel);
    content->addWidget(progressBar);
    content->addWidget(outcomeLabel);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(okButton);
    content->addLayout(buttons);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(titleStrip);
    layout->addWidget(titleLine);
    layout->addLayout(content);
    // Without this the layout would put its own minimum size on the window, against the fixed size
    // FitAndCentre() sets.
    layout->setSizeConstraint(QLayout::SetNoConstraint);

    // Dragged by its title strip, as the programs' windows are.
    auto *drag = new TTitleBarDrag(this, {titleStrip, {titleStrip}, Qt::LeftButton});
    // A press alone is enough to stop the recentring, even if no movement follows.
    connect(drag, &TTitleBarDrag::Pressed, this, [this] { userMoved = true; });

    FitAndCentre();
}

bool TFlashLoaderWindow::Unattended()
{
    // A non-empty setting wins over the platform: "0" means attended even on offscreen, any other
    // text means unattended. Unset or empty leaves the decision to the platform name.
    const QString setting = qEnvironmentVariable("MIRELTO_LOADER_UNATTENDED");
    if (!setting.isEmpty())
        return setting != QLatin1String("0");
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

int TFlashLoaderWindow::OutcomeCloseDelayMs()
{
    return Unattended() ? UnattendedCloseDelay : OutcomeCloseDelay;
}

void TFlashLoaderWindow::FitAndCentre()
{
    QLayout *l = layout();
    // Texts and visibility have just changed, so the layout must recompute before it is asked for
    // a size. The wrapped labels make the height depend on the width, hence the question for
    // exactly 460 pixels.
    l->activate();
    const int h = l->hasHeightForWidth() ? l->totalHeightForWidth(WindowWidth) : l->totalSizeHint().height();
    setFixedSize(WindowWidth, qMax(h, l->totalMinimumSize().height()));
    if (!userMoved)
        TWindowFrame::CentreOnScreen(this);
}

void TFlashLoaderWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Fitted again because style and fonts are settled by the time the window is shown.
    FitAndCentre();
}

void TFlashLoaderWindow::SetTarget(const QString &text)
{
    targetLabel->setText(Breakable(text));
    targetLabel->setVisible(!text.isEmpty());
    FitAndCentre();
}

void TFlashLoaderWindow::SetStep(const QString &title)
{
    stepLabel->setText(title);
    // Back to the busy display, so that the last step's percentage does not stand under the new
    // title.
    progressBar->setRange(0, 0);
}

void TFlashLoaderWindow::SetProgress(int percent, bool verifying)
{
    if (percent < 0) {
        progressBar->setRange(0, 0);
        return;
    }
    progressBar->setRange(0, 100);
    progressBar->setValue(percent);
    progressBar->setFormat(verifying ? QStringLiteral("%p% written and verified") : QStringLiteral("%p% written"));
}

void TFlashLoaderWindow::ShowOutcome(bool ok, const QString &message)
{
    // Must come before the button and the timer below can call close(), since closeEvent() refuses
    // while this is set.
    busy = false;
    if (progressBar->maximum() == 0)
        progressBar->setRange(0, 100); // stop the busy bar
    // After a failure the value is left alone, so a percentage already reached stays visible.
    if (ok) {
        progressBar->setValue(100);
        stepLabel->setText(QStringLiteral("Firmware written and verified"));
    } else {
        stepLabel->setText(QStringLiteral("Flashing failed"));
    }
    QPalette pal = stepLabel->palette();
    pal.setColor(QPalette::WindowText, ok ? SuccessGreen : FailureRed);
    stepLabel->setPalette(pal);
    outcomeLabel->setText(Breakable(message));
    outcomeLabel->setVisible(!message.isEmpty());
    okButton->show();
    okButton->setFocus();
    FitAndCentre();
    // Tied to this window: if it is destroyed first, the timer calls nothing.
    QTimer::singleShot(OutcomeCloseDelayMs(), this, &QWidget::close);
}

void TFlashLoaderWindow::closeEvent(QCloseEvent *event)
{
    if (busy) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}
