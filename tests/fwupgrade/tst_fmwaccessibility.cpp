// The upgrade window read as a screen reader reads it: every control with
// its name, role and actions through Qt's accessibility interfaces, and its
// buttons pressed through the action interface, acting as a click does.

#include "AccessibleTree.h"
#include "FwTestUtil.h"
#include "GuiTest.h"
#include "MireltoApplication.h"
#include "MireltoControls.h"
#include "MireltoFmwWin.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace AccessibleTree;
using namespace GuiTest;

namespace {

const QString PressAction = QAccessibleActionInterface::pressAction();

// The window as it opens: no firmware chosen yet, so "Upload firmware" is
// disabled and offers no press; the prompt band is hidden.
QList<TControl> WindowControls()
{
    const QStringList press{PressAction};
    const QStringList none;
    const auto text = QAccessible::StaticText;
    const auto button = QAccessible::Button;
    return {
        {"MireltoFmwWindow", "Mirelto Firmware Upgrade", QAccessible::Window, none},
        {"LogoImage", "", QAccessible::Graphic, none},
        {"Label14", "MIRELTO      ", text, none},
        {"Label15", "Firmware upgrade", text, none},
        {"TitlebarSpace", "", text, none},
        {"winCloseButton", "Close", button, press},
        {"winMinimizeButton", "Minimize", button, press},
        {"Label7", "Serial port:", text, none},
        {"PortCombo", "Serial port", QAccessible::ComboBox,
         {QAccessibleActionInterface::showMenuAction(), QAccessibleActionInterface::pressAction()}},
        {"Label1", "Selected firmware:", text, none},
        {"FirmwareNameLabel", "No firmware selected", text, none},
        {"btnSelFirmware", "Select firmware", button, press},
        {"btnUpdate", "Upload firmware", button, none},
        {"OperationLabel", "", text, none},
        {"CancelWaitButton", "Cancel", button, press},
    };
}

} // namespace

class TstFmwAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void controls_data();
    void controls();
    void tableIsComplete();
    void selectFirmwareByPresses();
    void closeByPress();

private:
    std::unique_ptr<QTemporaryDir> portDir;
    std::unique_ptr<TMireltoFmwWindow> window;
};

void TstFmwAccessibility::initTestCase()
{
    Activate();
}

void TstFmwAccessibility::init()
{
    portDir = std::make_unique<QTemporaryDir>();
    QVERIFY(portDir->isValid());
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(portDir->path()));
    window = std::make_unique<TMireltoFmwWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void TstFmwAccessibility::cleanup()
{
    window.reset();
    portDir.reset();
    CheckNoWindowLeft();
}

void TstFmwAccessibility::controls_data()
{
    AddRows(WindowControls());
}

void TstFmwAccessibility::controls()
{
    CheckRow(window.get());
}

void TstFmwAccessibility::tableIsComplete()
{
    QStringList found = ReadableControls(window.get());
    QStringList listed = ObjectNames(WindowControls());
    listed.removeOne(QStringLiteral("MireltoFmwWindow"));
    found.sort();
    listed.sort();
    QCOMPARE(found, listed);
}

void TstFmwAccessibility::selectFirmwareByPresses()
{
    // "Select firmware" pressed by a reader opens the file dialog, from the
    // event loop rather than inside the reader's request; cancelled, it
    // leaves everything as it was.
    QString seen;
    QTimer answer;
    answer.setInterval(20);
    connect(&answer, &QTimer::timeout, this, [&] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            seen = dialog->windowTitle();
            dialog->reject();
        }
    });
    answer.start();
    auto *label = Child<QLabel>(window.get(), "FirmwareNameLabel");
    QObject *upload = Child(window.get(), "btnUpdate");
    QVERIFY(AccessibleTree::Press(Child(window.get(), "btnSelFirmware")));
    QVERIFY(seen.isEmpty());
    QTRY_COMPARE(seen, QStringLiteral("Open firmware file"));
    QCOMPARE(label->text(), QStringLiteral("No firmware selected"));
    QCOMPARE(ActionNames(upload), QStringList());
    answer.stop();

    // A file chosen: "Upload firmware" is enabled and offers its press, and
    // the reader reads the file's name.
    QTemporaryDir files;
    QVERIFY(files.isValid());
    const QString image = files.filePath(QStringLiteral("focuser 2.1.bin"));
    {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("image");
    }
    QVERIFY(ClickAndAnswerFileDialog(Child(window.get(), "btnSelFirmware"), image));
    QCOMPARE(Interface(label)->text(QAccessible::Name), QStringLiteral("focuser 2.1.bin"));
    QVERIFY(!Interface(upload)->state().disabled);
    QCOMPARE(ActionNames(upload), QStringList{PressAction});
}

void TstFmwAccessibility::closeByPress()
{
    QVERIFY(AccessibleTree::Press(Child(window.get(), "winCloseButton")));
    QTRY_VERIFY(!window->isVisible());
}

// The program's own application object, which makes the controls' and the
// window's interfaces known before any widget exists, as a reader meets them.
int main(int argc, char **argv)
{
    TMireltoApplication app(argc, argv);
    TstFmwAccessibility test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_fmwaccessibility.moc"
