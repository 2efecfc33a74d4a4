// What assistive tools see of the bitmap buttons: a push button with a name
// and a press action that runs the button's own click, only where a click
// with the pointer would act. Read and pressed through Qt's accessibility
// interfaces, as the platform's bridge (AT-SPI) does.

#include <QtTest>

#include <QAccessible>
#include <QDialog>
#include <QPointer>

#include <memory>

#include "GuiTest.h"
#include "MireltoControls.h"

namespace {

QAccessibleInterface *Accessible(QObject *object)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    if (!iface)
        qWarning("no accessible interface for %s", qPrintable(object->objectName()));
    return iface;
}

void Press(QObject *object)
{
    QAccessibleInterface *iface = Accessible(object);
    QVERIFY(iface);
    QVERIFY(iface->actionInterface());
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

} // namespace

class TestPushControlAccessible : public QObject
{
    Q_OBJECT

    std::unique_ptr<QWidget> host;

    // A 74 x 56 button on the host, counting its clicks in `clicks`.
    TSimpleBitmapButton *MakeButton(const QString &name, int *clicks, QWidget *parent = nullptr)
    {
        auto *button = new TSimpleBitmapButton(parent ? parent : host.get());
        button->setObjectName(name);
        button->AddImage(QStringLiteral("btnPlus"));
        button->AddImage(QStringLiteral("btnPlusHi"));
        if (clicks)
            button->SetOnClick([clicks, button](QObject *sender) { *clicks += sender == button ? 1 : 1000; });
        button->setGeometry(10, 10, 74, 56);
        button->show();
        return button;
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void nameAndRole_data();
    void nameAndRole();
    void captionChangeRenamesTheButton();
    void offersPressOnlyWhereAClickActs_data();
    void offersPressOnlyWhereAClickActs();
    void pressRunsTheClickFromTheEventLoop();
    void pressWhereAClickWouldNotAct_data();
    void pressWhereAClickWouldNotAct();
    void buttonDeletedBeforeThePressRuns();
    void noKeyboardOperation();
};

void TestPushControlAccessible::initTestCase()
{
    // As when a screen reader is listening. (The offscreen platform has no
    // bridge to pass events on: that the reader hears of a new caption is
    // shown through the real AT-SPI bus, in the desktop layer.)
    QAccessible::setActive(true);
}

void TestPushControlAccessible::init()
{
    host = std::make_unique<QWidget>();
    host->setWindowTitle(QStringLiteral("host"));
    host->resize(300, 200);
    host->show();
    QVERIFY(QTest::qWaitForWindowExposed(host.get()));
}

void TestPushControlAccessible::cleanup()
{
    host.reset();
    GuiTest::CheckNoWindowLeft();
}

void TestPushControlAccessible::nameAndRole_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("accessibleName");
    QTest::addColumn<QString>("expectedName");

    QTest::newRow("caption") << "STOP" << "" << "STOP";
    QTest::newRow("caption without its placing blanks") << "Lock focuser            " << ""
                                                        << "Lock focuser";
    QTest::newRow("picture only, named by the window") << "" << "Step back ten" << "Step back ten";
    QTest::newRow("window's name before the caption") << "NEXT >" << "Next" << "Next";
    QTest::newRow("nothing to name it") << "" << "" << "";
}

void TestPushControlAccessible::nameAndRole()
{
    QFETCH(QString, caption);
    QFETCH(QString, accessibleName);
    QFETCH(QString, expectedName);

    TSimpleBitmapButton *button = MakeButton(QStringLiteral("button"), nullptr);
    button->SetText(caption);
    button->setAccessibleName(accessibleName);

    QAccessibleInterface *iface = Accessible(button);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::Button);
    QCOMPARE(iface->text(QAccessible::Name), expectedName);
    QCOMPARE(iface->object(), button);
    QCOMPARE(iface->parent()->object(), host.get());
    QVERIFY(iface->parent()->indexOfChild(iface) >= 0);
    QCOMPARE(iface->rect(), QRect(host->mapToGlobal(QPoint(10, 10)), QSize(74, 56)));
}

void TestPushControlAccessible::captionChangeRenamesTheButton()
{
    // The lock button's caption says what it offers; a reader must have the
    // new one at once, although the caption shows only at the next repaint.
    TSimpleBitmapButton *button = MakeButton(QStringLiteral("lock"), nullptr);
    button->SetText(QStringLiteral("Lock focuser            "));
    QAccessibleInterface *iface = Accessible(button);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Lock focuser"));
    button->SetText(QStringLiteral("Unlock focuser              "));
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Unlock focuser"));

    // A button the window named keeps its name whatever it shows.
    button->setAccessibleName(QStringLiteral("Lock"));
    button->SetText(QStringLiteral("Lock focuser            "));
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Lock"));
}

void TestPushControlAccessible::offersPressOnlyWhereAClickActs_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<bool>("disabledState");
    QTest::addColumn<bool>("invisibleState");

    const QStringList press{QAccessibleActionInterface::pressAction()};
    QTest::newRow("enabled and shown") << true << true << press << false << false;
    QTest::newRow("disabled") << false << true << QStringList() << true << false;
    QTest::newRow("hidden") << true << false << QStringList() << false << true;
}

void TestPushControlAccessible::offersPressOnlyWhereAClickActs()
{
    QFETCH(bool, enabled);
    QFETCH(bool, visible);
    QFETCH(QStringList, actions);
    QFETCH(bool, disabledState);
    QFETCH(bool, invisibleState);

    TSimpleBitmapButton *button = MakeButton(QStringLiteral("button"), nullptr);
    button->setEnabled(enabled);
    button->setVisible(visible);
    QAccessibleInterface *iface = Accessible(button);
    QVERIFY(iface);
    QCOMPARE(iface->actionInterface()->actionNames(), actions);
    QCOMPARE(bool(iface->state().disabled), disabledState);
    QCOMPARE(bool(iface->state().invisible), invisibleState);
}

void TestPushControlAccessible::pressRunsTheClickFromTheEventLoop()
{
    int clicks = 0;
    TSimpleBitmapButton *button = MakeButton(QStringLiteral("button"), &clicks);
    Press(button);
    // The reader's request returns first: a click may open a modal window.
    QCOMPARE(clicks, 0);
    QTRY_COMPARE(clicks, 1);
    Press(button);
    Press(button);
    QTRY_COMPARE(clicks, 3);
}

void TestPushControlAccessible::pressWhereAClickWouldNotAct_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("disabled") << "disabled";
    QTest::newRow("disabled before the press runs") << "disabled later";
    QTest::newRow("hidden") << "hidden";
    QTest::newRow("behind a modal window") << "modal";
    QTest::newRow("modal window opened before the press runs") << "modal later";
}

void TestPushControlAccessible::pressWhereAClickWouldNotAct()
{
    QFETCH(QString, situation);

    int clicks = 0;
    int witnessClicks = 0;
    TSimpleBitmapButton *button = MakeButton(QStringLiteral("button"), &clicks);
    // A press that does act, after the one under test: once it has run, the
    // one before has had its turn.
    TSimpleBitmapButton *witness = MakeButton(QStringLiteral("witness"), &witnessClicks);
    witness->move(100, 10);

    std::unique_ptr<QDialog> modal;
    const auto openModal = [&] {
        modal = std::make_unique<QDialog>();
        modal->setWindowModality(Qt::ApplicationModal);
        modal->resize(200, 100);
        modal->show();
        // The witness stands in the modal window, where presses still act.
        witness->setParent(modal.get());
        witness->show();
    };

    if (situation == QLatin1String("disabled"))
        button->setEnabled(false);
    else if (situation == QLatin1String("hidden"))
        button->hide();
    else if (situation == QLatin1String("modal"))
        openModal();
    Press(button);
    if (situation == QLatin1String("disabled later"))
        button->setEnabled(false);
    else if (situation == QLatin1String("modal later"))
        openModal();

    Press(witness);
    QTRY_COMPARE(witnessClicks, 1);
    QCOMPARE(clicks, 0);

    // And it acts again once the way is clear.
    if (modal) {
        witness->setParent(host.get());
        modal.reset();
    }
    button->setEnabled(true);
    button->show();
    Press(button);
    QTRY_COMPARE(clicks, 1);
}

void TestPushControlAccessible::buttonDeletedBeforeThePressRuns()
{
    int clicks = 0;
    int witnessClicks = 0;
    QPointer<TSimpleBitmapButton> button = MakeButton(QStringLiteral("button"), &clicks);
    TSimpleBitmapButton *witness = MakeButton(QStringLiteral("witness"), &witnessClicks);
    Press(button);
    delete button.data();
    Press(witness);
    QTRY_COMPARE(witnessClicks, 1);
    QCOMPARE(clicks, 0);
}

void TestPushControlAccessible::noKeyboardOperation()
{
    // Pressing through the reader adds nothing for the keyboard: the button
    // takes no focus, offers no focus action and has no key for its press.
    int clicks = 0;
    TSimpleBitmapButton *button = MakeButton(QStringLiteral("button"), &clicks);
    QAccessibleInterface *iface = Accessible(button);
    QCOMPARE(button->focusPolicy(), Qt::NoFocus);
    QVERIFY(!iface->state().focusable);
    QVERIFY(!iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::setFocusAction()));
    QCOMPARE(iface->actionInterface()->keyBindingsForAction(QAccessibleActionInterface::pressAction()),
             QStringList());
    host->activateWindow();
    QTest::keyClick(host.get(), Qt::Key_Space);
    QTest::keyClick(host.get(), Qt::Key_Return);
    QCOMPARE(clicks, 0);
}

QTEST_MAIN(TestPushControlAccessible)
#include "tst_pushcontrolaccessible.moc"
