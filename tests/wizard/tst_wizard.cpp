// The configuration wizard, driven with real mouse events through the window
// system (offscreen platform), its commands read from the wire of a
// simulated focuser on a real pseudo-terminal.

#include "CircleShape.h"
#include "ComPort.h"
#include "GuiTest.h"
#include "MireltoApplication.h"
#include "MireltoControls.h"
#include "ModalCloser.h"
#include "SerInterface.h"
#include "SimulatorProcess.h"
#include "TitleBarDrag.h"
#include "WizardWin.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <memory>

using namespace GuiTest;

namespace {

// The wizard's page texts end every line with this pair, the last line included, so the expected
// strings below are built with it and compared exactly.
const QString CRLF = QStringLiteral("\r\n");

// The order matters: layout_data finds the page of a label by its index here, with the start page
// at 0 and the pages of Label5 to Label10 at 1 to 6.
const QStringList AllPages = { "WizpageStart", "WizPageMiddle", "WizpageInner", "WizpageOuter",
                               "WizPageFinish", "WizPageInt1", "WizPageInt2" };

// QImage's comparison also looks at the pixel format, so both sides are brought to one format
// first and only size and pixels decide.
QImage Normalised(const QImage &img)
{
    return img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

// Qt Test runs the slots in the order declared, calls a slot ending in _data to make the rows for
// the slot of that name, and wraps every row in init and cleanup. Tests that look at the window
// alone leave currentLink null; those that check commands call StartLink first, drive the window
// and compare the whole of SentCommands at the end.
class TstWizard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void openingState();
    void layout_data();
    void layout();
    void pageTexts_data();
    void pageTexts();
    void unknownMarkerKeepsText();
    void chooseModelWithThePointer();
    void stepStates_data();
    void stepStates();
    void completionHidesAtOnce_data();
    void completionHidesAtOnce();
    void modelChangeChangesCircles();
    void doublePreviousReachesMinusOne();
    void drag_data();
    void drag();
    void logoDoesNotDrag();
    void escapeDoesNotClose();

    void fullRuns_data();
    void fullRuns();
    void genSendsNothing();
    void backAndForthRepeatsMark_data();
    void backAndForthRepeatsMark();
    void doubleNextAtCompletion();
    void cancelAtExtStep3();
    void jog_data();
    void jog();
    void noLinkDropsCommands();
    void portErrorShowsErrorBox();

private:
    // Opens a wizard as the opener does, but not modally.
    std::unique_ptr<TWizardWindow> Open();
    // Presses the button whatever its caption is, so at the completion step, where it reads CLOSE,
    // this same call closes the wizard.
    void Next(TWizardWindow &w) { Click(Child(&w, "navNextButton")); }
    void Prev(TWizardWindow &w) { Click(Child(&w, "navPrevButton")); }
    // Sets the list directly, without the pointer; -1 leaves nothing chosen. The wizard takes the
    // choice over only when NEXT leaves step 0, so call this before the first Next.
    void Choose(TWizardWindow &w, int model) { Child<QComboBox>(&w, "FocusModelCombo")->setCurrentIndex(model); }
    // Waits until ButtonsTimer has applied the navigation flags.
    bool NavSettled(TWizardWindow &w);

    // The link on a simulated focuser; nullptr until StartLink.
    void StartLink();
    // The commands that reached the focuser, once every command queued so
    // far has gone out: a marker command queued last is awaited on the wire.
    QStringList SentCommands();

    // One directory for the whole run; the simulators of all tests put their ports in it.
    QTemporaryDir portDir;
    // Declared before link, because members are destroyed in reverse order: the link must be gone
    // before the simulator at its other end.
    std::unique_ptr<TSimulatorProcess> sim;
    std::unique_ptr<TSerialInterface> link;
    // The link the wizard sends through, as the main window's would be.
    TSerialInterface *currentLink = nullptr;
};

// The variable names the same directory that StartLink gives the simulator, so that both ends look
// for the port in one place. A failure here makes Qt Test skip all the tests.
void TstWizard::initTestCase()
{
    QVERIFY(portDir.isValid());
    qputenv("MIRELTO_PORT_DIR", portDir.path().toLocal8Bit());
}

void TstWizard::init()
{
    // The offscreen platform says so at every pointer grab: none may happen.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("grabbing the mouse")));
    // Without a link by default: a test that wants its commands on a wire has to ask for it with
    // StartLink.
    currentLink = nullptr;
}

// Runs after a failed test too, so the next one starts without a link or simulator left over.
void TstWizard::cleanup()
{
    // Cleared first, so that the link source given to a wizard can never hand out the link
    // destroyed on the next line.
    currentLink = nullptr;
    link.reset();
    sim.reset();
    // The test function has returned by now and its local wizard is destroyed, so a window still
    // there is a real leftover.
    CheckNoWindowLeft();
}

// Gives back nullptr when the window does not appear in time, and the window is then destroyed;
// every caller therefore checks the result before using it. The caller owns the wizard, which
// closes when the pointer goes out of scope.
std::unique_ptr<TWizardWindow> TstWizard::Open()
{
    auto w = std::make_unique<TWizardWindow>();
    // The lambda reads currentLink each time the wizard asks, not once here. Tests can thus take
    // the link away or bring it back while the wizard is open.
    w->SetLinkSource([this] { return currentLink; });
    // The global only refers to the window; ownership stays with the returned pointer. It is set
    // before show, so it already holds during the first events.
    WizardWindow = w.get();
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get()))
        return nullptr;
    return w;
}

// PREVIOUS and CANCEL are shown or hidden by this timer some time after a step, so a test must
// wait here before it checks them or presses a PREVIOUS that has just come back. An idle timer
// means the flags are applied; false means there is no such timer or it was still running after
// five seconds.
bool TstWizard::NavSettled(TWizardWindow &w)
{
    auto *timer = Child<QTimer>(&w, "ButtonsTimer");
    return timer && QTest::qWaitFor([timer] { return !timer->isActive(); }, 5000);
}

// The simulator has to be up first, since the number of its port is known only then and the link
// is made from that number. currentLink is set last, so a wizard never sees a half-made link.
void TstWizard::StartLink()
{
    sim = std::make_unique<TSimulatorProcess>();
    QVERIFY2(sim->Start({}, 1, portDir.path()), qPrintable(sim->ErrorString()));
    link = std::make_unique<TSerialInterface>(QString::number(sim->ComNumber()));
    currentLink = link.get();
}

// The list is everything since the simulator started, not since the last call, so a test calling
// this several times compares with a growing list. It needs StartLink to have run. It queues
// through link and not currentLink, so it also works while a test has taken the link away from the
// wizard.
QStringList TstWizard::SentCommands()
{
    // "#QN!" never comes from the wizard; everything queued before it has
    // reached the focuser once it has.
    const QString marker = QStringLiteral("#QN!");
    // Markers of earlier calls stay in the simulator's record, so the count has to rise; mere
    // presence would not do. On the second call before is 1 and the wait ends when the count
    // reaches 2.
    const int before = sim->ReceivedCommands().count(marker);
    link->EnqueueCommand(marker);
    // On a timeout the list returned equals no expected one, so the caller's comparison fails, and
    // its output says why.
    if (!QTest::qWaitFor([&] { return sim->ReceivedCommands().count(marker) > before; }, 20000))
        return { QStringLiteral("(marker never arrived)") };
    QStringList cmds = sim->ReceivedCommands();
    // Takes out the markers of all calls so far, leaving the wizard's own commands in the order
    // they arrived.
    cmds.removeAll(marker);
    return cmds;
}

// Checks the wizard before anything is pressed: no model, no circles, no jog buttons and only the
// start page. PREVIOUS is the one part that still changes, which is why it alone is waited for.
void TstWizard::openingState()
{
    auto w = Open();
    QVERIFY(w);
    QCOMPARE(w->WizStep(), 0);
    QCOMPARE(w->FocusModel(), QString());
    QVERIFY(!w->Running());
    QCOMPARE(Child<QLabel>(w.get(), "StepTitleLabel")->text(), QStringLiteral("Welcome to the configuration wizard"));
    for (const QString &page : AllPages)
        QCOMPARE(Child(w.get(), page)->isVisible(), page == QLatin1String("WizpageStart"));
    QCOMPARE(w->NumProgressCircles(), 0);
    QCOMPARE(Child(w.get(), "ProgressPanel")->findChildren<TCircleShape *>().size(), 0);
    QCOMPARE(Child<QComboBox>(w.get(), "FocusModelCombo")->currentIndex(), -1);
    QVERIFY(Child(w.get(), "navNextButton")->isVisible());
    QVERIFY(Child(w.get(), "navCloseButton")->isVisible());
    QVERIFY(Child(w.get(), "winCloseButton")->isVisible());
    for (const char *jog : { "btnPlus", "btnMinus", "btnStop" })
        QVERIFY(!Child(w.get(), jog)->isVisible());
    QVERIFY(!Child(w.get(), "TextsMemo")->isVisible());
    // PREVIOUS goes 50 ms after the window starts handling events.
    QTRY_VERIFY(!Child(w.get(), "navPrevButton")->isVisible());
    // Checked again after the wait, because the same timer that took PREVIOUS away also applies
    // the flag for NEXT.
    QVERIFY(Child(w.get(), "navNextButton")->isVisible());
    QCOMPARE(w->PictureName(), QStringLiteral("wizimgIntro"));
    // LoadResourceBitmap hands over a new bitmap that the caller has to delete, hence the
    // unique_ptr.
    std::unique_ptr<TOstrelBitmap> intro(LoadResourceBitmap(QStringLiteral("wizimgIntro")));
    QCOMPARE(Normalised(Child<QLabel>(w.get(), "LeftImage")->pixmap().toImage()), Normalised(*intro));

    QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(w->size(), QSize(588, 400));
    QCOMPARE(w->windowTitle(), QStringLiteral("WizardWindow"));
    // Centred on the screen.
    const QPoint offCentre = w->geometry().center() - w->screen()->geometry().center();
    // QRect::center rounds down to whole pixels, so one pixel of difference is allowed. On a
    // screen 800 wide both centres are at 399 with the window at x 106; on one 801 wide the
    // screen's is at 400 and the window's still at 399.
    QVERIFY2(qAbs(offCentre.x()) <= 1 && qAbs(offCentre.y()) <= 1, qPrintable(QString::number(offCentre.x())));

    auto *prev = Child<TSimpleBitmapButton>(w.get(), "navPrevButton");
    auto *next = Child<TSimpleBitmapButton>(w.get(), "navNextButton");
    auto *cancel = Child<TSimpleBitmapButton>(w.get(), "navCloseButton");
    QCOMPARE(prev->Text(), QStringLiteral("< PREVIOUS"));
    QCOMPARE(next->Text(), QStringLiteral("NEXT >"));
    QCOMPARE(cancel->Text(), QStringLiteral("CANCEL"));
    QCOMPARE(Child<TSimpleBitmapButton>(w.get(), "btnStop")->Text(), QStringLiteral("STOP"));
    QCOMPARE(Child<TSimpleBitmapButton>(w.get(), "btnPlus")->Text(), QString());
    QCOMPARE(Child<TSimpleBitmapButton>(w.get(), "btnMinus")->Text(), QString());
}

// One row for each control, with its geometry in the coordinates of its parent. A control moved to
// another parent therefore fails its row even if it looks the same on the screen.
void TstWizard::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QColor>("fill"); // invalid: shows its parent's colour

    // A default QColor is invalid, which makes layout skip the colour check for that row.
    const QColor none;
    // The bands fill the window exactly: 41 for the title, 2 for the line and 357 for MainPanel
    // make 400 high, and ImagePanel's 209 with CommandsPanel's 379 make 588 wide. Change one size
    // and its neighbours' rows have to follow.
    QTest::newRow("TitlePanel") << "TitlePanel" << "WizardWindow" << QRect(0, 0, 588, 41) << none;
    QTest::newRow("Image1") << "Image1" << "TitlePanel" << QRect(8, 7, 27, 27) << none;
    QTest::newRow("Label1") << "Label1" << "TitlePanel" << QRect(41, 9, 79, 20) << none;
    QTest::newRow("Label2") << "Label2" << "TitlePanel" << QRect(126, 9, 116, 20) << none;
    QTest::newRow("winCloseButton") << "winCloseButton" << "TitlePanel" << QRect(548, 6, 29, 29) << none;
    QTest::newRow("TitleLine") << "TitleLine" << "WizardWindow" << QRect(0, 41, 588, 2) << QColor(69, 69, 69);
    QTest::newRow("MainPanel") << "MainPanel" << "WizardWindow" << QRect(0, 43, 588, 357) << none;
    QTest::newRow("ImagePanel") << "ImagePanel" << "MainPanel" << QRect(0, 0, 209, 357) << QColor(26, 26, 26);
    QTest::newRow("LeftImage") << "LeftImage" << "ImagePanel" << QRect(8, 8, 195, 310) << none;
    QTest::newRow("ProgressPanel") << "ProgressPanel" << "ImagePanel" << QRect(0, 324, 209, 33) << none;
    QTest::newRow("TextsMemo") << "TextsMemo" << "ImagePanel" << QRect(18, 24, 175, 281) << none;
    QTest::newRow("CommandsPanel") << "CommandsPanel" << "MainPanel" << QRect(209, 0, 379, 357) << none;
    QTest::newRow("WizardPageContainer") << "WizardPageContainer" << "CommandsPanel" << QRect(16, 32, 345, 257) << none;
    QTest::newRow("ButtonsPanel") << "ButtonsPanel" << "CommandsPanel" << QRect(0, 306, 379, 51) << none;
    QTest::newRow("navPrevButton") << "navPrevButton" << "ButtonsPanel" << QRect(12, 6, 112, 39) << none;
    QTest::newRow("navNextButton") << "navNextButton" << "ButtonsPanel" << QRect(132, 6, 112, 39) << none;
    QTest::newRow("navCloseButton") << "navCloseButton" << "ButtonsPanel" << QRect(252, 6, 112, 39) << none;
    // The three jog buttons are children of the container and not of a page, so the same set
    // serves both EXT step 2 and EXT step 3 and has to be shown and hidden apart from the pages.
    QTest::newRow("btnPlus") << "btnPlus" << "WizardPageContainer" << QRect(41, 181, 74, 56) << none;
    QTest::newRow("btnStop") << "btnStop" << "WizardPageContainer" << QRect(135, 181, 74, 56) << none;
    QTest::newRow("btnMinus") << "btnMinus" << "WizardPageContainer" << QRect(229, 181, 74, 56) << none;
    QTest::newRow("Label4") << "Label4" << "WizpageStart" << QRect(0, 122, 345, 13) << none;
    QTest::newRow("FocusModelCombo") << "FocusModelCombo" << "WizpageStart" << QRect(36, 141, 273, 21) << none;
    for (const QString &page : AllPages)
        QTest::newRow(qPrintable(page)) << page << "WizardPageContainer" << QRect(0, 0, 345, 257) << none;
    // The heading labels share one geometry. Label4 is left out because it sits lower on the start
    // page and has a row of its own above.
    for (int i = 3; i <= 10; ++i) {
        if (i == 4)
            continue;
        const QString label = QStringLiteral("Label%1").arg(i);
        // Label3 belongs to page 0. From Label5 on the index is the number less 4, as Label4 has
        // no page of its own: Label5 gives 1, WizPageMiddle, and Label10 gives 6, WizPageInt2.
        const QString page = AllPages.at(i == 3 ? 0 : i - 4);
        QTest::newRow(qPrintable(label)) << label << page << QRect(0, 4, 345, 37) << none;
    }
}

// Opens a fresh window for each row, since the colours are read from what it draws. The background
// point at the end, (300, 44), lies to the right of ImagePanel, which ends at x 208, and below
// TitleLine, which ends at y 42.
void TstWizard::layout()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QColor, fill);

    auto w = Open();
    QVERIFY(w);
    QWidget *part = Child(w.get(), name);
    QVERIFY2(part, qPrintable(name));
    QCOMPARE(part->parentWidget()->objectName(), parent);
    QCOMPARE(part->geometry(), geometry);
    // Read the colour off the screen image, so that what the user sees is
    // checked, not a property.
    const QImage shot = w->grab().toImage();
    // The last pixel of the control, in window coordinates. For ImagePanel this is (208, 399), a
    // point that ProgressPanel covers, so the row also shows that ProgressPanel lets its parent's
    // colour through.
    const QPoint inside = part->mapTo(w.get(), QPoint(part->width() - 1, part->height() - 1));
    if (fill.isValid())
        QCOMPARE(QColor(shot.pixel(inside)), fill);
    // The window's own background.
    QCOMPARE(QColor(shot.pixel(300, 44)), QColor(35, 35, 35));
}

// Rows with @n in their name are labels that get their text from the memo section under that
// marker; the others keep the text they were designed with. Blank memo lines count as part of a
// text, which is where the doubled line ends come from.
void TstWizard::pageTexts_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");

    QTest::newRow("Label3 @0") << "Label3"
                               << "This wizard will help you...." + CRLF + CRLF + "In order to install..." + CRLF
                                      + "1)" + CRLF + "2)" + CRLF + "3)" + CRLF + CRLF;
    QTest::newRow("Label5 @1") << "Label5"
                               << "Please manually set the focuser " + CRLF + "drawtube position at half of the "
                                      + CRLF + "focuser travel." + CRLF + CRLF + "Press NEXT when ready." + CRLF + CRLF;
    QTest::newRow("Label6 @2") << "Label6"
                               << "Please press + or - buttons to set " + CRLF + "focuser drawtube in the " + CRLF
                                      + "innermost position." + CRLF + CRLF + "Press NEXT when done" + CRLF + CRLF;
    QTest::newRow("Label7 @3") << "Label7"
                               << "Please press + or - buttons to set " + CRLF + "the focuser drawtube in the "
                                      + CRLF + "outermost position." + CRLF + CRLF + "Press NEXT when done." + CRLF
                                      + CRLF;
    QTest::newRow("Label8 @4") << "Label8" << "Configuration completed." + CRLF + "Click CLOSE to continue." + CRLF;
    QTest::newRow("Label9 plain") << "Label9" << "Turn the focuser clockwise until it stops";
    QTest::newRow("Label10 plain") << "Label10" << " Install the Mirelto";
    QTest::newRow("Label1") << "Label1" << "MIRELTO";
    QTest::newRow("Label2") << "Label2" << "configuration wizard";
    QTest::newRow("Label4") << "Label4" << "Select your model type:";
}

void TstWizard::pageTexts()
{
    QFETCH(QString, label);
    QFETCH(QString, text);
    // Never shown: the page texts are already filled in when the constructor returns.
    TWizardWindow w;
    auto *l = Child<QLabel>(&w, label);
    QCOMPARE(l->text(), text);
    // Fixed boxes: a page text taller than its label is cut off, the box
    // does not grow to it.
    if (l->parentWidget()->parentWidget() == Child(&w, "WizardPageContainer") && label != QLatin1String("Label4")) {
        // Only the headings get here. Label1 and Label2 sit in the title bar, outside the
        // container, and Label4 has a smaller box.
        QCOMPARE(l->size(), QSize(345, 37));
        QVERIFY(l->wordWrap());
        QVERIFY(l->alignment() & Qt::AlignTop);
    }
}

// Label9 serves as the label to try markers on, because its own text is plain and no marker of the
// memo belongs to it.
void TstWizard::unknownMarkerKeepsText()
{
    TWizardWindow w;
    auto *label9 = Child<QLabel>(&w, "Label9");
    auto *memo = Child<QPlainTextEdit>(&w, "TextsMemo");
    QVERIFY(label9 && memo);

    // A marker with no equal line, and ones that only begin like a real one.
    for (const QString &marker : { QStringLiteral("@9"), QStringLiteral("@1 "), QStringLiteral("@"),
                                   QStringLiteral("@0x") }) {
        // A marker has to equal a memo line as a whole. A trailing space, as in "@1 ", or a
        // further character, as in "@0x", is enough to leave the label as it was.
        label9->setText(marker);
        w.FillPageTexts();
        QCOMPARE(label9->text(), marker);
    }

    // The texts come from the memo as it stands: a line added after the
    // last marker ends up in that marker's text, and a new marker works.
    memo->appendPlainText(QStringLiteral("@9"));
    // The empty line gives a bare line end and the next line keeps its spaces and gets a line end
    // too, which makes the text CRLF, " last line ", CRLF. The marker line itself is not part of
    // it.
    memo->appendPlainText(QString());
    memo->appendPlainText(QStringLiteral(" last line "));
    label9->setText(QStringLiteral("@9"));
    w.FillPageTexts();
    QCOMPARE(label9->text(), CRLF + " last line " + CRLF);
}

// The one test that picks a model with real clicks; the others set the list's index through
// Choose.
void TstWizard::chooseModelWithThePointer()
{
    auto w = Open();
    QVERIFY(w);
    auto *combo = Child<QComboBox>(w.get(), "FocusModelCombo");
    QVERIFY(combo && !combo->isEditable());
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(0), QStringLiteral("Telescope with external focuser (i.e. Crayford)"));
    QCOMPARE(combo->itemText(1), QStringLiteral("SCT telescopes with RuvovUzazova"));

    Click(combo);
    QAbstractItemView *view = combo->view();
    QTRY_VERIFY(view->isVisible());
    const QRect item = view->visualRect(combo->model()->index(1, 0));
    // The open list is a window of its own, so the click goes to that window and not to the
    // wizard's. visualRect counts from the viewport, hence the mapping to the list's window.
    QTest::mouseClick(view->window()->windowHandle(), Qt::LeftButton, {},
                      view->viewport()->mapTo(view->window(), item.center()));
    QTRY_VERIFY(!view->isVisible());
    QCOMPARE(combo->currentIndex(), 1);
    // Choosing alone does not set the model; the press that leaves step 0 reads it.
    Next(*w);
    QCOMPARE(w->FocusModel(), QStringLiteral("INT"));
}

// Each row is the state of the whole window after the given number of NEXT presses from the start.
// An empty page means that none is visible, and lit is the index of the bright circle, -1 where
// there are no circles.
void TstWizard::stepStates_data()
{
    QTest::addColumn<int>("model"); // combo index; -1 none
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("page"); // empty: none
    QTest::addColumn<QString>("picture");
    QTest::addColumn<QList<int>>("lefts"); // the circles in use
    QTest::addColumn<int>("lit");
    QTest::addColumn<bool>("jog");
    QTest::addColumn<QString>("nextText");
    QTest::addColumn<bool>("prevShown");
    QTest::addColumn<bool>("cancelShown");
    QTest::addColumn<QString>("modelCode");

    const QString welcome = QStringLiteral("Welcome to the configuration wizard");
    const QString done = QStringLiteral("Configuration completed");
    // Circles are 16 wide and 22 apart, and a row of n starts at 99 - 11 * n: 55 for four, 66 for
    // three. Both rows thus have their middle at 96, and one circle fewer moves the start by half
    // a step.
    const QList<int> four { 55, 77, 99, 121 };
    const QList<int> three { 66, 88, 110 };
    const QList<int> none;

    // A model is chosen in this row, yet the expected code is empty, because no NEXT has read the
    // choice yet.
    QTest::newRow("start") << 0 << 0 << welcome << "WizpageStart" << "wizimgIntro" << none << -1 << false
                           << "NEXT >" << false << true << "";
    QTest::newRow("EXT 1") << 0 << 1 << "Configuration step 1" << "WizPageMiddle" << "focusMiddle" << four << 0
                           << false << "NEXT >" << true << true << "EXT";
    QTest::newRow("EXT 2") << 0 << 2 << "Configuration step 2" << "WizpageInner" << "focusIntern" << four << 1
                           << true << "NEXT >" << true << true << "EXT";
    QTest::newRow("EXT 3") << 0 << 3 << "Configuration step 3" << "WizpageOuter" << "focusExtern" << four << 2
                           << true << "NEXT >" << true << true << "EXT";
    QTest::newRow("EXT 4 completion") << 0 << 4 << done << "WizPageFinish" << "wizimgIntro" << four << 3 << false
                                      << "CLOSE" << false << false << "EXT";
    QTest::newRow("INT 1") << 1 << 1 << "Configuration step 1" << "WizPageInt1" << "wizimgIntro" << three << 0
                           << false << "NEXT >" << true << true << "INT";
    QTest::newRow("INT 2") << 1 << 2 << "Configuration step 2" << "WizPageInt2" << "wizimgIntro" << three << 1
                           << false << "NEXT >" << true << true << "INT";
    QTest::newRow("INT 3 completion") << 1 << 3 << done << "WizPageFinish" << "wizimgIntro" << three << 2 << false
                                      << "CLOSE" << false << false << "INT";
    // With no model chosen the steps only count up: no page, no circles and no completion step, at
    // least as far as step 6. The title and picture stay those of the start.
    for (int step = 1; step <= 6; ++step)
        QTest::addRow("GEN %d", step) << -1 << step << welcome << "" << "wizimgIntro" << none << -1 << false
                                      << "NEXT >" << true << true << "GEN";
}

void TstWizard::stepStates()
{
    QFETCH(int, model);
    QFETCH(int, step);
    QFETCH(QString, title);
    QFETCH(QString, page);
    QFETCH(QString, picture);
    QFETCH(QList<int>, lefts);
    QFETCH(int, lit);
    QFETCH(bool, jog);
    QFETCH(QString, nextText);
    QFETCH(bool, prevShown);
    QFETCH(bool, cancelShown);
    QFETCH(QString, modelCode);

    auto w = Open();
    QVERIFY(w);
    Choose(*w, model);
    // No wait is needed between these presses, since NEXT stays visible through all the steps;
    // only the other two navigation buttons lag behind.
    for (int i = 0; i < step; ++i)
        Next(*w);
    QVERIFY(NavSettled(*w));

    QCOMPARE(w->WizStep(), step);
    QCOMPARE(w->FocusModel(), modelCode);
    QCOMPARE(Child<QLabel>(w.get(), "StepTitleLabel")->text(), title);
    // Sized to its text.
    QCOMPARE(Child<QLabel>(w.get(), "StepTitleLabel")->size(), Child<QLabel>(w.get(), "StepTitleLabel")->sizeHint());
    // With an empty page no name is equal, so every page must be hidden.
    for (const QString &p : AllPages)
        QVERIFY2(Child(w.get(), p)->isVisible() == (p == page), qPrintable(p));

    QCOMPARE(w->PictureName(), picture);
    std::unique_ptr<TOstrelBitmap> expected(LoadResourceBitmap(picture));
    const QImage shown = Child<QLabel>(w.get(), "LeftImage")->pixmap().toImage();
    QCOMPARE(shown.size(), expected->size()); // all pictures fit the box: natural size
    QCOMPARE(Normalised(shown), Normalised(*expected));

    QCOMPARE(w->NumProgressCircles(), lefts.size());
    // The wizard's own count could be right while circles of an earlier step still lie on the
    // panel, so the panel's children are counted as well.
    const QList<TCircleShape *> circles = Child(w.get(), "ProgressPanel")->findChildren<TCircleShape *>();
    QCOMPARE(circles.size(), lefts.size());
    for (int i = 0; i < lefts.size(); ++i) {
        TCircleShape *c = w->ProgressCircle(i);
        QVERIFY(c && c->isVisible());
        QCOMPARE(c->geometry(), QRect(lefts.at(i), 8, 16, 16));
        QCOMPARE(c->BrushColor(), i == lit ? QColor(119, 119, 119) : QColor(51, 51, 51));
    }
    if (!lefts.isEmpty()) {
        // The lit circle as drawn.
        const QImage shot = w->grab().toImage();
        // Safe to index with lit here, because lit is -1 only in rows without circles, which the
        // condition above leaves out.
        TCircleShape *c = w->ProgressCircle(lit);
        QCOMPARE(QColor(shot.pixel(c->mapTo(w.get(), QPoint(8, 8)))), QColor(119, 119, 119));
    }

    for (const char *b : { "btnPlus", "btnMinus", "btnStop" })
        QCOMPARE(Child(w.get(), b)->isVisible(), jog);
    QCOMPARE(Child<TSimpleBitmapButton>(w.get(), "navNextButton")->Text(), nextText);
    QVERIFY(Child(w.get(), "navNextButton")->isVisible());
    QCOMPARE(Child(w.get(), "navPrevButton")->isVisible(), prevShown);
    QCOMPARE(Child(w.get(), "navCloseButton")->isVisible(), cancelShown);
    QVERIFY(w->isVisible());

    // PREVIOUS steps back one at a time while it is offered.
    if (prevShown) {
        // The start row and both completion rows do not get here, as PREVIOUS is not offered
        // there.
        Prev(*w);
        QCOMPARE(w->WizStep(), step - 1);
    }
}

// steps is the number of NEXT presses that reaches the completion step of the model.
void TstWizard::completionHidesAtOnce_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("steps");
    QTest::newRow("EXT") << 0 << 4;
    QTest::newRow("INT") << 1 << 3;
}

// Stops one step short and lets the timer finish, so that PREVIOUS is known to be visible. The
// checks right after the last press then prove that the step itself hid the buttons, without the
// timer's help.
void TstWizard::completionHidesAtOnce()
{
    QFETCH(int, model);
    QFETCH(int, steps);
    auto w = Open();
    QVERIFY(w);
    Choose(*w, model);
    for (int i = 0; i < steps - 1; ++i)
        Next(*w);
    QVERIFY(NavSettled(*w));
    QVERIFY(Child(w.get(), "navPrevButton")->isVisible());
    Next(*w);
    // At once, not when ButtonsTimer fires.
    QVERIFY(!w->PrevEn());
    QVERIFY(!Child(w.get(), "navPrevButton")->isVisible());
    QVERIFY(!Child(w.get(), "navCloseButton")->isVisible());
    // Once the timer has fired as well, the flags it applies must not bring the two buttons back.
    QVERIFY(NavSettled(*w));
    QVERIFY(!Child(w.get(), "navPrevButton")->isVisible());
    QVERIFY(!Child(w.get(), "navCloseButton")->isVisible());
    QVERIFY(Child(w.get(), "navNextButton")->isVisible());
}

// Goes from the four circles of EXT back to the start and on to the three of INT, so a circle kept
// from the first model would be found.
void TstWizard::modelChangeChangesCircles()
{
    auto w = Open();
    QVERIFY(w);
    Choose(*w, 0);
    Next(*w);
    QCOMPARE(w->NumProgressCircles(), 4);
    // A QPointer turns null when its object is destroyed, so the check after Prev can tell a
    // deleted circle from a hidden one. No events are awaited before that check, so the circle
    // must be deleted within the step.
    QPointer<TCircleShape> old = w->ProgressCircle(0);
    QVERIFY(NavSettled(*w));
    Prev(*w);
    QCOMPARE(w->NumProgressCircles(), 0);
    QVERIFY(old.isNull()); // freed, not merely hidden
    QCOMPARE(Child(w.get(), "ProgressPanel")->findChildren<TCircleShape *>().size(), 0);
    QVERIFY(NavSettled(*w));
    Choose(*w, 1);
    Next(*w);
    QCOMPARE(w->FocusModel(), QStringLiteral("INT"));
    QCOMPARE(w->NumProgressCircles(), 3);
    QCOMPARE(w->ProgressCircle(0)->x(), 66);
    QCOMPARE(w->ProgressCircle(2)->x(), 110);
    QVERIFY(Child(w.get(), "WizPageInt1")->isVisible());
    // Coming back to step 1 from step 2 reads the model again, and keeps it.
    Next(*w);
    QVERIFY(NavSettled(*w));
    Prev(*w);
    QCOMPARE(w->FocusModel(), QStringLiteral("INT"));
    QCOMPARE(w->WizStep(), 1);
}

// Two quick presses from step 1 go past the start to step -1, which shows no page. The test holds
// that state to the welcome title and picture and to a way out: NEXT leads back to 0 and from
// there to 1 as usual.
void TstWizard::doublePreviousReachesMinusOne()
{
    auto w = Open();
    QVERIFY(w);
    Choose(*w, 0);
    Next(*w);
    QVERIFY(NavSettled(*w));
    auto *prev = Child(w.get(), "navPrevButton");
    QElapsedTimer clock;
    clock.start();
    Prev(*w);
    // The second press lands before ButtonsTimer has hidden the button.
    Click(prev);
    // Skips only if both hold: the presses took 50 ms or more and the second had no effect. A slow
    // run that still reached -1 is checked as usual, and a fast one that stopped at 0 fails below.
    if (clock.elapsed() >= 50 && w->WizStep() == 0)
        QSKIP("The machine was too slow to press twice within 50 ms");
    QCOMPARE(w->WizStep(), -1);
    for (const QString &p : AllPages)
        QVERIFY2(!Child(w.get(), p)->isVisible(), qPrintable(p));
    QCOMPARE(Child<QLabel>(w.get(), "StepTitleLabel")->text(), QStringLiteral("Welcome to the configuration wizard"));
    QCOMPARE(w->PictureName(), QStringLiteral("wizimgIntro"));
    QCOMPARE(w->NumProgressCircles(), 0);
    QVERIFY(NavSettled(*w));
    // Step 0 took PREVIOUS away, and step -1 does not offer it again.
    QVERIFY(!prev->isVisible());
    QVERIFY(Child(w.get(), "navNextButton")->isVisible());
    Next(*w);
    QCOMPARE(w->WizStep(), 0);
    QVERIFY(Child(w.get(), "WizpageStart")->isVisible());
    // Lets the timer of step 0 finish before the walk goes on to step 1.
    QVERIFY(NavSettled(*w));
    Next(*w);
    QCOMPARE(w->WizStep(), 1);
    QVERIFY(Child(w.get(), "WizPageMiddle")->isVisible());
}

// Both mouse buttons are meant to drag, from the strip as well as from its two captions, which
// makes six rows.
void TstWizard::drag_data()
{
    QTest::addColumn<QString>("pressed");
    QTest::addColumn<Qt::MouseButton>("button");
    for (const char *w : { "TitlePanel", "Label1", "Label2" }) {
        QTest::addRow("%s left", w) << QString::fromLatin1(w) << Qt::LeftButton;
        QTest::addRow("%s right", w) << QString::fromLatin1(w) << Qt::RightButton;
    }
}

// Mouse positions are relative to the window, and the window moves with the drag. Every move below
// therefore counts from where the window already is, and the expected offsets from origin add up
// from one move to the next.
void TstWizard::drag()
{
    QFETCH(QString, pressed);
    QFETCH(Qt::MouseButton, button);
    auto w = Open();
    QVERIFY(w);
    QWidget *titlePanel = Child(w.get(), "TitlePanel");
    QWidget *part = Child(w.get(), pressed);
    auto *drag = w->findChild<TTitleBarDrag *>();
    QVERIFY(drag);
    QWindow *win = w->windowHandle();
    // A point of the pressed control that no other control covers.
    const QPoint start = part == titlePanel ? QPoint(300, 20) : part->mapTo(w.get(), QPoint(4, 10));
    // Guards the choice of point: on the strip, x 300 lies between Label2, which ends at 241, and
    // the close button, which begins at 548. If the layout changed, the press could hit another
    // control and the test would prove nothing.
    QCOMPARE(w->childAt(start), part);
    const QPoint origin = w->pos();

    QTest::mousePress(win, button, {}, start);
    QVERIFY(drag->MoveWindowActive());
    // No pointer grab: the press's own (Qt's implicit grab) carries the drag.
    QCOMPARE(QWidget::mouseGrabber(), nullptr);

    // The pointer goes 10 right and 5 down; the window follows.
    QTest::mouseMove(win, start + QPoint(10, 5));
    QTRY_COMPARE(w->pos(), origin + QPoint(10, 5));
    // The pressed point is under the pointer again; a move of 3 left and
    // 7 down from there.
    QTest::mouseMove(win, start + QPoint(-3, 7));
    // The first move left the window at (10, 5) from origin; adding (-3, 7) gives (7, 12).
    QTRY_COMPARE(w->pos(), origin + QPoint(7, 12));
    // Pointer far outside the window: still dragged, the pressed control
    // keeps getting the moves until the release.
    QTest::mouseMove(win, start + QPoint(-250, 0));
    // Again added to the last place: 7 - 250 is -243, and the height stays at 12.
    QTRY_COMPARE(w->pos(), origin + QPoint(-243, 12));

    QTest::mouseRelease(win, button, {}, start);
    QVERIFY(!drag->MoveWindowActive());
    QVERIFY(!QWidget::mouseGrabber());
    // With the button up the window must stay where the drag left it, however the pointer moves.
    QTest::mouseMove(win, start + QPoint(20, 20));
    QCOMPARE(w->pos(), origin + QPoint(-243, 12));
    QVERIFY(w->isVisible());
}

void TstWizard::logoDoesNotDrag()
{
    // Only the strip and its two captions drag; the logo picture does not.
    auto w = Open();
    QVERIFY(w);
    QWidget *logo = Child(w.get(), "Image1");
    auto *drag = w->findChild<TTitleBarDrag *>();
    QVERIFY(drag);
    // The middle of the 27 by 27 logo. childAt below confirms that the press reaches the logo
    // itself and not the strip behind it, which would drag.
    const QPoint start = logo->mapTo(w.get(), QPoint(13, 13));
    QCOMPARE(w->childAt(start), logo);
    const QPoint origin = w->pos();
    QWindow *win = w->windowHandle();
    QTest::mousePress(win, Qt::LeftButton, {}, start);
    QVERIFY(!drag->MoveWindowActive());
    QTest::mouseMove(win, start + QPoint(10, 5));
    QTest::mouseRelease(win, Qt::LeftButton, {}, start + QPoint(10, 5));
    QCOMPARE(w->pos(), origin);
}

void TstWizard::escapeDoesNotClose()
{
    // Only the wizard's own buttons close it; a stray Escape does not throw
    // the user out of the calibration.
    auto w = Open();
    QVERIFY(w);
    Choose(*w, 0);
    Next(*w);
    // QDialog closes on Escape unless told otherwise, so this fails if the wizard loses its own
    // handling of the key.
    QTest::keyClick(w->windowHandle(), Qt::Key_Escape);
    QVERIFY(w->isVisible());
    QCOMPARE(w->WizStep(), 1);
    // CANCEL must still work after the key, which shows that the wizard only ignored it.
    Click(Child(w.get(), "navCloseButton"));
    QVERIFY(!w->isVisible());
}

// ---------------------------------------------------------------------------
// Commands on the wire.

void TstWizard::fullRuns_data()
{
    // expected is the entire traffic of a run, in order, including what the closing press sends.
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("closeByTitleBar");
    QTest::addColumn<QStringList>("expected");
    // The run to the completion step sends the first three commands: one at the marking step and
    // two on entering completion. CLOSE then sends "#PS!" once more, while the title bar button
    // closes without sending. INT differs from EXT only in the number that its "#SM" carries.
    QTest::newRow("EXT, CLOSE") << 0 << false << QStringList { "#Sm;0!", "#SM!", "#PS!", "#PS!" };
    QTest::newRow("EXT, title bar close") << 0 << true << QStringList { "#Sm;0!", "#SM!", "#PS!" };
    QTest::newRow("INT, CLOSE") << 1 << false << QStringList { "#Sm;0!", "#SM;-1270000!", "#PS!", "#PS!" };
    QTest::newRow("INT, title bar close") << 1 << true << QStringList { "#Sm;0!", "#SM;-1270000!", "#PS!" };
}

// Walks a model from the start to a closed window and compares the wire on the way, so a command
// sent a step too early or too late is caught even if the final list is right.
void TstWizard::fullRuns()
{
    QFETCH(int, model);
    QFETCH(bool, closeByTitleBar);
    QFETCH(QStringList, expected);
    StartLink();
    auto w = Open();
    QVERIFY(w);
    // Connected before any press, so that the test can show that closing reports the end exactly
    // once.
    QSignalSpy finished(w.get(), &QDialog::finished);
    Choose(*w, model);
    // EXT has its completion at step 4 and its first command at step 3; INT has each of them one
    // step sooner, at 3 and 2.
    const int completion = model == 0 ? 4 : 3;
    const int firstMark = model == 0 ? 3 : 2;
    for (int step = 1; step <= completion; ++step) {
        Next(*w);
        QCOMPARE(w->WizStep(), step);
        // Nothing goes out before the step that marks the inner end.
        if (step < firstMark)
            QCOMPARE(SentCommands(), QStringList());
        if (step == firstMark)
            QCOMPARE(SentCommands(), QStringList { "#Sm;0!" });
    }
    // At completion, but not closed yet: the list has only its first three entries, so a fourth
    // can come only from the closing press.
    QCOMPARE(SentCommands(), expected.mid(0, 3));
    QVERIFY(w->isVisible());
    if (closeByTitleBar)
        Click(Child(w.get(), "winCloseButton"));
    else
        Next(*w);
    QVERIFY(!w->isVisible());
    QCOMPARE(finished.size(), 1);
    QCOMPARE(SentCommands(), expected);
}

// Without a model the steps can be walked up to 6 and back to 1, and neither this nor CANCEL puts
// anything on the wire.
void TstWizard::genSendsNothing()
{
    StartLink();
    auto w = Open();
    QVERIFY(w);
    for (int i = 0; i < 6; ++i)
        Next(*w);
    QCOMPARE(w->FocusModel(), QStringLiteral("GEN"));
    QCOMPARE(w->WizStep(), 6);
    // PREVIOUS must be visible before it is pressed. After that it is offered at each of the steps
    // from 6 down to 1, so the five presses need no waits.
    QVERIFY(NavSettled(*w));
    for (int i = 0; i < 5; ++i)
        Prev(*w);
    QCOMPARE(w->WizStep(), 1);
    QVERIFY(w->isVisible());
    Click(Child(w.get(), "navCloseButton"));
    QVERIFY(!w->isVisible());
    QCOMPARE(SentCommands(), QStringList());
}

// markStep is the step whose entry sends the first command of the model.
void TstWizard::backAndForthRepeatsMark_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("markStep");
    QTest::newRow("EXT 3 -> 2 -> 3") << 0 << 3;
    QTest::newRow("INT 2 -> 1 -> 2") << 1 << 2;
}

// The command belongs to entering the step, not to the run, so coming back sends it again. Exactly
// two entries also show that the step back between them sends nothing.
void TstWizard::backAndForthRepeatsMark()
{
    QFETCH(int, model);
    QFETCH(int, markStep);
    StartLink();
    auto w = Open();
    QVERIFY(w);
    Choose(*w, model);
    for (int i = 0; i < markStep; ++i)
        Next(*w);
    QVERIFY(NavSettled(*w));
    Prev(*w);
    QCOMPARE(w->WizStep(), markStep - 1);
    // The step back may change which buttons are offered; NEXT is pressed only when the timer has
    // caught up.
    QVERIFY(NavSettled(*w));
    Next(*w);
    QCOMPARE(w->WizStep(), markStep);
    QCOMPARE(SentCommands(), (QStringList { "#Sm;0!", "#Sm;0!" }));
}

void TstWizard::doubleNextAtCompletion()
{
    StartLink();
    auto w = Open();
    QVERIFY(w);
    QSignalSpy finished(w.get(), &QDialog::finished);
    Choose(*w, 0);
    for (int i = 0; i < 3; ++i)
        Next(*w);
    QVERIFY(NavSettled(*w));
    // A double click on NEXT: the first press enters the completion step,
    // the second (a double-click press for the window system) hits "CLOSE".
    auto *next = Child(w.get(), "navNextButton");
    // Sent to the window at the button's middle, so Qt itself decides which control gets each half
    // of the double click.
    QTest::mouseDClick(w->windowHandle(), Qt::LeftButton, {}, next->mapTo(w.get(), next->rect().center()));
    // CLOSE counts as one more NEXT: the two presses go from 3 to 4 and from 4 to 5, and the
    // window is closed at 5.
    QCOMPARE(w->WizStep(), 5);
    QVERIFY(!w->isVisible());
    QCOMPARE(finished.size(), 1);
    QCOMPARE(SentCommands(), (QStringList { "#Sm;0!", "#SM!", "#PS!", "#PS!" }));
}

// The command sent on entering step 3 has gone out already and is not taken back; CANCEL adds none
// of its own.
void TstWizard::cancelAtExtStep3()
{
    StartLink();
    auto w = Open();
    QVERIFY(w);
    Choose(*w, 0);
    for (int i = 0; i < 3; ++i)
        Next(*w);
    Click(Child(w.get(), "navCloseButton"));
    QVERIFY(!w->isVisible());
    QCOMPARE(SentCommands(), QStringList { "#Sm;0!" });
}

void TstWizard::jog_data()
{
    // Starting on EXT step 2. '+', '-', 'S' press the jog buttons; 'N' and
    // 'P' press NEXT and PREVIOUS.
    QTest::addColumn<QString>("presses");
    // Expected from these rules: plus or minus starts a move when idle and only stops one when
    // running, whichever of the two is pressed, and stop always sends "#MF!", even when idle.
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("running");

    QTest::newRow("+") << "+" << QStringList { "#FI!" } << true;
    QTest::newRow("-") << "-" << QStringList { "#FO!" } << true;
    QTest::newRow("S idle") << "S" << QStringList { "#MF!" } << false;
    QTest::newRow("+ +") << "++" << QStringList { "#FI!", "#MF!" } << false;
    QTest::newRow("- -") << "--" << QStringList { "#FO!", "#MF!" } << false;
    // The first minus ends the plus move with "#MF!"; only the second, now idle, starts the other
    // way with "#FO!".
    QTest::newRow("+ - -") << "+--" << QStringList { "#FI!", "#MF!", "#FO!" } << true;
    QTest::newRow("- + +") << "-++" << QStringList { "#FO!", "#MF!", "#FI!" } << true;
    QTest::newRow("+ S") << "+S" << QStringList { "#FI!", "#MF!" } << false;
    QTest::newRow("- S +") << "-S+" << QStringList { "#FO!", "#MF!", "#FI!" } << true;
    QTest::newRow("S S -") << "SS-" << QStringList { "#MF!", "#MF!", "#FO!" } << true;
    QTest::newRow("+ S S") << "+SS" << QStringList { "#FI!", "#MF!", "#MF!" } << false;
    // NEXT does not end a move. The step's "#Sm;0!" goes out while the move runs on, so the first
    // minus on step 3 still acts as a stop.
    QTest::newRow("+ N - -") << "+N--" << QStringList { "#FI!", "#Sm;0!", "#MF!", "#FO!" } << true;
    QTest::newRow("- N P +") << "-NP+" << QStringList { "#FO!", "#Sm;0!", "#MF!" } << false;
    // Going back to step 1 hides the jog buttons but does not stop the move: back on step 2 the
    // plus finds it running and ends it.
    QTest::newRow("+ P N +") << "+PN+" << QStringList { "#FI!", "#MF!" } << false;
    // Entering the completion step sends its two commands without a stop before them, so the
    // wizard still counts as running at the end.
    QTest::newRow("N + N") << "N+N" << QStringList { "#Sm;0!", "#FI!", "#SM!", "#PS!" } << true;
}

// Plays the keys of a row one by one from EXT step 2, a step that sends nothing on entry, so the
// list holds only what the row's own presses cause.
void TstWizard::jog()
{
    QFETCH(QString, presses);
    QFETCH(QStringList, expected);
    QFETCH(bool, running);
    StartLink();
    auto w = Open();
    QVERIFY(w);
    Choose(*w, 0);
    Next(*w);
    Next(*w);
    QVERIFY(NavSettled(*w));
    for (const QChar c : presses) {
        // Characters other than the four tested for fall through to PREVIOUS, so a mistyped row
        // would press that.
        const char *target = c == u'+' ? "btnPlus" : c == u'-' ? "btnMinus" : c == u'S' ? "btnStop"
                           : c == u'N' ? "navNextButton" : "navPrevButton";
        QWidget *b = Child(w.get(), target);
        QVERIFY2(b->isVisible(), target);
        Click(b);
        // A step may hide the button that the next key needs or bring it back, so the flags are
        // applied before the loop goes on.
        QVERIFY(NavSettled(*w));
    }
    QCOMPARE(w->Running(), running);
    QCOMPARE(SentCommands(), expected);
}

void TstWizard::noLinkDropsCommands()
{
    // A scan replaced or dropped the main window's link while the wizard was
    // open: the wizard's commands have nowhere to go and are dropped.
    QVERIFY(!currentLink);
    auto w = Open();
    QVERIFY(w);
    Choose(*w, 0);
    Next(*w);
    Next(*w);
    QVERIFY(NavSettled(*w));
    Click(Child(w.get(), "btnPlus"));
    // The wizard keeps its own idea of a move even when the command went nowhere, so the buttons
    // behave as they do with a link.
    QVERIFY(w->Running());
    Click(Child(w.get(), "btnStop"));
    QVERIFY(!w->Running());
    Next(*w);
    Next(*w);
    QCOMPARE(w->WizStep(), 4);
    Next(*w);
    QVERIFY(!w->isVisible());

    // And a link that appears again is used again.
    StartLink();
    // A second wizard beside the first, which is closed but lives until the test ends.
    // WizardWindow now refers to this one.
    auto w2 = Open();
    QVERIFY(w2);
    Choose(*w2, 1);
    Next(*w2);
    Next(*w2);
    // Taken away for the one press that enters the INT completion step; its "#SM;-1270000!" and
    // "#PS!" are lost.
    currentLink = nullptr;
    Next(*w2);
    // Back in time for CLOSE, whose "#PS!" does arrive.
    currentLink = link.get();
    Next(*w2);
    QVERIFY(!w2->isVisible());
    // Only the mark from step 2 and the "#PS!" of CLOSE: what was dropped in between is not kept
    // and sent later.
    QCOMPARE(SentCommands(), (QStringList { "#Sm;0!", "#PS!" }));
}

void TstWizard::portErrorShowsErrorBox()
{
    // A link whose port cannot be opened: the first command to go out raises
    // the port's error, which must reach the standard error box and leave
    // the wizard working.
    TSerialInterface deadLink(QStringLiteral("87"));
    // deadLink is a local made before the wizard, so it is destroyed after it and the wizard never
    // holds a link that is gone.
    currentLink = &deadLink;
    auto w = Open();
    QVERIFY(w);
    Choose(*w, 0);
    Next(*w);
    Next(*w);
    QVERIFY(NavSettled(*w));

    {
        // Must exist before the click: the error box is modal and the click does not return until
        // something closes it.
        TModalCloser closer;
        Click(Child(w.get(), "btnPlus"));
        // One box for one press; the error must not be reported twice.
        QCOMPARE(closer.Count("QMessageBox"), 1);
        QCOMPARE(closer.seen.first().icon, QMessageBox::Critical);
        QVERIFY2(closer.seen.first().text.contains(QStringLiteral("COM87")), qPrintable(closer.seen.first().text));
    }
    // No move was started.
    QVERIFY(!w->Running());
    // A dropped command with no link at all still counts as a move, as noLinkDropsCommands shows;
    // a port that fails does not.
    QVERIFY(w->isVisible());
    // Navigation goes on.
    Prev(*w);
    QCOMPARE(w->WizStep(), 1);
    // deadLink ends with this function, so the member must not go on pointing to it.
    currentLink = nullptr;
}

// Makes the QApplication and runs the slots. The class is declared in a source file, so the code
// that moc generates for it has to be included here.
QTEST_MAIN(TstWizard)
#include "tst_wizard.moc"
