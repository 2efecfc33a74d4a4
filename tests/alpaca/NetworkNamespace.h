#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// A network namespace of a test's own, made with "ip netns add" and removed
// with the object, so that a test can give a program its own interfaces,
// addresses and ports (a discovery port of 32227 that nobody else holds).
// Only root can make one.
//
// The name carries the test's process id: a namespace left behind by a run
// that crashed is removed by the next run (RemoveStale).
class TNetworkNamespace
{
public:
    explicit TNetworkNamespace(const QString &role);
    ~TNetworkNamespace();
    TNetworkNamespace(const TNetworkNamespace &) = delete;
    TNetworkNamespace &operator=(const TNetworkNamespace &) = delete;

    // Makes the namespace with its loopback interface up. False with the
    // reason.
    bool Create(QString *error);
    QString Name() const { return name; }
    // Its file under /run/netns, which setns() takes.
    QString Path() const;

    // "ip -n NAME ARGS...": false with ip's own words in error.
    bool Ip(const QStringList &args, QString *error) const;
    // Runs f with the calling thread inside the namespace, then back in its
    // own. Sockets made meanwhile stay in the namespace, and so do the
    // interfaces and /proc/thread-self/net files seen meanwhile.
    bool Within(const std::function<void()> &f, QString *error) const;

    // Removes the namespaces of earlier runs whose process has ended.
    static void RemoveStale();
    // "ip" with arguments, in the test's own namespace.
    static bool RunIp(const QStringList &args, QString *error);

private:
    QString name;
    bool created = false;
};
