#pragma once

#include <QComboBox>

#include <functional>

// The port list of both windows: "COM" + n for every port that passes the
// two port tests, in ascending n. The window decides when it is filled; it
// may also ask to be told when the user opens the list, to refill it there
// (a focuser plugged in again after the last filling can then be chosen).
class TPortCombo : public QComboBox
{
    Q_OBJECT

public:
    explicit TPortCombo(QWidget *parent = nullptr);

    // Empties the list and lists the ports anew; no item is selected.
    void Fill();
    // Lists the ports anew, keeping the chosen port chosen while it is still
    // listed (no item is selected otherwise).
    void Refresh();
    // Shows `ports` as the list: with keepChoice as Refresh does, otherwise
    // as Fill does. For a window whose ports are listed elsewhere.
    void ShowPorts(const QStringList &ports, bool keepChoice);

    // Called right before the list opens.
    void SetOnBeforePopup(std::function<void()> handler) { FOnBeforePopup = std::move(handler); }

    // The item's text with its first "COM" (case-sensitive) removed: "COM7"
    // gives "7"; a text without "COM" stays as it is.
    static QString WithoutComPrefix(const QString &item);
    // The port number an item names ("COM7" gives 7), or 0 when it names none.
    static int PortNumberOf(const QString &item);
    // The number of the chosen port, or 0 when none is chosen.
    int SelectedPortNumber() const { return PortNumberOf(currentText()); }

    void showPopup() override;

protected:
    void changeEvent(QEvent *event) override;

private:
    QStringList items() const;

    std::function<void()> FOnBeforePopup;
};
