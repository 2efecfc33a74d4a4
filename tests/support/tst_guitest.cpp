// The shared GUI test helpers: a click reaches only what the user could
// click, the modal closer answers message boxes, and the two checks that are
// meant to fail a test do fail it. Failing cases run in a child test program
// (this program started again with "--child"), whose outcome is read here.

#include "GuiTest.h"
#include "ModalCloser.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace GuiTest;

// Test cases that must fail, for the child program.
class TstMustFail : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this after each test function, so a leftover window is reported under the name
    // of the function that left it. failures() looks for exactly that name in the output.
    void cleanup() { CheckNoWindowLeft(); }

    void leavesAWindow()
    {
        // Has no parent and is not deleted here, so it outlives the function and is still a
        // top-level window when cleanup() looks.
        auto *w = new QWidget;
        w->setObjectName(QStringLiteral("leftBehind"));
        w->show();
    }
    // Runs after leavesAWindow: the window left there is gone.
    void nextStartsClean() { QCOMPARE(QApplication::topLevelWidgets().size(), 0); }

    void asksForAMissingChild()
    {
        QWidget w;
        // The host has no children, so the lookup below cannot succeed. Its object name is set
        // because the expected message quotes it.
        w.setObjectName(QStringLiteral("host"));
        Child<QLabel>(&w, "missing")->setText(QStringLiteral("never"));
    }
};

class TstGuiTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { CheckNoWindowLeft(); }

    void clickReachesWhatIsOnScreen_data();
    void clickReachesWhatIsOnScreen();
    void modalCloserAnswersMessageBoxes();
    void failures_data();
    void failures();
};

void TstGuiTest::clickReachesWhatIsOnScreen_data()
{
    QTest::addColumn<bool>("covered");
    QTest::addColumn<bool>("outside");
    QTest::addColumn<bool>("clicked");
    QTest::newRow("on screen") << false << false << true;
    QTest::newRow("covered by a sibling") << true << false << false;
    QTest::newRow("beyond the window's edge") << false << true << false;
}

void TstGuiTest::clickReachesWhatIsOnScreen()
{
    QFETCH(bool, covered);
    QFETCH(bool, outside);
    QFETCH(bool, clicked);
    auto window = std::make_unique<QWidget>();
    window->resize(200, 100);
    auto *button = new QPushButton(QStringLiteral("Press"), window.get());
    // At x = 220 the button lies wholly beyond the 200 pixel wide window; at x = 20 it covers 20
    // to 99 across and 20 to 49 down, well inside.
    button->setGeometry(outside ? 220 : 20, 20, 80, 30);
    if (covered) {
        // Created after the button, so it is stacked above it, and it fills the window: a press at
        // the button's place meets the cover.
        auto *cover = new QWidget(window.get());
        cover->setGeometry(0, 0, 200, 100);
    }
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QSignalSpy spy(button, &QPushButton::clicked);
    Click(button);
    QCOMPARE(spy.size(), clicked ? 1 : 0);
}

void TstGuiTest::modalCloserAnswersMessageBoxes()
{
    // Must exist before the first box opens, because the static QMessageBox calls block in their
    // own event loop until the box is answered.
    TModalCloser closer;
    QMessageBox::critical(nullptr, QStringLiteral("Error"), QStringLiteral("COM3 is gone"));
    const int answer = QMessageBox::question(nullptr, QStringLiteral("Ask"), QStringLiteral("Go on?"),
                                             QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    QCOMPARE(closer.Count("QMessageBox"), 2);
    QCOMPARE(closer.seen.at(0).text, QStringLiteral("COM3 is gone"));
    QCOMPARE(closer.seen.at(0).icon, QMessageBox::Critical);
    QVERIFY(closer.seen.at(0).okOnly);
    QVERIFY(!closer.seen.at(1).okOnly);
    // Two buttons: answered by the Escape key, not by the default button.
    QCOMPARE(answer, int(QMessageBox::No));
}

void TstGuiTest::failures_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("message");
    QTest::newRow("window left") << "leavesAWindow" << "windows left open: QWidget \"leftBehind\" (shown)";
    QTest::newRow("missing child") << "asksForAMissingChild" << "no QLabel named \"missing\" in QWidget \"host\"";
}

void TstGuiTest::failures()
{
    QFETCH(QString, function);
    QFETCH(QString, message);
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    // QtTest takes function names as arguments and runs them in the order given, so
    // nextStartsClean follows the failing case in the same process.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), function, QStringLiteral("nextStartsClean")});
    QVERIFY(child.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    // Either an abnormal end or a non-zero exit code counts as failure, so the helpers are free to
    // abort the child.
    QVERIFY2(child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0, qPrintable(output));
    // Matches QtTest's plain text result line, so the failure must carry both the right function
    // name and the right message.
    QVERIFY2(output.contains(QStringLiteral("FAIL!  : TstMustFail::%1() %2").arg(function, message)),
             qPrintable(output));
    if (function == QLatin1String("leavesAWindow"))
        QVERIFY2(output.contains(QStringLiteral("PASS   : TstMustFail::nextStartsClean()")), qPrintable(output));
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() > 1 && args.at(1) == QLatin1String("--child")) {
        // QtTest does not know this option and would refuse to run, so it is taken out and the
        // function names move up behind the program name.
        args.removeAt(1);
        TstMustFail mustFail;
        return QTest::qExec(&mustFail, args);
    }
    TstGuiTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_guitest.moc"
