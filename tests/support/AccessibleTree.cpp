/*
 * Checks a window's widgets through Qt's accessibility interfaces, the way a screen reader sees
 * them. Expected controls become test data rows, and each row is fetched back and compared with
 * the live interface for name, role and actions. Separately, a walk down the accessible tree lists
 * the object names found there, which can be compared with the names in the expected list.
 */
#include "AccessibleTree.h"

#include <QLabel>
#include <QTest>
#include <QWidget>

namespace AccessibleTree {

// Marker for the name column: CheckRow swaps it for the label's current text, so a row need not
// repeat that text.
const QString OwnText = QStringLiteral("<its own text>");

namespace {

QObject *Find(QWidget *window, const QString &objectName)
{
    if (window->objectName() == objectName)
        return window;
    // findChildren leaves out the window itself, hence the test above. Two children sharing a name
    // give null, as none does, so a row can't silently check the wrong one.
    const QList<QObject *> found = window->findChildren<QObject *>(objectName);
    return found.size() == 1 ? found.first() : nullptr;
}

bool IsContainer(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Client:
    case QAccessible::Border:
    case QAccessible::Pane:
    case QAccessible::Grouping:
    case QAccessible::Window:
    case QAccessible::Dialog:
        return true;
    default:
        return false;
    }
}

bool IsOneControl(QAccessible::Role role)
{
    return role == QAccessible::ComboBox || role == QAccessible::SpinBox || role == QAccessible::EditableText;
}

// Lists in depth-first order, without the starting node. A container is left out but still
// entered: a Grouping holding a CheckBox and a SpinBox adds just those two names, since the parts
// inside a SpinBox are not visited.
void Walk(QAccessibleInterface *node, QStringList &out)
{
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface *child = node->child(i);
        if (!child)
            continue;
        const QAccessible::Role role = child->role();
        if (!IsContainer(role))
            out << (child->object() ? child->object()->objectName() : QStringLiteral("<no object>"));
        if (!IsOneControl(role))
            Walk(child, out);
    }
}

} // namespace

void Activate()
{
    // From here on Qt creates the interfaces as events come, as it does for
    // a listening reader (and would keep a wrong one made too early).
    QAccessible::setActive(true);
}

QAccessibleInterface *Interface(QObject *object)
{
    QAccessibleInterface *iface = object ? QAccessible::queryAccessibleInterface(object) : nullptr;
    if (!iface)
        QTest::qFail(qPrintable(QStringLiteral("no accessible interface for %1")
                                    .arg(object ? object->objectName() : QStringLiteral("<null>"))),
                     __FILE__, __LINE__);
    // qFail records the failure but does not leave the caller, so null still comes back and must
    // be checked for.
    return iface;
}

QStringList ActionNames(QObject *object)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    if (!iface || !iface->actionInterface())
        return {};
    return iface->actionInterface()->actionNames();
}

bool Press(QObject *object)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    if (!iface || !iface->actionInterface()) {
        qWarning("%s has no action interface", qPrintable(object ? object->objectName() : QString()));
        return false;
    }
    // doAction returns nothing, so true means the press was requested, not that it had an effect.
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    return true;
}

void AddRows(const QList<TControl> &controls)
{
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::addColumn<QStringList>("actions");
    // The cast keeps the value's type equal to the int column and to the QFETCH in CheckRow.
    for (const TControl &c : controls)
        QTest::newRow(qPrintable(c.objectName)) << c.objectName << c.name << int(c.role) << c.actions;
}

void CheckRow(QWidget *window)
{
    QFETCH(QString, objectName);
    QFETCH(QString, name);
    QFETCH(int, role);
    QFETCH(QStringList, actions);

    QObject *object = Find(window, objectName);
    QVERIFY2(object, qPrintable(objectName + QStringLiteral(": not found once in the window")));
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    QVERIFY(iface);
    if (name == OwnText) {
        auto *label = qobject_cast<QLabel *>(object);
        QVERIFY2(label, "only a label has its own text");
        QVERIFY(!label->text().isEmpty());
        name = label->text();
    }
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(int(iface->role()), role);
    // List comparison is strict: the actions must match in order as well as in content.
    QCOMPARE(ActionNames(object), actions);
}

QStringList ReadableControls(QWidget *window)
{
    QStringList out;
    if (QAccessibleInterface *root = Interface(window))
        Walk(root, out);
    return out;
}

QStringList ObjectNames(const QList<TControl> &controls)
{
    QStringList names;
    for (const TControl &c : controls)
        names << c.objectName;
    return names;
}

} // namespace AccessibleTree
