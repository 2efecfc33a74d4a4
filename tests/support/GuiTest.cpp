/*
 * Works on widgets as a user would, through pointer events given to their window, and turns broken
 * expectations into recorded failures. PickComboItem uses Click to open the list, then sends its
 * own moves and click to the list's viewport and waits for the result. FailMissingChild and
 * CheckNoWindowLeft both name what they report by class and object name, but the first leaves by
 * an exception while the second deletes the widgets it found and returns.
 */
#include "GuiTest.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QWindow>

namespace GuiTest {

void Click(QWidget *widget, Qt::MouseButton button)
{
    QWidget *top = widget->window();
    // The centre is given in the coordinates of the top-level widget. Its window handle exists
    // only once the native window was created, so the window must have been shown before.
    QTest::mouseClick(top->windowHandle(), button, Qt::NoModifier, widget->mapTo(top, widget->rect().center()));
}

void FailMissingChild(const QObject *parent, const char *type, const QString &name)
{
    const QString where = parent ? QStringLiteral("%1 \"%2\"").arg(QLatin1String(parent->metaObject()->className()),
                                                                    parent->objectName())
                                 : QStringLiteral("no parent");
    const QString message = QStringLiteral("no %1 named \"%2\" in %3").arg(QLatin1String(type), name, where);
    QTest::qFail(qPrintable(message), __FILE__, __LINE__);
    // qFail() only records the failure and returns; the throw is what ends the caller and keeps
    // the [[noreturn]] promise.
    throw TMissingChild();
}

void CheckNoWindowLeft()
{
    QStringList left;
    // Deleting one root may delete another one in the list; its QPointer is then null and the
    // delete below does nothing.
    QList<QPointer<QWidget>> leaked;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        // A window with a parent (a combo box's list, a dialog of a window)
        // goes with its parent; only the roots are owned by the test.
        if (w->parentWidget())
            continue;
        left << QStringLiteral("%1 \"%2\"%3")
                    .arg(QLatin1String(w->metaObject()->className()), w->objectName(),
                         w->isVisible() ? QStringLiteral(" (shown)") : QString());
        leaked << w;
    }
    for (const QPointer<QWidget> &w : std::as_const(leaked))
        delete w.data();
    if (!left.isEmpty())
        QTest::qFail(qPrintable(QStringLiteral("windows left open: ") + left.join(QStringLiteral(", "))),
                     __FILE__, __LINE__);
}

bool PickComboItem(QComboBox *combo, const QString &text)
{
    const int index = combo->findText(text);
    if (index < 0)
        return false;
    Click(combo);
    QAbstractItemView *view = combo->view();
    if (!QTest::qWaitFor([view] { return view->isVisible(); }, 5000)) {
        qWarning("PickComboItem: the list of %s did not open", qPrintable(combo->objectName()));
        return false;
    }
    // The row alone does not name the item: the combo box shows one column of its model below one
    // root index.
    const QModelIndex item = view->model()->index(index, combo->modelColumn(), view->rootIndex());
    // Scrolling comes before visualRect(), whose result depends on the scroll position.
    view->scrollTo(item);
    const QPoint at = view->visualRect(item).center();
    // The list ignores a release right after it opened unless the pointer
    // moved in between, as a real pointer does on its way to the item.
    QTest::mouseMove(view->viewport(), QPoint(1, 1));
    QTest::mouseMove(view->viewport(), at);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // The index alone proves nothing when the item was already current before the click, so the
    // list must have closed as well.
    const bool picked = QTest::qWaitFor(
        [combo, index, view] { return combo->currentIndex() == index && !view->isVisible(); }, 5000);
    if (!picked)
        qWarning("PickComboItem: %s shows item %d, list open: %d", qPrintable(combo->objectName()),
                 combo->currentIndex(), int(view->isVisible()));
    return picked;
}

} // namespace GuiTest
