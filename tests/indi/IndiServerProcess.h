#pragma once

#include "IndiClient.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// indiserver with one driver (and others beside it, to be watched by it), in a private HOME (a driver's configuration
// goes to $HOME/.indi), on a free TCP port with its own socket and fifo, so
// that several can run side by side; with a TIndiClient connected to it.
class TIndiServerProcess
{
public:
    TIndiServerProcess(const QString &serverPath, const QString &driverPath, const QStringList &otherDrivers = {});
    ~TIndiServerProcess();

    // Starts the server and waits until the driver has defined CONNECTION.
    bool Start(QString *error);
    void Stop();

    qint64 ServerPid() const { return server.processId(); }
    // The driver's process (the server's child), or 0.
    qint64 DriverPid() const;
    QString Log() const;
    QString ConfigFile(const QString &device) const;

    TIndiClient client;
    quint16 port = 0;

private:
    QString serverPath;
    QString driverPath;
    QStringList otherDrivers;
    QTemporaryDir dir;
    QProcess server;
};
