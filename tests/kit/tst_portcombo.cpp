// The port list's open list: not made by the box's font change, in the box's
// font however and whenever it was made (opening the list, a letter typed on
// the closed box, asking for the view, or Qt itself), and wide enough for a network focuser's whole
// name although the closed box shows only its beginning.
#include <QtTest>

#include <QAbstractItemView>
#include <QComboBox>

#include <memory>

#include "GuiTest.h"
#include "PortCombo.h"

class TestPortCombo : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void listMadeWhenNeededInTheBoxFont_data();
    void listMadeWhenNeededInTheBoxFont();
    void openListShowsWholeItems_data();
    void openListShowsWholeItems();

private:
    // A window in a small font with the port list in its own, as the
    // windows have it, listing `ports`; with listFirst its open list is made
    // before the list gets its font. Null when the window did not show, or
    // when the font change made the list.
    TPortCombo *ShowCombo(const QStringList &ports, bool listFirst = false);

    std::unique_ptr<QWidget> window;
};

namespace {

// The font the windows give their port lists, unlike the window's own.
QFont ListFont()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(23);
    return font;
}

QAbstractItemView *MadeList(const QComboBox *combo)
{
    return combo->findChild<QAbstractItemView *>();
}

} // namespace

void TestPortCombo::cleanup()
{
    window.reset();
    GuiTest::CheckNoWindowLeft();
}

TPortCombo *TestPortCombo::ShowCombo(const QStringList &ports, bool listFirst)
{
    window = std::make_unique<QWidget>();
    window->resize(300, 200);
    QFont windowFont(QStringLiteral("DejaVu Sans"));
    windowFont.setPixelSize(11);
    window->setFont(windowFont);
    auto *combo = new TPortCombo(window.get());
    combo->setGeometry(20, 20, 114, 28);
    if (listFirst && !combo->view())
        return nullptr;
    combo->setFont(ListFont());
    // Our part of making the list only when needed: the font change alone
    // does not make it (Qt's combo box would, to give it the font). When
    // filling the box makes it is Qt's own choice: Qt 6.4 waits until the
    // list is needed, Qt 6.8 makes it with the first item.
    if (!listFirst && MadeList(combo)) {
        qWarning("the font change made the list");
        return nullptr;
    }
    combo->ShowPorts(ports, false);
    window->show();
    return QTest::qWaitForWindowExposed(window.get()) ? combo : nullptr;
}

void TestPortCombo::listMadeWhenNeededInTheBoxFont_data()
{
    QTest::addColumn<QString>("trigger");
    // Whether the list is made before the box gets its font.
    QTest::addColumn<bool>("listFirst");

    QTest::newRow("opened") << "open" << false;
    QTest::newRow("a letter typed on the closed box") << "type" << false;
    QTest::newRow("the view asked for") << "view" << false;
    QTest::newRow("list made before the font") << "view" << true;
}

void TestPortCombo::listMadeWhenNeededInTheBoxFont()
{
    QFETCH(QString, trigger);
    QFETCH(bool, listFirst);

    TPortCombo *combo = ShowCombo({QStringLiteral("COM1"), QStringLiteral("COM3")}, listFirst);
    QVERIFY(combo);

    if (trigger == QLatin1String("open")) {
        combo->showPopup();
        QTRY_VERIFY(combo->view()->isVisible());
    } else if (trigger == QLatin1String("type")) {
        combo->setCurrentIndex(1);
        combo->setFocus();
        QTest::keyClick(combo, Qt::Key_C);
        // The letter goes on from the chosen item to the next that starts
        // with it, round to the first.
        QCOMPARE(combo->currentText(), QStringLiteral("COM1"));
    } else {
        QVERIFY(combo->view());
    }

    QAbstractItemView *list = MadeList(combo);
    QVERIFY(list);
    QCOMPARE(list->font().pixelSize(), ListFont().pixelSize());
    QCOMPARE(list->font().family(), combo->font().family());
    combo->hidePopup();
}

void TestPortCombo::openListShowsWholeItems_data()
{
    QTest::addColumn<QStringList>("ports");

    // A focuser behind a server is named by the server's address, longer
    // than the closed box, which shows only its beginning.
    QTest::newRow("an IPv4 server")
        << QStringList{QStringLiteral("COM1"), QStringLiteral("192.168.100.200:11111/3")};
    QTest::newRow("an IPv6 server and a host name")
        << QStringList{QStringLiteral("COM1"), QStringLiteral("[fd12:3456:789a::17]:11111/0"),
                       QStringLiteral("observatory.local:11111/1")};
}

void TestPortCombo::openListShowsWholeItems()
{
    QFETCH(QStringList, ports);

    TPortCombo *combo = ShowCombo(ports);
    QVERIFY(combo);
    combo->showPopup();
    QAbstractItemView *list = combo->view();
    QTRY_VERIFY(list->isVisible());
    for (int row = 0; row < combo->count(); ++row) {
        const QString item = combo->itemText(row);
        const int textWidth = list->fontMetrics().horizontalAdvance(item);
        QVERIFY2(list->viewport()->width() >= textWidth,
                 qPrintable(QStringLiteral("%1: %2 pixels of text in a list %3 wide")
                                .arg(item)
                                .arg(textWidth)
                                .arg(list->viewport()->width())));
    }
    combo->hidePopup();
}

QTEST_MAIN(TestPortCombo)
#include "tst_portcombo.moc"
