// The Alpaca server's settings file on a disk that fails: whichever step of
// a save fails (making the new file, writing it, flushing it, putting it in
// place), at each of the step's calls in turn, the file holds the settings
// from before the save or the saved ones, whole, and the save says which.
#include "AlpacaSettings.h"
#include "FaultyFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(FaultyFiles::TStep)

class TstAlpacaSettings : public QObject
{
    Q_OBJECT

private slots:
    void failingDiskLeavesOldOrNew_data();
    void failingDiskLeavesOldOrNew();
};

void TstAlpacaSettings::failingDiskLeavesOldOrNew_data()
{
    using FaultyFiles::TStep;
    QTest::addColumn<TStep>("step");
    QTest::addColumn<bool>("port"); // the set-up page's port choice, else the move settings
    for (const TStep step : {TStep::Create, TStep::Write, TStep::Sync, TStep::Place}) {
        const QString name = FaultyFiles::StepName(step);
        QTest::newRow(qPrintable(name + QStringLiteral(", the port"))) << step << true;
        QTest::newRow(qPrintable(name + QStringLiteral(", the move settings"))) << step << false;
    }
}

void TstAlpacaSettings::failingDiskLeavesOldOrNew()
{
    QFETCH(FaultyFiles::TStep, step);
    QFETCH(bool, port);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.path();

    TMotionSettings before;
    before.maxPosition = 50000;
    TMotionSettings after = before;
    after.maxPosition = 61000;
    after.backlashEnabled = true;
    after.backlashSteps = 40;
    const auto save = [&](TAlpacaSettings &settings, bool saved) {
        return port ? settings.SetPort(saved ? QStringLiteral("/dev/ttyUSB1") : QStringLiteral("/dev/ttyUSB0"),
                                       QStringLiteral("/dev/ttyUSB0"))
                    : settings.SetMotion(saved ? after : before);
    };
    const auto content = [&](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    // The file before a save and after it, and how often a save that nothing
    // fails takes the step.
    TAlpacaSettings settings(folder);
    const QString path = settings.FilePath();
    QVERIFY(save(settings, false));
    const QByteArray old = content(path);
    QVERIFY(!old.isEmpty());
    FaultyFiles::Arm(folder, step, 0);
    const bool wrote = save(settings, true);
    FaultyFiles::Disarm();
    QVERIFY(wrote);
    const QByteArray saved = content(path);
    QVERIFY(saved != old);
    const int calls = FaultyFiles::Calls(step);
    QVERIFY2(calls >= 1, "a save never takes this step");

    for (int n = 1; n <= calls; ++n) {
        const QString at = QStringLiteral("failing call %1 of %2").arg(n).arg(calls);
        QVERIFY(save(settings, false));
        QCOMPARE(content(path), old);
        FaultyFiles::Arm(folder, step, n);
        const bool ok = save(settings, true);
        FaultyFiles::Disarm();
        QVERIFY2(FaultyFiles::Fired(), qPrintable(at));
        const QByteArray left = content(path);
        QVERIFY2(left == old || left == saved,
                 qPrintable(at + QStringLiteral(": neither, but \"") + QString::fromUtf8(left) + QLatin1Char('"')));
        QVERIFY2(ok == (left == saved), qPrintable(at));
        if (step == FaultyFiles::TStep::Sync && FaultyFiles::FiredOn() != folder && !FaultyFiles::FlushedBefore())
            QVERIFY2(left == old, qPrintable(at + QStringLiteral(": an unflushed file replaced the old one")));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{TAlpacaSettings::FileNameFor(0)});
    }
}

QTEST_GUILESS_MAIN(TstAlpacaSettings)
#include "tst_alpacasettings.moc"
