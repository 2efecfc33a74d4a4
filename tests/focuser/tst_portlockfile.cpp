// The port's lock file against real processes: a lock is held only while
// someone keeps it under flock() or the process it names runs and has the
// device open. A lock left by a process that is gone, defunct, or whose
// number now belongs to another program is taken over.

#include "PortLockFile.h"
#include "Processes.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the process that the lock file names does.
enum class THolder {
    Gone,          // ended and collected
    Defunct,       // ended, not collected: a zombie
    Idle,          // runs without the device
    WithDevice,    // runs with the device open
};

// A child process in one of those states, ended and collected at the end
// of the row whatever happened.
class TChild
{
public:
    TChild(THolder kind, const std::string &device)
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here on.
            ::close(ready[0]);
            ::close(release[1]);
            if (kind == THolder::Gone || kind == THolder::Defunct)
                ::_exit(0);
            if (kind == THolder::WithDevice && ::open(device.c_str(), O_RDONLY) < 0)
                ::_exit(1);
            const char byte = 'R';
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(1);
            char any;
            while (::read(release[0], &any, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release[0] = -1;
        if (pid > 0 && (kind == THolder::Idle || kind == THolder::WithDevice)) {
            char byte = 0;
            started = ::read(ready[0], &byte, 1) == 1;
        } else if (pid > 0 && kind == THolder::Gone) {
            started = ::waitpid(pid, nullptr, 0) == pid;
            collected = true;
        } else {
            started = pid > 0;
        }
        ::close(ready[0]);
    }

    ~TChild()
    {
        if (release[1] >= 0)
            ::close(release[1]);   // the waiting child reads its end of file and ends
        if (pid > 0 && !collected)
            ::waitpid(pid, nullptr, 0);
    }

    pid_t pid = -1;
    bool started = false;

private:
    int release[2] = {-1, -1};
    bool collected = false;
};

QByteArray Contents(const std::string &file)
{
    QFile f(QString::fromStdString(file));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

Q_DECLARE_METATYPE(THolder)

class tst_PortLockFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void leftLock_data();
    void leftLock();
    void releaseRemovesTheFile();

private:
    QTemporaryDir dir;
    std::string device;
};

void tst_PortLockFile::initTestCase()
{
    QVERIFY(dir.isValid());
    // Any file will do as the device: what counts is who has it open.
    const QString path = dir.filePath(QStringLiteral("ttyFOCUSER"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    char real[PATH_MAX];
    QVERIFY(::realpath(QFile::encodeName(path).constData(), real) != nullptr);
    device = real;
    if (TPortLockFile::PathFor(device).empty())
        QSKIP("no lock directory is writable here");
}

void tst_PortLockFile::leftLock_data()
{
    QTest::addColumn<THolder>("holder");
    QTest::addColumn<bool>("flockHeld");   // someone keeps the lock file under flock()
    QTest::addColumn<bool>("taken");

    QTest::newRow("holder gone") << THolder::Gone << false << true;
    QTest::newRow("holder defunct") << THolder::Defunct << false << true;
    QTest::newRow("number reused by a process without the device") << THolder::Idle << false << true;
    QTest::newRow("holder with the device open") << THolder::WithDevice << false << false;
    QTest::newRow("lock file kept under flock") << THolder::Idle << true << false;
    QTest::newRow("under flock, holder gone") << THolder::Gone << true << false;
}

void tst_PortLockFile::leftLock()
{
    QFETCH(THolder, holder);
    QFETCH(bool, flockHeld);
    QFETCH(bool, taken);

    TChild child(holder, device);
    QVERIFY(child.started);
    if (holder == THolder::Defunct)
        QTRY_COMPARE(ProcessState(child.pid), 'Z');
    else if (holder == THolder::Gone)
        QCOMPARE(ProcessState(child.pid), '\0');

    // The lock as its holder left it: its pid and program name first.
    const std::string file = TPortLockFile::PathFor(device);
    const QByteArray left = QByteArray::number(child.pid) + "\nindi_mirelto_focus\n";
    {
        QFile f(QString::fromStdString(file));
        QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::NewOnly), file.c_str());
        QCOMPARE(f.write(left), left.size());
    }
    const int kept = flockHeld ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (flockHeld)
        QVERIFY(kept >= 0 && ::flock(kept, LOCK_EX | LOCK_NB) == 0);

    TPortLockFile lock;
    std::string error;
    const bool acquired = lock.Acquire(device, &error);
    if (kept >= 0)
        ::close(kept);
    if (!acquired)
        ::unlink(file.c_str());

    QVERIFY2(acquired == taken, error.c_str());
    QCOMPARE(lock.Held(), taken);
    if (taken) {
        // Ours now: it names this process.
        QVERIFY(Contents(file).startsWith(QByteArray::number(::getpid()) + '\n'));
        QVERIFY(error.empty());
    } else {
        // Refused with the holder named, so that the user knows whom to ask.
        const QString text = QString::fromStdString(error);
        QVERIFY2(text.contains(QStringLiteral("in use by another program")), error.c_str());
        QVERIFY2(text.contains(QStringLiteral("process %1").arg(child.pid)), error.c_str());
    }
}

void tst_PortLockFile::releaseRemovesTheFile()
{
    TPortLockFile lock;
    std::string error;
    QVERIFY2(lock.Acquire(device, &error), error.c_str());
    const std::string file = TPortLockFile::PathFor(device);
    QVERIFY(QFile::exists(QString::fromStdString(file)));
    // A second claim on the same device, even from this process, is refused
    // while the first one keeps it.
    TPortLockFile second;
    QVERIFY(!second.Acquire(device, &error));
    QVERIFY2(QString::fromStdString(error).contains(QStringLiteral("process %1").arg(::getpid())), error.c_str());
    lock.Release();
    QVERIFY(!QFile::exists(QString::fromStdString(file)));
    QVERIFY2(second.Acquire(device, &error), error.c_str());
}

QTEST_GUILESS_MAIN(tst_PortLockFile)
#include "tst_portlockfile.moc"
