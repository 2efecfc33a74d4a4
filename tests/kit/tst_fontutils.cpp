// Font installation, run with a font configuration that has no fonts at all
// (FONTCONFIG_FILE, set by the test's environment), so that each case decides
// which fonts Qt knows, and with a temporary folder standing for the
// program's folder.

#include <QtTest>

#include <QFontDatabase>
#include <QRawFont>
#include <QTemporaryDir>

#include <memory>

#include "FontUtils.h"
#include "MireltoControls.h"

namespace {

// The family name is what the tests hand to IsFontInstalled and look up in QFontDatabase. The two
// file names are joined straight onto a folder path, to plant a file before InstallFontsInto runs
// or to look for what it wrote.
const QString kFamily = QStringLiteral("Titillium Web");
const QString kRegularFile = QStringLiteral("TitilliumWeb-Regular.ttf");
const QString kBoldFile = QStringLiteral("TitilliumWeb-Bold.ttf");

// Gives an empty array when the resource can't be opened, which initTestCase turns into a failure
// before a test compares against it.
QByteArray Resource(const char *name)
{
    QFile file(ResourcePath(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// A missing file and an empty one both come back empty. Comparing the result with regular or bold,
// which initTestCase found not empty, therefore also proves that the file exists.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// True only when the whole of data was accepted. The QFile closes on return, so the bytes are out
// of its buffer before InstallFontsInto looks at the file.
bool WriteFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Sorted, so that comparisons don't depend on the order in which faces were added: "Bold" comes
// before "Regular". The list is empty while the family is unknown.
QStringList Styles()
{
    QStringList styles = QFontDatabase::styles(kFamily);
    styles.sort();
    return styles;
}

} // namespace

// Runs InstallFontsInto against a fresh folder and a font database emptied of application fonts,
// then checks both results: the files in the folder and the styles Qt offers. The bundled faces
// are read once in initTestCase and serve as the expected bytes. Application fonts belong to the
// whole process, so init and cleanup clear them around each test row; without that, one row's
// fonts would make the family known to the next and installation would write nothing. The later
// tests check which fonts count as installed and how a cell height becomes a pixel size.
class TestFontUtils : public QObject
{
    Q_OBJECT

private:
    QByteArray regular, bold;
    // Owns the folder on disk: destroying the object deletes it, so init makes a new one and
    // cleanup resets it.
    std::unique_ptr<QTemporaryDir> dir;
    // Ends in a slash, so file names are appended directly.
    QString folder;

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void familyAlreadyKnownWritesNothing();
    void familyUnknownWritesAndAddsBoth();
    void onePresentOnlyOtherWritten_data();
    void onePresentOnlyOtherWritten();
    void presentFileUsedAsItIs_data();
    void presentFileUsedAsItIs();
    void unwritableFolderStillGetsTheFonts_data();
    void unwritableFolderStillGetsTheFonts();
    void secondRunChangesNothing();
    void onlyTrueTypeCounts_data();
    void onlyTrueTypeCounts();
    void appFolderIsTheProgramsFolder();
    void fontForCellHeight_data();
    void fontForCellHeightAsTheFaceAt1000Pixels_data();
    void fontForCellHeightAsTheFaceAt1000Pixels();
    void fontForCellHeight();
};

void TestFontUtils::initTestCase()
{
    regular = Resource("fontNormal");
    bold = Resource("FONTBOLD");
    QVERIFY(!regular.isEmpty());
    QVERIFY(!bold.isEmpty());
    // With equal bytes, a check of which face landed under which name would prove nothing.
    QVERIFY(regular != bold);
    // The isolated configuration really hides the machine's fonts.
    QVERIFY2(!QFontDatabase::families().contains(kFamily, Qt::CaseInsensitive),
             "Titillium Web is visible: FONTCONFIG_FILE isolation not in effect");
}

// Runs before each data row, not just once per test function.
void TestFontUtils::init()
{
    QFontDatabase::removeAllApplicationFonts();
    QVERIFY(!IsFontInstalled(kFamily));
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    folder = dir->path() + QLatin1Char('/');
}

void TestFontUtils::cleanup()
{
    QFontDatabase::removeAllApplicationFonts();
    dir.reset();
}

void TestFontUtils::familyAlreadyKnownWritesNothing()
{
    // Font ids start at 0 and -1 means failure, hence >= 0. Only the regular face is added: one
    // known face of the family must be enough to stop the installation.
    QVERIFY(QFontDatabase::addApplicationFontFromData(regular) >= 0);
    QVERIFY(IsFontInstalled(kFamily));
    const QStringList before = Styles();

    InstallFontsInto(folder);

    // Hidden files are listed too, so a leftover whose name starts with a dot would show.
    QVERIFY(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QCOMPARE(Styles(), before); // the bold face was not added either
}

void TestFontUtils::familyUnknownWritesAndAddsBoth()
{
    InstallFontsInto(folder);

    QCOMPARE(ReadFile(folder + kRegularFile), regular);
    QCOMPARE(ReadFile(folder + kBoldFile), bold);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2); // no leftovers
    QVERIFY(IsFontInstalled(kFamily));
    QCOMPARE(Styles(), QStringList({"Bold", "Regular"}));
}

void TestFontUtils::onePresentOnlyOtherWritten_data()
{
    QTest::addColumn<bool>("regularPresent");
    QTest::newRow("regular present") << true;
    QTest::newRow("bold present") << false;
}

void TestFontUtils::onePresentOnlyOtherWritten()
{
    QFETCH(bool, regularPresent);
    // The present file is the right font with a few bytes more at its end, so
    // that a rewrite would show.
    const QString presentName = regularPresent ? kRegularFile : kBoldFile;
    const QString missingName = regularPresent ? kBoldFile : kRegularFile;
    // A TrueType file finds its tables through offsets given at its start, so zeros after the end
    // leave the font loadable; the styles check below relies on that.
    const QByteArray present = (regularPresent ? regular : bold) + QByteArray(16, '\0');
    QVERIFY(WriteFile(folder + presentName, present));

    InstallFontsInto(folder);

    QCOMPARE(ReadFile(folder + presentName), present);
    QCOMPARE(ReadFile(folder + missingName), regularPresent ? bold : regular);
    QCOMPARE(Styles(), QStringList({"Bold", "Regular"}));
}

void TestFontUtils::presentFileUsedAsItIs_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("styles");
    // The bold face then sits under both file names, and Qt lists its style once. In the other two
    // rows the regular file yields no face, so again only Bold remains.
    QTest::newRow("another font under the regular name") << QByteArray("bold") << QStringList({"Bold"});
    QTest::newRow("not a font at all") << QByteArray("this is not a font") << QStringList({"Bold"});
    QTest::newRow("empty file") << QByteArray() << QStringList({"Bold"});
}

void TestFontUtils::presentFileUsedAsItIs()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, styles);
    // The text "bold" stands for the bytes of the bold face; the other rows are written as given.
    const QByteArray data = content == "bold" ? bold : content;
    QVERIFY(WriteFile(folder + kRegularFile, data));

    InstallFontsInto(folder);

    // Never replaced; what it holds is what gets added, and the windows draw
    // with whatever the family then offers.
    QCOMPARE(ReadFile(folder + kRegularFile), data);
    QCOMPARE(ReadFile(folder + kBoldFile), bold);
    QCOMPARE(Styles(), styles);
}

void TestFontUtils::unwritableFolderStillGetsTheFonts_data()
{
    QTest::addColumn<QString>("blocker"); // what stands where the folder should be
    QTest::newRow("folder is a file") << "file";
    QTest::newRow("folder does not exist") << "missing";
}

void TestFontUtils::unwritableFolderStillGetsTheFonts()
{
    QFETCH(QString, blocker);
    const QString programFolder = folder + QStringLiteral("program/");
    // A plain file named "program" makes a path below it impossible. In the "missing" row nothing
    // is created, so the folder must still be absent when InstallFontsInto runs.
    if (blocker == QLatin1String("file"))
        QVERIFY(WriteFile(folder + QStringLiteral("program"), "not a folder"));

    InstallFontsInto(programFolder);

    // With neither file there, the styles checked below can't have come from this folder.
    QVERIFY(!QFileInfo::exists(programFolder + kRegularFile));
    QVERIFY(!QFileInfo::exists(programFolder + kBoldFile));
    QVERIFY(IsFontInstalled(kFamily));
    QCOMPARE(Styles(), QStringList({"Bold", "Regular"}));
}

void TestFontUtils::secondRunChangesNothing()
{
    InstallFontsInto(folder);
    const QFileInfo before(folder + kRegularFile);
    const QDateTime written = before.lastModified();
    QVERIFY(IsFontInstalled(kFamily));

    // Another start while the family is known: nothing written or added.
    QVERIFY(QFile::remove(folder + kBoldFile));
    InstallFontsInto(folder);
    QVERIFY(!QFileInfo::exists(folder + kBoldFile));
    // A new QFileInfo is needed here, since the earlier one may answer from its cache.
    QCOMPARE(QFileInfo(folder + kRegularFile).lastModified(), written);

    // After the fonts are gone from the database (a new log-on), the present
    // file is only added and the missing one written again.
    QFontDatabase::removeAllApplicationFonts();
    InstallFontsInto(folder);
    QCOMPARE(ReadFile(folder + kBoldFile), bold);
    QCOMPARE(Styles(), QStringList({"Bold", "Regular"}));
}

void TestFontUtils::onlyTrueTypeCounts_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("counts");
    // Outline fonts that are not TrueType, where the machine has them.
    QTest::newRow("CFF outlines (OpenType)") << "/usr/share/fonts/opentype/urw-base35/P052-Roman.otf" << "P052" << false;
    QTest::newRow("PostScript Type 1") << "/usr/share/fonts/X11/Type1/NimbusSans-Bold.pfb" << "Nimbus Sans" << false;
    QTest::newRow("TrueType") << ":/FONTBOLD" << "Titillium Web" << true;
    // The family must be matched without regard to case.
    QTest::newRow("TrueType, other case") << ":/FONTNORMAL" << "TITILLIUM web" << true;
}

void TestFontUtils::onlyTrueTypeCounts()
{
    QFETCH(QString, file);
    QFETCH(QString, family);
    QFETCH(bool, counts);
    // Skips this row only; the others still run.
    if (!QFileInfo::exists(file))
        QSKIP("this machine has no such font file");

    QVERIFY(!IsFontInstalled(family));
    const int id = QFontDatabase::addApplicationFont(file);
    if (id < 0)
        QSKIP("Qt cannot load this font format here");
    // Qt does know the family at this point, so a false from IsFontInstalled comes from the kind
    // of font and not from a failed load.
    QVERIFY(QFontDatabase::families().contains(family, Qt::CaseInsensitive));
    QCOMPARE(IsFontInstalled(family), counts);
    QVERIFY(!IsFontInstalled(QStringLiteral("No Such Family")));
}

void TestFontUtils::appFolderIsTheProgramsFolder()
{
    const QString appFolder = GetAppFolder();
    QVERIFY(appFolder.endsWith(QLatin1Char('/')));
    // Appending the program's own file name must give an executable file, which fails if the
    // folder is another one or lacks its closing slash.
    QVERIFY(QFileInfo(appFolder + QFileInfo(QCoreApplication::applicationFilePath()).fileName()).isExecutable());
}

void TestFontUtils::fontForCellHeight_data()
{
    QTest::addColumn<int>("cellHeight");
    QTest::addColumn<bool>("bold");
    // The heights the windows use.
    for (int height : {16, 20, 22, 23, 24, 30, 33}) {
        QTest::addRow("%d regular", height) << height << false;
        QTest::addRow("%d bold", height) << height << true;
    }
}

void TestFontUtils::fontForCellHeight()
{
    QFETCH(int, cellHeight);
    QFETCH(bool, bold);
    // init has removed the fonts, so each row installs them again before asking for one.
    InstallFontsInto(folder);
    const QFont font = FontForCellHeight(kFamily, cellHeight, bold);
    // QFontInfo describes the face Qt matched, not the one requested, so a substitute family or
    // weight would show here.
    const QFontInfo info(font);
    QCOMPARE(info.family(), kFamily);
    QCOMPARE(info.bold(), bold);
    // Qt's pixel size is the em: smaller than the cell for this family.
    QVERIFY(font.pixelSize() < cellHeight);
    const QFontMetricsF fm(font);
    // Pixel sizes are whole numbers, so the cell can't be hit exactly. With a cell 1.5 times the
    // em, rounding the size by up to half a pixel moves the cell by up to 0.75.
    QVERIFY2(qAbs(fm.ascent() + fm.descent() - cellHeight) <= 1.0,
             qPrintable(QStringLiteral("cell %1").arg(fm.ascent() + fm.descent())));
}

void TestFontUtils::fontForCellHeightAsTheFaceAt1000Pixels_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("bold");
    // Ours, and a family of other proportions, whose em the first guess,
    // made with ours, misses.
    QTest::newRow("Titillium Web") << kFamily << false;
    QTest::newRow("Titillium Web bold") << kFamily << true;
    QTest::newRow("DejaVu Sans") << QStringLiteral("DejaVu Sans") << false;
    QTest::newRow("DejaVu Sans bold") << QStringLiteral("DejaVu Sans") << true;
}

void TestFontUtils::fontForCellHeightAsTheFaceAt1000Pixels()
{
    QFETCH(QString, family);
    QFETCH(bool, bold);
    InstallFontsInto(folder);
    // The face at 1000 pixels, through Qt's font matching.
    QFont probe(family);
    probe.setWeight(bold ? QFont::Bold : QFont::Normal);
    // At an em of 1000 pixels, ascent and descent read directly as thousandths of the em, the
    // scale FontCellPer1000 is compared in.
    probe.setPixelSize(1000);
    const QFontMetricsF fm(probe);
    const TFontCell cell = FontCellPer1000(family, bold);
    QCOMPARE(cell.ascent, fm.ascent());
    QCOMPARE(cell.descent, fm.descent());
    for (int height = 8; height <= 60; ++height) {
        const QFont font = FontForCellHeight(family, height, bold);
        // The em is the height divided by the cell's share of it. If ascent and descent summed to
        // 1500, height 30 would give 20, and height 16 would give 10.67, rounded to 11.
        QCOMPARE(font.pixelSize(), qRound(height * 1000.0 / (fm.ascent() + fm.descent())));
        QCOMPARE(font.family(), family);
        QCOMPARE(font.bold(), bold);
    }
}

QTEST_MAIN(TestFontUtils)
#include "tst_fontutils.moc"
