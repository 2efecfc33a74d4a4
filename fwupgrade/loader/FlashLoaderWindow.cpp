#include "FlashLoaderWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int SuccessCloseDelayMs = 1500;
constexpr int UnattendedFailureCloseDelayMs = 300;

} // namespace

TFlashLoaderWindow::TFlashLoaderWindow(QWidget *parent)
    : QWidget(parent)
    , targetLabel(new QLabel(this))
    , stepLabel(new QLabel(QStringLiteral("Connecting to the bootloader"), this))
    , progressBar(new QProgressBar(this))
    , outcomeLabel(new QLabel(this))
    , okButton(new QPushButton(QStringLiteral("OK"), this))
{
    setWindowTitle(QStringLiteral("STMFlashLoader"));
    setObjectName(QStringLiteral("FlashLoaderWindow"));
    targetLabel->setObjectName(QStringLiteral("targetLabel"));
    stepLabel->setObjectName(QStringLiteral("stepLabel"));
    progressBar->setObjectName(QStringLiteral("progressBar"));
    outcomeLabel->setObjectName(QStringLiteral("outcomeLabel"));
    okButton->setObjectName(QStringLiteral("okButton"));

    targetLabel->setTextFormat(Qt::PlainText);
    stepLabel->setTextFormat(Qt::PlainText);
    outcomeLabel->setTextFormat(Qt::PlainText);
    outcomeLabel->setWordWrap(true);
    outcomeLabel->hide();
    progressBar->setRange(0, 0); // busy until the first figure
    okButton->hide();
    connect(okButton, &QPushButton::clicked, this, &QWidget::close);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(okButton);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(targetLabel);
    layout->addWidget(stepLabel);
    layout->addWidget(progressBar);
    layout->addWidget(outcomeLabel);
    layout->addStretch();
    layout->addLayout(buttons);
    setMinimumWidth(420);
}

bool TFlashLoaderWindow::Unattended()
{
    const QString setting = qEnvironmentVariable("MIRELTO_LOADER_UNATTENDED");
    if (!setting.isEmpty())
        return setting != QLatin1String("0");
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

void TFlashLoaderWindow::SetTarget(const QString &text)
{
    targetLabel->setText(text);
}

void TFlashLoaderWindow::SetStep(const QString &title)
{
    stepLabel->setText(title);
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
    busy = false;
    if (ok) {
        progressBar->setRange(0, 100);
        progressBar->setValue(100);
        stepLabel->setText(QStringLiteral("Firmware written and verified"));
        QTimer::singleShot(SuccessCloseDelayMs, this, &QWidget::close);
        return;
    }
    if (progressBar->maximum() == 0)
        progressBar->setRange(0, 100); // stop the busy bar
    stepLabel->setText(QStringLiteral("Flashing failed"));
    outcomeLabel->setText(message);
    outcomeLabel->show();
    okButton->show();
    okButton->setFocus();
    if (Unattended())
        QTimer::singleShot(UnattendedFailureCloseDelayMs, this, &QWidget::close);
}

void TFlashLoaderWindow::closeEvent(QCloseEvent *event)
{
    if (busy) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}
