// The firmware upgrade window: its start state, layout, port list, firmware
// file choice, title-bar dragging and window buttons.
#include "ComPort.h"
#include "FwTestUtil.h"
#include "GuiTest.h"
#include "MireltoControls.h"
#include "MireltoFmwWin.h"
#include "PtyPeer.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace GuiTest;

// Drives the real upgrade window through simulated mouse and keyboard input and checks what its
// widgets, file name and position show afterwards. Serial ports are stood in for by
// pseudo-terminals linked into a temporary folder, which an environment variable makes the port
// folder, so no hardware is needed. That folder must be set, and the ports a test wants listed at
// the start published, before the window is built, because building it already fills the port
// list. The tests share the folders, the peers and the window as members, and a fixed teardown
// order clears them between runs.
class TstFmwWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before and cleanup after every test function, and once per data row where
    // a function has a _data slot of the same name. A row therefore starts with empty folders and
    // no window, whatever the row before it did.
    void init();
    void cleanup();

    void startState();
    void layout_data();
    void layout();
    void portList_data();
    void portList();
    void portListRefilledWhenOpened_data();
    void portListRefilledWhenOpened();
    void dialogSettings();
    void chooseFile();
    void returnInFileDialog();
    void nameShownOnOneLine_data();
    void nameShownOnOneLine();
    void titleBarDrag_data();
    void titleBarDrag();
    void closeButtonClosesWindow();
    void minimizeButtonMinimizes();

private:
    // Makes a live port named COM plus the number appear in portDir. It may be called before the
    // window exists, to fill the first list, or afterwards, to imitate a device being plugged in.
    void Publish(int com);

    std::unique_ptr<QTemporaryDir> portDir;
    std::unique_ptr<QTemporaryDir> files;
    // Owning raw pointers: cleanup deletes them. A peer that a test has made vanish stays in the
    // list and is still deleted there.
    QList<TPtyPeer *> peers;
    std::unique_ptr<TMireltoFmwWindow> window;
};

void TstFmwWindow::init()
{
    // The offscreen platform says so at every pointer grab: none may happen.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("grabbing the mouse")));
    portDir = std::make_unique<QTemporaryDir>();
    files = std::make_unique<QTemporaryDir>();
    QVERIFY(portDir->isValid() && files->isValid());
    // The variable belongs to the whole process, so it is set anew for each run; the folder it
    // named before has been removed by then.
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(portDir->path()));
}

void TstFmwWindow::cleanup()
{
    // The order matters. The window goes first, while its ports and files still exist, and takes
    // its child file dialog with it. The peers follow while the folder with their links is still
    // there, and only then are the folders removed. The check for leftover windows has to come
    // after all this, when the test's own window is gone.
    window.reset();
    qDeleteAll(peers);
    // qDeleteAll frees the objects but leaves their pointers in the list. Without this the next
    // cleanup would delete them a second time.
    peers.clear();
    portDir.reset();
    files.reset();
    CheckNoWindowLeft();
}

void TstFmwWindow::Publish(int com)
{
    auto *peer = new TPtyPeer;
    // The list takes ownership before the port is opened, so cleanup frees the peer even when the
    // next line fails.
    peers.append(peer);
    // A failure here marks the test as failed but returns only from Publish; the calling test runs
    // on to its own checks.
    QVERIFY2(peer->Open(portDir->path(), com), qPrintable(peer->ErrorString()));
}

void TstFmwWindow::startState()
{
    window = std::make_unique<TMireltoFmwWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    QCOMPARE(window->windowTitle(), QStringLiteral("Mirelto Firmware Upgrade"));
    QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes pin the window, which is why Qt clamps the later request for
    // 600 by 400 back to 394 by 220.
    QCOMPARE(window->size(), QSize(394, 220));
    QCOMPARE(window->minimumSize(), QSize(394, 220));
    QCOMPARE(window->maximumSize(), QSize(394, 220));
    QCOMPARE(window->palette().color(QPalette::Window), QColor(35, 35, 35));
    const QRect screen = window->screen()->availableGeometry();
    // Centred on the available area, which leaves out task bars and may not start at 0,0. With 800
    // by 600 at the origin the corner is (800 - 394) / 2 = 203 and (600 - 220) / 2 = 190. The
    // window has no frame, so pos() is also the corner of its contents.
    QCOMPARE(window->pos(), QPoint(screen.x() + (screen.width() - 394) / 2, screen.y() + (screen.height() - 220) / 2));

    // A resize request is refused.
    window->resize(600, 400);
    QCOMPARE(window->size(), QSize(394, 220));

    QVERIFY(window->FirmwareFilename().isEmpty());
    // The loader is the one beside the tool's own program file.
    QCOMPARE(window->LoaderPath(), QCoreApplication::applicationDirPath() + QStringLiteral("/STMFlashLoader"));
    QCOMPARE(Child<QLabel>(window.get(), "FirmwareNameLabel")->text(), QStringLiteral("No firmware selected"));
    QVERIFY(!Child(window.get(), "OperationLabel")->isVisible());
    QVERIFY(!Child(window.get(), "btnUpdate")->isEnabled());
    QVERIFY(Child(window.get(), "btnSelFirmware")->isEnabled());
    QVERIFY(Child(window.get(), "PortCombo")->isEnabled());
    auto *combo = Child<QComboBox>(window.get(), "PortCombo");
    QVERIFY(!combo->isEditable());
    QCOMPARE(combo->palette().color(QPalette::Button), QColor(116, 116, 116));
    QCOMPARE(combo->palette().color(QPalette::ButtonText), QColor(Qt::white));

    // A click on the disabled upload button does nothing at all.
    Click(Child(window.get(), "btnUpdate"));
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(!Child(window.get(), "OperationLabel")->isVisible());
}

void TstFmwWindow::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    // Caption and bold count only for some widgets: both are compared for labels except
    // TitlebarSpace, and the caption alone for bitmap buttons. For a widget that is neither, only
    // the place is checked and the last two columns are fillers.
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("bold");

    // Label15 and the strip lie on LogoPanel; the window buttons on
    // WinButtonsPanel: their places are relative to those panels.
    QTest::newRow("Label7") << "Label7" << QRect(67, 51, 65, 22) << "Serial port:" << false;
    QTest::newRow("Label1") << "Label1" << QRect(203, 51, 112, 22) << "Selected firmware:" << false;
    QTest::newRow("FirmwareNameLabel") << "FirmwareNameLabel" << QRect(203, 79, 196, 26)
                                       << "No firmware selected" << true;
    // Spans the full width and ends at the bottom edge, 188 + 32 = 220. The label is hidden at the
    // start, but a hidden widget keeps its geometry, so its place can still be compared.
    QTest::newRow("OperationLabel") << "OperationLabel" << QRect(0, 188, 394, 32) << "" << true;
    QTest::newRow("LogoPanel") << "LogoPanel" << QRect(0, 0, 302, 41) << "" << false;
    QTest::newRow("Label14") << "Label14" << QRect(34, 7, 105, 22) << "MIRELTO      " << true;
    QTest::newRow("Label15") << "Label15" << QRect(127, 7, 111, 22) << "Firmware upgrade" << false;
    QTest::newRow("TitlebarSpace") << "TitlebarSpace" << QRect(-3, -1, 258, 41) << "" << false;
    QTest::newRow("WinButtonsPanel") << "WinButtonsPanel" << QRect(253, 0, 141, 41) << "" << false;
    QTest::newRow("PortCombo") << "PortCombo" << QRect(67, 79, 114, 27) << "" << false;
    // In window coordinates this button starts at 253 + 101 = 354. The minimize button ends at 72
    // + 29 = 101 on the same panel, so the two touch without a gap.
    QTest::newRow("winCloseButton") << "winCloseButton" << QRect(101, 6, 29, 29) << "" << false;
    QTest::newRow("winMinimizeButton") << "winMinimizeButton" << QRect(72, 6, 29, 29) << "" << false;
    QTest::newRow("btnSelFirmware") << "btnSelFirmware" << QRect(40, 120, 152, 59) << "Select firmware" << false;
    QTest::newRow("btnUpdate") << "btnUpdate" << QRect(200, 120, 152, 59) << "Upload firmware" << false;
}

void TstFmwWindow::layout()
{
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QString, caption);
    QFETCH(bool, bold);

    window = std::make_unique<TMireltoFmwWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QWidget *w = Child(window.get(), name);
    QCOMPARE(w->geometry(), place);
    // The title strip is kept out of the text checks even if it is a label, as it carries no
    // caption of its own.
    if (auto *label = qobject_cast<QLabel *>(w); label && name != QLatin1String("TitlebarSpace")) {
        QCOMPARE(label->text(), caption);
        QCOMPARE(label->font().bold(), bold);
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::white));
        // family() gives the name the font was asked for, while the metrics on the next line
        // measure the face really in use. The limit of 22 is the height of the caption labels in
        // the table.
        QCOMPARE(label->font().family(), QStringLiteral("Titillium Web"));
        QVERIFY(QFontMetrics(label->font()).height() <= 22);
    } else if (auto *button = dynamic_cast<TSimpleBitmapButton *>(w)) {
        QCOMPARE(button->Text(), caption);
        QCOMPARE(button->Bitmaps().size(), 2);
    }
}

void TstFmwWindow::portList_data()
{
    QTest::addColumn<QList<int>>("published");
    QTest::addColumn<QList<int>>("dangling");
    // Number of a published port that the test itself opens before the window is built; 0 means
    // none is held.
    QTest::addColumn<int>("heldElsewhere");
    QTest::addColumn<QStringList>("listed");

    // Published as 7, 3 but expected as 3, 7: the list is sorted and does not follow the order of
    // appearance.
    QTest::newRow("3 and 7") << QList<int>{7, 3} << QList<int>{} << 0 << QStringList{"COM3", "COM7"};
    // Sorting the names as text would give COM100, COM12, COM3, COM7; the order has to come from
    // the numbers.
    QTest::newRow("numeric order") << QList<int>{12, 3, 100, 7} << QList<int>{} << 0
                                   << QStringList{"COM3", "COM7", "COM12", "COM100"};
    QTest::newRow("stale entry skipped") << QList<int>{2, 9} << QList<int>{5} << 0 << QStringList{"COM2", "COM9"};
    QTest::newRow("port in use skipped") << QList<int>{3, 7} << QList<int>{} << 3 << QStringList{"COM7"};
    QTest::newRow("none") << QList<int>{} << QList<int>{4} << 0 << QStringList{};
}

void TstFmwWindow::portList()
{
    QFETCH(QList<int>, published);
    QFETCH(QList<int>, dangling);
    QFETCH(int, heldElsewhere);
    QFETCH(QStringList, listed);

    for (int com : published)
        Publish(com);
    for (int com : dangling)
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/ttyX%1").arg(com),
                            portDir->filePath(QStringLiteral("COM%1").arg(com))));
    // Declared outside the if so that the port stays open until the function ends, and so is in
    // use while the window reads the ports.
    std::unique_ptr<TComPort> holder;
    if (heldElsewhere) {
        holder = std::make_unique<TComPort>(heldElsewhere);
        holder->Open();
    }

    // The window is never shown here: the list must be filled by construction alone.
    window = std::make_unique<TMireltoFmwWindow>();
    auto *combo = Child<QComboBox>(window.get(), "PortCombo");
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    QCOMPARE(items, listed);
    // Nothing is preselected, even when there is just one port to choose. Index -1 is Qt's value
    // for no selection and goes with an empty current text.
    QCOMPARE(combo->currentIndex(), -1);
    QCOMPARE(combo->currentText(), QString());
}

void TstFmwWindow::portListRefilledWhenOpened_data()
{
    QTest::addColumn<QList<int>>("atStart");
    QTest::addColumn<QString>("chosen");   // before the change; empty: none
    QTest::addColumn<QList<int>>("later"); // published after the start
    QTest::addColumn<int>("unplugged");    // removed after the start; 0: none
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("chosenAfter");

    QTest::newRow("new port, choice kept") << QList<int>{3} << "COM3" << QList<int>{4} << 0
                                           << QStringList{"COM3", "COM4"} << "COM3";
    // COM7 moves from index 0 to index 1 once COM2 is listed before it, so the choice has to be
    // restored by name; restoring the index would select COM2.
    QTest::newRow("new port in front, choice kept") << QList<int>{7} << "COM7" << QList<int>{2} << 0
                                                    << QStringList{"COM2", "COM7"} << "COM7";
    QTest::newRow("new port, nothing chosen") << QList<int>{3} << "" << QList<int>{12} << 0
                                              << QStringList{"COM3", "COM12"} << "";
    // When the chosen port is gone the selection becomes empty. It must not slide to COM5, or the
    // user could upload to a port they never picked.
    QTest::newRow("chosen port gone") << QList<int>{3, 5} << "COM3" << QList<int>{} << 3 << QStringList{"COM5"}
                                      << "";
    QTest::newRow("first port after an empty start") << QList<int>{} << "" << QList<int>{1} << 0
                                                     << QStringList{"COM1"} << "";
}

void TstFmwWindow::portListRefilledWhenOpened()
{
    QFETCH(QList<int>, atStart);
    QFETCH(QString, chosen);
    QFETCH(QList<int>, later);
    QFETCH(int, unplugged);
    QFETCH(QStringList, listed);
    QFETCH(QString, chosenAfter);

    for (int com : atStart)
        Publish(com);
    window = std::make_unique<TMireltoFmwWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *combo = Child<QComboBox>(window.get(), "PortCombo");
    if (!chosen.isEmpty())
        QVERIFY(PickComboItem(combo, chosen));
    for (int com : later)
        Publish(com);
    if (unplugged) {
        for (TPtyPeer *peer : std::as_const(peers)) {
            // The slash and the end of the path make the whole file name match, so 3 finds COM3
            // but neither COM30 nor COM13.
            if (peer->LinkPath().endsWith(QStringLiteral("/COM%1").arg(unplugged)))
                peer->Vanish();
        }
    }

    // Opening the list reads the ports anew.
    Click(combo);
    QTRY_VERIFY(combo->view()->isVisible());
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    QCOMPARE(items, listed);
    QCOMPARE(combo->currentText(), chosenAfter);
    // The list is closed again before the next pick, so that the pick starts from a closed combo
    // box.
    combo->hidePopup();
    QTRY_VERIFY(!combo->view()->isVisible());
    // And a port that came later can be chosen.
    if (!later.isEmpty()) {
        const QString added = QStringLiteral("COM%1").arg(later.constFirst());
        QVERIFY(PickComboItem(combo, added));
        QCOMPARE(combo->currentText(), added);
    }
}

void TstFmwWindow::dialogSettings()
{
    window = std::make_unique<TMireltoFmwWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // No dialog, and so no file-system model watching folders, until the
    // user asks for a file.
    QVERIFY(!window->findChild<QFileDialog *>());
    QVERIFY(!window->findChild<QFileSystemModel *>());

    QWidget *select = Child(window.get(), "btnSelFirmware");
    // An empty path stands for cancelling the dialog. This first click is also what creates the
    // dialog, so the lookup below would find nothing before it.
    QVERIFY(ClickAndAnswerFileDialog(select, QString()));
    auto *dialog = Child<QFileDialog>(window.get(), "FirmwareDialog");
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Open firmware file"));
    QCOMPARE(dialog->nameFilters(), (QStringList{"Firmware files (*.bin)", "All files (*)"}));
    QCOMPARE(dialog->selectedNameFilter(), QStringLiteral("Firmware files (*.bin)"));
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
    QVERIFY(dialog->isSizeGripEnabled());

    // The same dialog the next time.
    QVERIFY(ClickAndAnswerFileDialog(select, QString()));
    QCOMPARE(window->findChildren<QFileDialog *>().size(), 1);
}

void TstFmwWindow::chooseFile()
{
    const QString cwd = QDir::currentPath();
    const QString first = files->filePath(QStringLiteral("mirelto firmware v2.1.bin"));
    // The name has no .bin ending and so does not match the dialog's default filter, yet it must
    // be accepted when chosen below.
    const QString second = files->filePath(QStringLiteral("other image"));
    for (const QString &path : {first, second}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("image");
    }

    window = std::make_unique<TMireltoFmwWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *nameLabel = Child<QLabel>(window.get(), "FirmwareNameLabel");
    QWidget *select = Child(window.get(), "btnSelFirmware");
    QWidget *upload = Child(window.get(), "btnUpdate");

    // Cancelling before any choice changes nothing.
    QVERIFY(ClickAndAnswerFileDialog(select, QString()));
    QVERIFY(window->FirmwareFilename().isEmpty());
    QCOMPARE(nameLabel->text(), QStringLiteral("No firmware selected"));
    QVERIFY(!upload->isEnabled());

    // A name with spaces is shown whole, without its folder.
    QVERIFY(ClickAndAnswerFileDialog(select, first));
    QCOMPARE(window->FirmwareFilename(), first);
    QCOMPARE(nameLabel->text(), QStringLiteral("mirelto firmware v2.1.bin"));
    QVERIFY(upload->isEnabled());

    // Cancelling later keeps the earlier choice.
    QVERIFY(ClickAndAnswerFileDialog(select, QString()));
    QCOMPARE(window->FirmwareFilename(), first);
    QCOMPARE(nameLabel->text(), QStringLiteral("mirelto firmware v2.1.bin"));
    QVERIFY(upload->isEnabled());

    // Any file can be chosen; a new choice replaces the old one.
    QVERIFY(ClickAndAnswerFileDialog(select, second));
    QCOMPARE(window->FirmwareFilename(), second);
    QCOMPARE(nameLabel->text(), QStringLiteral("other image"));
    QVERIFY(upload->isEnabled());

    // The dialog leaves the process's current folder alone.
    QCOMPARE(QDir::currentPath(), cwd);
}

void TstFmwWindow::returnInFileDialog()
{
    // The user types the path and presses Return while the name box's
    // completion list is open. The list must close with the dialog: left
    // open, it is a popup window that takes the next click anywhere.
    const QString path = files->filePath(QStringLiteral("image.bin"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("image");
    f.close();

    window = std::make_unique<TMireltoFmwWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QWidget *select = Child(window.get(), "btnSelFirmware");
    QVERIFY(TypeIntoFileDialog(select, path));
    QCOMPARE(window->FirmwareFilename(), path);
    QVERIFY(Child(window.get(), "btnUpdate")->isEnabled());

    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    const auto completerLists = QApplication::topLevelWidgets();
    // Looks through all top-level windows, since a popup could still be visible without being the
    // active one that the check above asks for.
    for (QWidget *w : completerLists)
        QVERIFY2(!(w->isVisible() && w->windowType() == Qt::Popup), w->metaObject()->className());
    // The next click reaches the window: the dialog opens again.
    QVERIFY(ClickAndAnswerFileDialog(select, QString()));
    QCOMPARE(window->FirmwareFilename(), path);
}

void TstFmwWindow::nameShownOnOneLine_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "image.bin" << "image.bin";
    QTest::newRow("line feed") << "two\nlines.bin" << QString::fromUtf8("two\u240Alines.bin");
    QTest::newRow("carriage return and tab") << "a\rb\tc.bin" << QString::fromUtf8("a\u240Db\u2409c.bin");
    QTest::newRow("line separator") << QString::fromUtf8("a\u2028b.bin") << QString::fromUtf8("a\u2424b.bin");
}

void TstFmwWindow::nameShownOnOneLine()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    const QString path = files->filePath(name);
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(f.errorString()));
    f.write("image");
    f.close();

    window = std::make_unique<TMireltoFmwWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *nameLabel = Child<QLabel>(window.get(), "FirmwareNameLabel");
    QVERIFY(ClickAndAnswerFileDialog(Child(window.get(), "btnSelFirmware"), path));
    // The whole path goes on unchanged; only the label shows stand-ins.
    QCOMPARE(window->FirmwareFilename(), path);
    QCOMPARE(nameLabel->text(), shown);
    // One line of text fits the label's height: nothing is clipped away.
    const QFontMetrics fm(nameLabel->font());
    // Far wider than the names used here, so the text does not wrap for lack of room. A second
    // line could come only from a break left in the text, and would make the height differ from
    // that of the one-line sample.
    const QRect box(0, 0, 10000, 1000);
    const int flags = int(nameLabel->alignment());
    const QRect needed = fm.boundingRect(box, flags, nameLabel->text());
    QCOMPARE(needed.height(), fm.boundingRect(box, flags, QStringLiteral("Xg")).height());
    QVERIFY(needed.height() <= nameLabel->height());
}

void TstFmwWindow::titleBarDrag_data()
{
    QTest::addColumn<QPoint>("press");     // in window coordinates
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<QPoint>("offset");

    QTest::newRow("bare strip, left button") << QPoint(10, 20) << Qt::LeftButton << QPoint(10, 0);
    QTest::newRow("over MIRELTO caption") << QPoint(60, 15) << Qt::LeftButton << QPoint(10, 7);
    QTest::newRow("over second caption") << QPoint(150, 15) << Qt::LeftButton << QPoint(-25, 12);
    QTest::newRow("right button drags too") << QPoint(240, 30) << Qt::RightButton << QPoint(10, -4);
}

void TstFmwWindow::titleBarDrag()
{
    QFETCH(QPoint, press);
    QFETCH(Qt::MouseButton, button);
    QFETCH(QPoint, offset);

    window = std::make_unique<TMireltoFmwWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Moves the window from the centre to a known place, and waits for it, so that the expected
    // position after the drag is a plain sum.
    window->move(300, 200);
    QTRY_COMPARE(window->pos(), QPoint(300, 200));

    // The strip lies in front of the captions: it gets the press.
    QWidget *strip = Child(window.get(), "TitlebarSpace");
    QCOMPARE(window->childAt(press), strip);
    // The strip sits at (-3, -1) in a panel at the window's origin, so a press at (10, 20) in the
    // window is (13, 21) in the strip.
    const QPoint local = strip->mapFrom(window.get(), press);
    QTest::mousePress(strip, button, Qt::NoModifier, local);
    QTest::mouseMove(strip, local + offset);
    QTRY_COMPARE(window->pos(), QPoint(300, 200) + offset);
    // The strip has moved along with the window, so the same local point now lies one offset
    // further on the screen. The release must not count that as another move; the final position
    // check would show it.
    QTest::mouseRelease(strip, button, Qt::NoModifier, local + offset);
    QCOMPARE(QWidget::mouseGrabber(), nullptr);

    // After the release, moves do nothing.
    QTest::mouseMove(strip, local + offset + QPoint(30, 30));
    // That nothing happens cannot be polled for, so the test gives a late move a short time to
    // arrive before it compares.
    QTest::qWait(20);
    QCOMPARE(window->pos(), QPoint(300, 200) + offset);
}

void TstFmwWindow::closeButtonClosesWindow()
{
    window = std::make_unique<TMireltoFmwWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    Click(Child(window.get(), "winCloseButton"));
    // The window is still read after closing and is owned by the test's pointer, so closing must
    // only hide it and not delete it.
    QTRY_VERIFY(!window->isVisible());
    QVERIFY(!QApplication::activeModalWidget()); // nothing asked
}

void TstFmwWindow::minimizeButtonMinimizes()
{
    window = std::make_unique<TMireltoFmwWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    Click(Child(window.get(), "winMinimizeButton"));
    QTRY_VERIFY(window->isMinimized());
}

QTEST_MAIN(TstFmwWindow)
#include "tst_fmwwindow.moc"
