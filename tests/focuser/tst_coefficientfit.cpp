// The learned temperature coefficient on synthetic nights: focus points on
// a known line with the scatter of real focusing, some of them thrown off
// as a filter's offset or a bad autofocus run throws them, and nights that
// say too little.

#include "TCoefficientFit.h"

#include <QTest>

#include <cmath>
#include <random>

namespace {

using TPoints = std::vector<TCoefficientFit::TFocusPoint>;
using TStatus = TCoefficientFit::TStatus;

struct TNight
{
    double coefficient = -15.0;     // the truth, steps per °C
    int points = 20;
    double from = 18.0, to = 6.0;   // the night's temperatures
    double noise = 0.0;             // standard deviation of focusing, steps
    int offsetPoints = 0;           // points with a filter's offset
    double offset = 0.0;            // steps
    int wildPoints = 0;             // points anywhere in +-wild steps
    double wild = 0.0;
};

TPoints MakeNight(const TNight &n, unsigned seed)
{
    std::mt19937 random(seed);
    // Focusing comes every so often through the night while the
    // temperature falls, a little unevenly.
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::normal_distribution<double> scatter(0.0, n.noise > 0 ? n.noise : 1.0);
    std::uniform_real_distribution<double> anywhere(-n.wild, n.wild);
    TPoints points;
    for (int i = 0; i < n.points; ++i) {
        TCoefficientFit::TFocusPoint p;
        p.temperature = n.from + (n.to - n.from) * (i + 0.5) / n.points + jitter(random);
        p.position = 25000.0 + n.coefficient * p.temperature + (n.noise > 0 ? scatter(random) : 0.0);
        // The thrown-off points are spread through the night, not bunched
        // at one end.
        if (i % 4 == 1 && i / 4 < n.offsetPoints)
            p.position += n.offset;
        else if (i % 4 == 3 && i / 4 < n.wildPoints)
            p.position += anywhere(random);
        p.unixSeconds = 1700000000 + i * 600;
        p.heldSeconds = 600;
        points.push_back(p);
    }
    return points;
}

} // namespace

Q_DECLARE_METATYPE(TNight)
Q_DECLARE_METATYPE(TStatus)

class tst_CoefficientFit : public QObject
{
    Q_OBJECT

private slots:
    void nights_data();
    void nights();
    void exactLine();
    void tooFewAgree();
};

void tst_CoefficientFit::nights_data()
{
    QTest::addColumn<TNight>("night");
    QTest::addColumn<TStatus>("status");
    QTest::addColumn<QString>("why");

    TNight n;
    QTest::newRow("clean") << n << TStatus::Ok << QString();
    n.noise = 6.0;
    QTest::newRow("noisy focusing") << n << TStatus::Ok << QString();
    TNight f = n;
    f.offsetPoints = 4;
    f.offset = 350.0;
    QTest::newRow("a filter's offset on a fifth of the points") << f << TStatus::Ok << QString();
    f.offset = -120.0;
    QTest::newRow("a small filter offset") << f << TStatus::Ok << QString();
    TNight w = n;
    w.wildPoints = 5;
    w.wild = 3000.0;
    QTest::newRow("wild autofocus runs on a quarter of the points") << w << TStatus::Ok << QString();
    TNight p;
    p.coefficient = 7.35;
    p.noise = 2.5;
    p.points = 16;
    p.offsetPoints = 2;
    p.offset = 200.0;
    QTest::newRow("positive fractional coefficient") << p << TStatus::Ok << QString();
    TNight few = n;
    few.points = 5;
    few.noise = 3.0;
    QTest::newRow("just enough points") << few << TStatus::Ok << QString();
    few.points = 4;
    QTest::newRow("too few points") << few << TStatus::TooFewPoints << "4 of the 5";
    few.points = 0;
    QTest::newRow("no points") << few << TStatus::TooFewPoints << "0 of the 5";
    TNight small = n;
    small.from = 12.0;
    small.to = 13.0;
    QTest::newRow("too small a range") << small << TStatus::TooSmallRange << "The focus points span only ";
}

void tst_CoefficientFit::nights()
{
    QFETCH(TNight, night);
    QFETCH(TStatus, status);
    QFETCH(QString, why);

    // Many nights of each kind, so that one lucky draw proves nothing.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const TPoints points = MakeNight(night, seed);
        const TCoefficientFit::TResult fit = TCoefficientFit::Fit(points);
        const QByteArray where = "seed " + QByteArray::number(seed) + ": " + QByteArray::fromStdString(fit.why)
            + " coefficient " + QByteArray::number(fit.coefficient) + " used " + QByteArray::number(fit.used);
        QVERIFY2(fit.status == status, where.constData());
        QCOMPARE(fit.points, night.points);
        if (status != TStatus::Ok) {
            QVERIFY2(QString::fromStdString(fit.why).contains(why), where.constData());
            QCOMPARE(fit.coefficient, 0.0);
            continue;
        }
        QVERIFY2(fit.why.empty(), where.constData());
        QVERIFY2(std::abs(fit.coefficient - night.coefficient) <= 0.1 * std::abs(night.coefficient), where.constData());
        // The thrown-off points are far outside the scatter: none of them
        // keeps any weight.
        if (night.offset > 10 * night.noise || night.wild > 0) {
            const int thrown = night.offsetPoints + night.wildPoints;
            QVERIFY2(fit.used <= night.points - thrown + (night.wild > 0 ? 1 : 0), where.constData());
            QVERIFY2(fit.used >= night.points - thrown - 2, where.constData());
        }
        // The spread belongs to the scatter: none for a clean line, and the
        // truth within a few of it otherwise.
        if (night.noise == 0) {
            QVERIFY2(fit.spread < 1e-6, where.constData());
        } else if (fit.used >= 10) {
            // (From a handful of points the scatter itself is uncertain.)
            QVERIFY2(fit.spread > 0, where.constData());
            QVERIFY2(std::abs(fit.coefficient - night.coefficient) <= 5 * fit.spread, where.constData());
        }
    }
}

void tst_CoefficientFit::exactLine()
{
    // Points exactly on a line give that line, also where the temperatures
    // repeat.
    TPoints points;
    for (double t : {15.0, 15.0, 12.0, 10.5, 9.0, 9.0, 7.0})
        points.push_back({t, 1000 - 8.5 * t, 0, 0});
    const TCoefficientFit::TResult fit = TCoefficientFit::Fit(points);
    QCOMPARE(fit.status, TStatus::Ok);
    QCOMPARE(fit.used, 7);
    QVERIFY(std::abs(fit.coefficient + 8.5) < 1e-9);
    QVERIFY(std::abs(fit.intercept - 1000) < 1e-6);
    QCOMPARE(fit.rangeDegrees, 8.0);
}

void tst_CoefficientFit::tooFewAgree()
{
    // Four points on a line and three far from it and from each other:
    // enough points given, not enough that the line rests on.
    TPoints points;
    for (double t : {15.0, 12.0, 9.0, 6.0})
        points.push_back({t, 1000 - 8.5 * t, 0, 0});
    points.push_back({14.0, 3000, 0, 0});
    points.push_back({10.0, -2500, 0, 0});
    points.push_back({7.0, 6000, 0, 0});
    const TCoefficientFit::TResult fit = TCoefficientFit::Fit(points);
    QCOMPARE(fit.status, TStatus::TooFewPoints);
    QCOMPARE(fit.points, 7);
    QCOMPARE(fit.used, 4);
    QVERIFY2(QString::fromStdString(fit.why).contains("agree on a line: 4 of the 5"), fit.why.c_str());
}

QTEST_APPLESS_MAIN(tst_CoefficientFit)
#include "tst_coefficientfit.moc"
