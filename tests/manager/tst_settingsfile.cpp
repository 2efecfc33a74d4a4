// Where the manager's settings file lives and how it is read: a portable copy
// keeps its file beside the program, an installed one uses the user's
// configuration folder; whatever sits where the file should be (a FIFO, a
// link to an endless device, a folder, a huge or garbled file), the window
// comes up straight away and the odd file is left as it was.

#include "FaultyFiles.h"
#include "MainWindow.h"
#include "ManagerFixture.h"
#include "ModalCloser.h"
#include "SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class TKind { None, Regular, ReadOnly, Fifo, Folder };
enum class TXdg { Unset, Absolute, Relative };

// Sets an environment variable for the life of the object.
class TEnvVar
{
public:
    TEnvVar(const char *name, const QByteArray &value, bool set = true) : name(name)
    {
        had = qEnvironmentVariableIsSet(name);
        old = qgetenv(name);
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~TEnvVar()
    {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }

private:
    const char *name;
    bool had;
    QByteArray old;
};

bool Make(TKind kind, const QString &path, const QByteArray &content = QByteArray("DidWizard=Y\r\n"))
{
    const QByteArray native = QFile::encodeName(path);
    switch (kind) {
    case TKind::None:
        return true;
    case TKind::Regular:
    case TKind::ReadOnly: {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return false;
        file.close();
        return kind == TKind::Regular || ::chmod(native.constData(), 0444) == 0;
    }
    case TKind::Fifo:
        return ::mkfifo(native.constData(), 0644) == 0;
    case TKind::Folder:
        return QDir().mkpath(path);
    }
    return false;
}

// What stands at `path` now, to show that an odd file was left alone.
QString KindAt(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("none");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("link");
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("fifo");
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("folder");
    if (S_ISREG(st.st_mode))
        return QStringLiteral("regular");
    return QStringLiteral("other");
}

} // namespace

Q_DECLARE_METATYPE(TKind)
Q_DECLARE_METATYPE(FaultyFiles::TStep)
Q_DECLARE_METATYPE(TXdg)

class TestSettingsFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void location_data();
    void location();
    void userFolderCreatedAtFirstWrite();

    void oddFileBesideProgram_data();
    void oddFileBesideProgram();

    void lineEnds_data();
    void lineEnds();

    void failingDiskLeavesOldOrNew_data();
    void failingDiskLeavesOldOrNew();

private:
    std::unique_ptr<QTemporaryDir> temp;
    std::unique_ptr<QTemporaryDir> portDir;
    int heldFd = -1; // a FIFO writer kept open by a test
};

void TestSettingsFile::initTestCase()
{
#if !defined(__SANITIZE_ADDRESS__)
    // A reader that followed /dev/zero to its (missing) end would take the
    // machine's memory with it; with this cap it fails the test instead.
    const rlim_t cap = rlim_t(1) << 30;
    struct rlimit limit;
    QVERIFY(::getrlimit(RLIMIT_AS, &limit) == 0);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > cap) {
        limit.rlim_cur = cap;
        QVERIFY(::setrlimit(RLIMIT_AS, &limit) == 0);
    }
#endif
}

void TestSettingsFile::init()
{
    temp = std::make_unique<QTemporaryDir>();
    QVERIFY(temp->isValid());
    portDir = std::make_unique<QTemporaryDir>();
    QVERIFY(portDir->isValid());
    qputenv("MIRELTO_PORT_DIR", portDir->path().toLocal8Bit());
    TManagerFixture::RemoveSettingsFile();
}

void TestSettingsFile::cleanup()
{
    // Undo a read-only folder, so that the temporary folder can go.
    if (temp)
        ::chmod(QFile::encodeName(temp->filePath(QStringLiteral("prog"))).constData(), 0755);
    ::alarm(0);
    if (heldFd >= 0)
        ::close(heldFd);
    heldFd = -1;
    TManagerFixture::RemoveSettingsFile();
    temp.reset();
    portDir.reset();
}

void TestSettingsFile::location_data()
{
    QTest::addColumn<bool>("folderWritable");
    QTest::addColumn<bool>("byPermissions"); // read-only through chmod, not as the installed folder
    QTest::addColumn<TKind>("beside");
    QTest::addColumn<TXdg>("xdg");
    QTest::addColumn<QString>("expected"); // "beside", "xdg" or "home"

    QTest::newRow("portable, no file") << true << false << TKind::None << TXdg::Unset << "beside";
    QTest::newRow("portable, no file, XDG set") << true << false << TKind::None << TXdg::Absolute << "beside";
    QTest::newRow("portable, file there") << true << false << TKind::Regular << TXdg::Absolute << "beside";
    QTest::newRow("portable, FIFO there") << true << false << TKind::Fifo << TXdg::Unset << "beside";
    QTest::newRow("installed, no file") << false << false << TKind::None << TXdg::Unset << "home";
    QTest::newRow("installed, no file, XDG set") << false << false << TKind::None << TXdg::Absolute << "xdg";
    QTest::newRow("installed, XDG relative is ignored") << false << false << TKind::None << TXdg::Relative << "home";
    QTest::newRow("installed, writable file beside wins") << false << false << TKind::Regular << TXdg::Absolute
                                                          << "beside";
    QTest::newRow("installed, read-only file beside") << false << false << TKind::ReadOnly << TXdg::Absolute << "xdg";
    QTest::newRow("installed, FIFO beside") << false << false << TKind::Fifo << TXdg::Unset << "home";
    QTest::newRow("installed, folder beside") << false << false << TKind::Folder << TXdg::Absolute << "xdg";
    QTest::newRow("read-only folder, no file") << false << true << TKind::None << TXdg::Absolute << "xdg";
    QTest::newRow("read-only folder, XDG unset") << false << true << TKind::None << TXdg::Unset << "home";
}

void TestSettingsFile::location()
{
    QFETCH(bool, folderWritable);
    QFETCH(bool, byPermissions);
    QFETCH(TKind, beside);
    QFETCH(TXdg, xdg);
    QFETCH(QString, expected);

    const bool root = ::geteuid() == 0;
    if ((byPermissions || beside == TKind::ReadOnly) && root)
        QSKIP("root may write anywhere: permissions cannot make a folder or file read-only");

    const QString progDir = temp->filePath(QStringLiteral("prog"));
    QVERIFY(QDir().mkpath(progDir));
    const QString program = progDir + QStringLiteral("/MireltoManager");
    const QString besideFile = progDir + QStringLiteral("/MireltoManager.ini");
    QVERIFY(Make(beside, besideFile));
    // The installed folder stands for /usr/bin: never the program's own,
    // whoever runs it. Elsewhere only permissions count.
    const QString installed = folderWritable || byPermissions ? temp->filePath(QStringLiteral("usr/bin")) : progDir;
    if (byPermissions)
        QVERIFY(::chmod(QFile::encodeName(progDir).constData(), 0555) == 0);

    const QString home = temp->filePath(QStringLiteral("home"));
    const QString xdgDir = temp->filePath(QStringLiteral("xdg"));
    const TEnvVar homeVar("HOME", QFile::encodeName(home));
    const TEnvVar xdgVar("XDG_CONFIG_HOME",
                         xdg == TXdg::Absolute ? QFile::encodeName(xdgDir) : QByteArray("relative/config"),
                         xdg != TXdg::Unset);

    const TSettingsFile settings(program, installed);
    const QString want = expected == QLatin1String("beside") ? besideFile
                         : expected == QLatin1String("xdg")  ? xdgDir + QStringLiteral("/mirelto/MireltoManager.ini")
                                                              : home + QStringLiteral("/.config/mirelto/MireltoManager.ini");
    QCOMPARE(settings.FileName(), want);
    QCOMPARE(settings.BesideProgramName(), besideFile);

    // Whatever was chosen is read back after a write, unless something
    // other than a regular file stands there.
    const bool writable = beside != TKind::Fifo && beside != TKind::Folder && beside != TKind::ReadOnly;
    const bool chosenIsBeside = expected == QLatin1String("beside");
    QCOMPARE(settings.Write("DidWizard=Y\r\n"), !chosenIsBeside || writable);
    if (!chosenIsBeside || writable)
        QCOMPARE(settings.ReadLines().value(0), QStringLiteral("DidWizard=Y"));
    if (!chosenIsBeside) {
        // Nothing was put beside the program.
        QCOMPARE(KindAt(besideFile), beside == TKind::None ? QStringLiteral("none")
                                     : beside == TKind::Fifo ? QStringLiteral("fifo")
                                     : beside == TKind::Folder ? QStringLiteral("folder")
                                                               : QStringLiteral("regular"));
    }
}

void TestSettingsFile::userFolderCreatedAtFirstWrite()
{
    const QString progDir = temp->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(progDir));
    const QString home = temp->filePath(QStringLiteral("home"));
    const TEnvVar homeVar("HOME", QFile::encodeName(home));
    const TEnvVar xdgVar("XDG_CONFIG_HOME", QByteArray(), false);

    const TSettingsFile settings(progDir + QStringLiteral("/MireltoManager"), progDir);
    QVERIFY(!QFileInfo::exists(home));
    QVERIFY(settings.ReadLines().isEmpty());
    QVERIFY(settings.Write("DidWizard=Y\r\n"));
    QFile file(home + QStringLiteral("/.config/mirelto/MireltoManager.ini"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("DidWizard=Y\r\n"));
    QCOMPARE(TSettingsFile(progDir + QStringLiteral("/MireltoManager"), progDir).ReadLines().value(0),
             QStringLiteral("DidWizard=Y"));
}

void TestSettingsFile::oddFileBesideProgram_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("kindAfter");
    QTest::addColumn<QString>("didWizard");

    QTest::newRow("FIFO without a writer") << "fifo" << "fifo" << "N";
    QTest::newRow("FIFO with a writer that sends nothing") << "fifo-held" << "fifo" << "N";
    QTest::newRow("link to /dev/zero") << "devzero" << "link" << "N";
    QTest::newRow("folder") << "folder" << "folder" << "N";
    QTest::newRow("huge, the setting first") << "huge-first" << "regular" << "Y";
    QTest::newRow("huge, the setting past the limit") << "huge-last" << "regular" << "N";
    QTest::newRow("line cut by the limit") << "cut-line" << "regular" << "N";
    QTest::newRow("garbage") << "garbage" << "regular" << "N";
    QTest::newRow("garbage, then the setting") << "garbage-then-setting" << "regular" << "Y";
}

void TestSettingsFile::oddFileBesideProgram()
{
    QFETCH(QString, what);
    QFETCH(QString, kindAfter);
    QFETCH(QString, didWizard);

    // A start that hangs ends the test here rather than at the suite's time-out.
    ::alarm(120);

    const QString path = TManagerFixture::SettingsFile();
    const QByteArray native = QFile::encodeName(path);
    if (what.startsWith(QLatin1String("fifo"))) {
        QVERIFY(Make(TKind::Fifo, path));
        if (what == QLatin1String("fifo-held")) {
            // A writer that keeps the FIFO open without writing: a blocking
            // read would wait for it.
            heldFd = ::open(native.constData(), O_RDWR | O_NONBLOCK);
            QVERIFY(heldFd >= 0);
        }
    } else if (what == QLatin1String("devzero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (what == QLatin1String("folder")) {
        QVERIFY(Make(TKind::Folder, path));
    } else {
        QByteArray head;
        QByteArray tail;
        qint64 size = 0;
        if (what == QLatin1String("huge-first")) {
            head = "DidWizard=Y\r\n";
            size = 300ll << 20;
        } else if (what == QLatin1String("huge-last")) {
            tail = "\r\nDidWizard=Y\r\n";
            size = 300ll << 20;
        } else if (what == QLatin1String("cut-line")) {
            // "DidWizard=Y" straddles the limit: only "DidWi" is inside it.
            head = QByteArray(TSettingsFile::ReadLimit - 6, '#') + "\nDidWizard=Y\r\n";
        } else {
            for (int i = 0; i < 2048; ++i)
                head.append(char((i * 131 + 7) & 0xff));
            if (what == QLatin1String("garbage-then-setting"))
                head += "\nDidWizard=Y\n";
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(head), head.size());
        if (size > 0) {
            // Sparse: 300 MB on the disk costs nothing.
            QVERIFY(file.resize(size - tail.size()));
            QVERIFY(file.seek(size - tail.size()));
            QCOMPARE(file.write(tail), tail.size());
        }
        file.close();
    }

    auto window = std::make_unique<TMireltoWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->DidWizard(), didWizard);

    // Opening the wizard writes the setting: a regular file is replaced by
    // the one line, anything else is left as it was, and nothing blocks.
    TModalCloser closer;
    window->OpenWizard(false);
    QCOMPARE(closer.Count("TWizardWindow"), 1);
    QCOMPARE(window->DidWizard(), QStringLiteral("Y"));
    QCOMPARE(KindAt(path), kindAfter);
    if (kindAfter == QLatin1String("regular")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("DidWizard=Y\r\n"));
    }
}

// Lines end in CR LF (as the manager writes them), a lone CR or a lone LF;
// an empty line stays a line, and what follows the last end is one more.
void TestSettingsFile::lineEnds_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("CR LF") << QByteArray("DidWizard=Y\r\nPort=COM3\r\n")
                           << QStringList{"DidWizard=Y", "Port=COM3", ""};
    QTest::newRow("mixed ends") << QByteArray("A\rB\nC") << QStringList{"A", "B", "C"};
    QTest::newRow("LF then CR LF: an empty line") << QByteArray("A\n\r\nB") << QStringList{"A", "", "B"};
    QTest::newRow("CR, then CR LF") << QByteArray("\r\r\n") << QStringList{"", "", ""};
    QTest::newRow("LF CR is two ends") << QByteArray("A\n\rB") << QStringList{"A", "", "B"};
    QTest::newRow("no end") << QByteArray("DidWizard=N") << QStringList{"DidWizard=N"};
    QTest::newRow("empty file") << QByteArray() << QStringList{""};
}

void TestSettingsFile::lineEnds()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, lines);
    const QString progDir = temp->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(progDir));
    QVERIFY(Make(TKind::Regular, progDir + QStringLiteral("/MireltoManager.ini"), content));
    QCOMPARE(TSettingsFile(progDir + QStringLiteral("/MireltoManager"), progDir).ReadLines(), lines);
}

// A disk that fails any one step of the write (making the new file, writing
// it, flushing it, putting it in place), at each of the step's calls in turn:
// what is left is the old settings or the new ones, whole, and Write says
// which; no scrap of a new file is left beside them.
void TestSettingsFile::failingDiskLeavesOldOrNew_data()
{
    using FaultyFiles::TStep;
    QTest::addColumn<TStep>("step");
    QTest::addColumn<bool>("hadFile");
    for (const TStep step : {TStep::Create, TStep::Write, TStep::Sync, TStep::Place}) {
        const QString name = FaultyFiles::StepName(step);
        QTest::newRow(qPrintable(name + QStringLiteral(", replacing a file"))) << step << true;
        QTest::newRow(qPrintable(name + QStringLiteral(", the first file"))) << step << false;
    }
}

void TestSettingsFile::failingDiskLeavesOldOrNew()
{
    QFETCH(FaultyFiles::TStep, step);
    QFETCH(bool, hadFile);
    const QString progDir = temp->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(progDir));
    const QString path = progDir + QStringLiteral("/MireltoManager.ini");
    const QByteArray before("DidWizard=N\r\nOther=1\r\n");
    const QByteArray after("DidWizard=Y\r\n");
    // A portable copy: its folder is not the installed one.
    const TSettingsFile settings(progDir + QStringLiteral("/MireltoManager"), temp->filePath(QStringLiteral("usr/bin")));
    QCOMPARE(settings.FileName(), path);

    const auto setUp = [&] {
        QFile::remove(path);
        return !hadFile || Make(TKind::Regular, path, before);
    };
    // What is there: the file's bytes, or a null array for no file.
    const auto content = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    // How often a write that nothing fails takes the step.
    QVERIFY(setUp());
    FaultyFiles::Arm(progDir, step, 0);
    const bool wrote = settings.Write(after);
    FaultyFiles::Disarm();
    QVERIFY(wrote);
    QCOMPARE(content(), after);
    const int calls = FaultyFiles::Calls(step);
    QVERIFY2(calls >= 1, "the write never takes this step");

    for (int n = 1; n <= calls; ++n) {
        const QString at = QStringLiteral("failing call %1 of %2").arg(n).arg(calls);
        QVERIFY(setUp());
        FaultyFiles::Arm(progDir, step, n);
        const bool ok = settings.Write(after);
        FaultyFiles::Disarm();
        QVERIFY2(FaultyFiles::Fired(), qPrintable(at));
        const QByteArray left = content();
        const bool old = hadFile ? left == before : !QFileInfo::exists(path);
        QVERIFY2(old || left == after, qPrintable(at + QStringLiteral(": neither, but \"") + QString::fromLatin1(left)
                                              + QLatin1Char('"')));
        QVERIFY2(ok == (left == after), qPrintable(at));
        // The new file is on the disk before it takes the old one's place:
        // one that could not be flushed must not replace it, since a power
        // cut could then leave it empty. (The folder's own flush, after the
        // rename, may fail with the new settings in place.)
        if (step == FaultyFiles::TStep::Sync && FaultyFiles::FiredOn() != progDir && !FaultyFiles::FlushedBefore())
            QVERIFY2(old, qPrintable(at + QStringLiteral(": an unflushed file replaced the old one")));
        QCOMPARE(QDir(progDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QFileInfo::exists(path) ? QStringList{QStringLiteral("MireltoManager.ini")} : QStringList{});
    }
}

QTEST_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
