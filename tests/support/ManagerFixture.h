#pragma once

#include "MainWindow.h"

#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// The ground of every test of the manager's main window: a private folder
// where focusers publish their ports, no settings file before or after, and
// the window shown as the program shows it. A test class derives from it
// and calls InitFixture() from init() and CleanupFixture() from cleanup().
class TManagerFixture : public QObject
{
public:
    // The settings file the window reads and writes (beside the program),
    // removed (file or folder).
    static QString SettingsFile();
    static void RemoveSettingsFile();

protected:
    void InitFixture();
    // Closes the window and checks that no window is left.
    void CleanupFixture();
    // Creates and shows the window and waits until it is on screen.
    void MakeWindow();

    std::unique_ptr<QTemporaryDir> portDir;
    std::unique_ptr<TMireltoWindow> window;
};
