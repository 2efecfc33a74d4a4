// The first-paint report the start-up benchmark reads, from the real
// programs: asked for, each prints one well-formed line once its window has
// been painted and, with "exit", ends by itself.

#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

#include <time.h>

namespace {

qint64 MonotonicMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

class TestFirstPaintProbe : public QObject
{
    Q_OBJECT

private slots:
    void reportAndExit_data();
    void reportAndExit();
};

void TestFirstPaintProbe::reportAndExit_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("manager") << QStringLiteral(MIRELTO_MANAGER_PROGRAM);
    QTest::newRow("minimal window") << QStringLiteral(MIRELTO_MINIMAL_PROGRAM);
    QTest::newRow("minimal window with Qt Network") << QStringLiteral(MIRELTO_MINIMAL_NETWORK_PROGRAM);
}

void TestFirstPaintProbe::reportAndExit()
{
    QFETCH(QString, program);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("ports")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("MIRELTO_PORT_DIR"), home.filePath(QStringLiteral("ports")));
    env.insert(QStringLiteral("MIRELTO_FIRST_PAINT_REPORT"), QStringLiteral("exit"));

    QProcess child;
    child.setProcessEnvironment(env);
    child.setStandardErrorFile(QProcess::nullDevice());
    const qint64 started = MonotonicMicros();
    child.start(program, {});
    QVERIFY2(child.waitForFinished(60000), "the program did not end after its first paint");
    const qint64 ended = MonotonicMicros();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    const QByteArray output = child.readAllStandardOutput();
    QCOMPARE(output.count("first-paint"), 1);
    QVERIFY(output.endsWith('\n'));
    const QList<QByteArray> fields = output.trimmed().split(' ');
    QCOMPARE(fields.size(), 8);
    QCOMPARE(fields.at(0), QByteArray("first-paint"));
    QHash<QByteArray, qint64> values;
    for (const QByteArray &field : fields.mid(1)) {
        const QList<QByteArray> pair = field.split('=');
        QCOMPARE(pair.size(), 2);
        bool ok = false;
        values.insert(pair.at(0), pair.at(1).toLongLong(&ok));
        QVERIFY2(ok, field.constData());
    }
    // The same clock as this process's: between the start and the end.
    QVERIFY(values.value("monotonic_us") > started);
    QVERIFY(values.value("monotonic_us") < ended);
    // A Qt program with a window holds megabytes; the parts add up.
    QVERIFY(values.value("rss_kib") > 1024);
    QVERIFY(values.value("anon_kib") > 0);
    QVERIFY(values.value("file_kib") > 0);
    QVERIFY(values.value("anon_kib") + values.value("file_kib") <= values.value("rss_kib"));
    // The private pages: the anonymous ones among them, all within the
    // resident memory.
    QVERIFY(values.value("private_anon_kib") > 0);
    QVERIFY(values.value("private_dirty_kib") >= values.value("private_anon_kib") / 2);
    QVERIFY(values.value("private_dirty_kib") <= values.value("rss_kib"));
    QVERIFY(values.value("private_anon_kib") <= values.value("rss_kib"));
    // At least the thread that painted.
    QVERIFY(values.value("threads") >= 1);
}

QTEST_MAIN(TestFirstPaintProbe)
#include "tst_firstpaintprobe.moc"
