/*
 * Keeps a combo box in step with the COM ports found. Both fills pass a fresh list to ShowPorts,
 * which either starts over with nothing selected or carries the chosen port across by its text.
 */
#include "PortCombo.h"

#include "PortUtils.h"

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

void TPortCombo::showPopup()
{
    if (FOnBeforePopup)
        FOnBeforePopup();
    QComboBox::showPopup();
}
