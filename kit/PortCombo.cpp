#include "PortCombo.h"

#include "PortUtils.h"

#include <QAbstractItemView>
#include <QEvent>

TPortCombo::TPortCombo(QWidget *parent)
    : QComboBox(parent)
{
    setEditable(false);
}

void TPortCombo::Fill()
{
    ShowPorts(ListComPorts(), false);
}

void TPortCombo::Refresh()
{
    ShowPorts(ListComPorts(), true);
}

void TPortCombo::ShowPorts(const QStringList &ports, bool keepChoice)
{
    if (!keepChoice) {
        clear();
        addItems(ports);
        setCurrentIndex(-1);
        return;
    }
    // Read before clear(), which drops the selection along with the items.
    const QString chosen = currentIndex() >= 0 ? currentText() : QString();
    if (ports == items()) {
        return; // nothing changed: the list and the choice stay as they are
    }
    clear();
    addItems(ports);
    // findText gives -1 for a port that is gone, which leaves nothing selected.
    setCurrentIndex(chosen.isEmpty() ? -1 : findText(chosen));
}

QStringList TPortCombo::items() const
{
    QStringList list;
    for (int i = 0; i < count(); ++i)
        list.append(itemText(i));
    return list;
}

QString TPortCombo::WithoutComPrefix(const QString &item)
{
    return ::WithoutComPrefix(item);
}

int TPortCombo::PortNumberOf(const QString &item)
{
    bool ok = false;
    const int n = WithoutComPrefix(item).toInt(&ok, 10);
    return ok && n >= 1 ? n : 0;
}

void TPortCombo::changeEvent(QEvent *event)
{
    // Qt's combo box makes its whole open list (a frame, a list view, its
    // scroll bars: about 25 KiB and a dozen objects) at its first font
    // change, only to give it the font, although the list may never be
    // opened. A list made later takes the box's font by itself (it is a
    // window that inherits its parent's font), so until the list exists a
    // font change only changes the box. (The box's cached size hint stays as
    // it was; no layout asks for it, the windows place their boxes.)
    if (event->type() == QEvent::FontChange && !findChild<QAbstractItemView *>()) {
        QWidget::changeEvent(event);
        updateGeometry();
        return;
    }
    QComboBox::changeEvent(event);
}

void TPortCombo::showPopup()
{
    if (FOnBeforePopup)
        FOnBeforePopup();
    QComboBox::showPopup();
}
