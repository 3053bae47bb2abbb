// Entry files byte for byte: what the writer puts out, what the reader takes back, and what a
// failing save leaves behind.
#include "fullmedium.h"

#include <ansi.h>
#include <entryfile.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

// Registering Entry as a metatype lets it serve as a column type in the QTest data tables below
// and be taken out again with QFETCH.
Q_DECLARE_METATYPE(Entry)

char *toString(const Entry &e)
{
    // QTest calls this overload to print both sides when a QCOMPARE of two Entry values fails; the
    // fields are joined picture|description|name, so an empty field shows as nothing between bars,
    // as in Entry{"", "abc", "x"} giving |abc|x.
    return QTest::toString(QStringList{e.picture, e.description, e.name}.join(u'|'));
}

namespace {

// An unreadable file yields a marker rather than an empty array, so it can never match an expected
// empty file, such as the "empty file" row of read_data.
QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// A failed QVERIFY or QCOMPARE here records the failure in the running test but returns only from
// this helper.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

const QByteArray Pingvin("\xcf\xe8\xed\xe3\xe2\xe8\xed");    // "Пингвин" in Windows-1251
// Both arrays serve as the bytes the writer must produce and as the bytes the reader is given, so
// the cyrillic rows test the code page in both directions.
const QByteArray Ptica("\xcf\xf2\xe8\xf6\xe0 \xb8\xe6\xe8\xea"); // "Птица ёжик"

} // namespace

// Each slot with a _data partner is table-driven: QTest runs the data slot first, then runs the
// test slot once per row it added.
class tst_EntryFile : public QObject
{
    Q_OBJECT
private slots:
    void fileName_data();
    void fileName();
    void write_data();
    void write();
    void writeReplacesLongerFile();
    void writeRefusesTextOutsideTheCodePage_data();
    void writeRefusesTextOutsideTheCodePage();
    void writeFailureKeepsOldFile_data();
    void writeFailureKeepsOldFile();
    void read_data();
    void read();
    void readMissingFile();
    void readThenWriteGivesTheSameBytes_data();
    void readThenWriteGivesTheSameBytes();
    void hugeOrEndlessFiles_data();
    void hugeOrEndlessFiles();
    void writeRefusesWhatCannotBeReadBack();
    void bareFileName_data();
    void bareFileName();
    void sampleEntries_data();
    void sampleEntries();
    void codePageBothWays();
#ifdef Q_OS_WIN
    void systemCodePage();
#endif
};

void tst_EntryFile::fileName_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("name");
    // The rows cover zero, two digits and 32767, and check that the name is the bare decimal
    // number with no padding or grouping, followed by .enc.
    QTest::newRow("0") << 0 << "0.enc";
    QTest::newRow("12") << 12 << "12.enc";
    QTest::newRow("32767") << 32767 << "32767.enc";
}

void tst_EntryFile::fileName()
{
    QFETCH(int, number);
    QFETCH(QString, name);
    QCOMPARE(entryFileName(number), name);
}

void tst_EntryFile::write_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<QByteArray>("bytes");
    // Each of the three fields ends with CR LF, so an empty picture gives a bare line end: 0+2 +
    // 3+2 + 1+2 = 10 bytes.
    QTest::newRow("ten bytes") << Entry{"", "abc", "x"} << QByteArray("\r\nabc\r\nx\r\n");
    QTest::newRow("all empty") << Entry{} << QByteArray("\r\n\r\n\r\n");
    QTest::newRow("cyrillic") << Entry{"penguin.gif", "Птица ёжик", "Пингвин"}
                              << QByteArray("penguin.gif\r\n" + Ptica + "\r\n" + Pingvin + "\r\n");
    QTest::newRow("capital Ё and №") << Entry{"", "Ё №", ""} << QByteArray("\r\n\xa8 \xb9\r\n\r\n");
    // Inside a value, CR LF together becomes one space, so the file keeps exactly three lines.
    QTest::newRow("CR LF inside a value") << Entry{"", "a\r\nb", "c"} << QByteArray("\r\na b\r\nc\r\n");
    QTest::newRow("lone LF inside a value") << Entry{"", "a\nb\n", "c"} << QByteArray("\r\na b \r\nc\r\n");
    QTest::newRow("lone CR inside a value") << Entry{"", "a", "b\rc"} << QByteArray("\r\na\r\nb c\r\n");
    // LF followed by CR counts as two breaks, giving two spaces, unlike CR followed by LF.
    QTest::newRow("LF CR is two breaks") << Entry{"", "a\n\rb", ""} << QByteArray("\r\na  b\r\n\r\n");
}

void tst_EntryFile::write()
{
    QFETCH(Entry, entry);
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString path = dir.filePath("0.enc");
    writeEntry(path, entry);
    QCOMPARE(bytesOf(path), bytes);
    // Only 0.enc may remain, with hidden files counted, so the writer leaves no temporary or
    // backup file beside the entry.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"0.enc"});
}

void tst_EntryFile::writeReplacesLongerFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("3.enc");
    // The old file is longer and has a fourth line, so writing must replace it whole rather than
    // overwrite its start and leave a tail.
    writeBytes(path, "earth.gif\r\n" + QByteArray(500, 'z') + "\r\nold\r\nfourth line\r\n");
    writeEntry(path, {"", "abc", "x"});
    QCOMPARE(bytesOf(path), QByteArray("\r\nabc\r\nx\r\n"));
}

void tst_EntryFile::writeRefusesTextOutsideTheCodePage_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::newRow("CJK in the name") << Entry{"", "abc", "日本"};
    QTest::newRow("emoji in the description") << Entry{"", "🐧", "x"};
    QTest::newRow("Greek in the picture name") << Entry{"λ.gif", "", ""};
    // U+2028 breaks a line but has no byte in the code page, so it is refused rather than turned
    // into a space the way CR and LF are.
    QTest::newRow("line separator") << Entry{"", QStringLiteral("a\u2028b"), ""};
}

void tst_EntryFile::writeRefusesTextOutsideTheCodePage()
{
    QFETCH(Entry, entry);
    QTemporaryDir dir;
    const QString old = dir.filePath("1.enc");
    writeBytes(old, "\r\nold\r\nentry\r\n");
    // Both an existing file and a new name must be refused: the old bytes stay and 2.enc is never
    // created.
    for (const QString &path : {old, dir.filePath("2.enc")}) {
        try {
            writeEntry(path, entry);
            QFAIL("the entry was written");
        } catch (const EntryFileError &e) {
            QCOMPARE(e.reason(), EntryFileError::Reason::NotAnsi);
        }
    }
    QCOMPARE(bytesOf(old), QByteArray("\r\nold\r\nentry\r\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"1.enc"});
}

void tst_EntryFile::writeFailureKeepsOldFile_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("fullAfter"); // bytes the medium takes; -1 for no limit
    QTest::addColumn<bool>("readOnlyFolder");
    // The entry below takes 34 bytes, so limits of 0, 4 and 33 bytes stop the write before the
    // first byte, part way through, and at the last byte.
    QTest::newRow("full medium, nothing fits") << "5.enc" << 0 << false;
    QTest::newRow("full medium, part fits") << "5.enc" << 4 << false;
    QTest::newRow("full medium, all but the last byte fits") << "5.enc" << 33 << false;
    // Here the path leads through a regular file; in the next row the target name is an existing
    // folder.
    QTest::newRow("folder is a file") << "file/5.enc" << -1 << false;
    QTest::newRow("entry name is a folder") << "folder" << -1 << false;
    QTest::newRow("folder without write permission") << "5.enc" << -1 << true;
}

void tst_EntryFile::writeFailureKeepsOldFile()
{
    QFETCH(QString, target);
    QFETCH(int, fullAfter);
    QFETCH(bool, readOnlyFolder);
    if (fullAfter >= 0 && !FullMedium::available)
        QSKIP("Linux only: a limit on file size stands for the full medium");
#ifdef Q_OS_WIN
    if (readOnlyFolder)
        QSKIP("Linux only: a folder's permission bits");
#else
    if (readOnlyFolder && ::geteuid() == 0)
        QSKIP("root writes into folders whatever their permission bits say");
#endif

    QTemporaryDir dir;
    const QByteArray old("\r\nold\r\nentry\r\n");
    writeBytes(dir.filePath("5.enc"), old);
    writeBytes(dir.filePath("file"), "not a folder");
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    // The listing is taken before anything can fail and compared afterwards, so a failed save may
    // neither leave a new file behind nor remove one.
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (readOnlyFolder)
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));

    // 11 bytes for the picture, 10 for the description and 7 for the name, each followed by two
    // line-end bytes: 13 + 12 + 9 = 34.
    const Entry entry{"penguin.gif", "Птица ёжик", "Пингвин"}; // 34 bytes
    EntryFileError::Reason reason{};
    bool threw = false;
    {
        std::optional<FullMedium> full;
        if (fullAfter >= 0)
            full.emplace(quint64(fullAfter));
        try {
            writeEntry(dir.filePath(target), entry);
        } catch (const EntryFileError &e) {
            threw = true;
            reason = e.reason();
        }
    }
    // The write permission is restored before the checks, so that a failed check returning early
    // still leaves a folder QTemporaryDir can empty and remove.
    if (readOnlyFolder)
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY2(threw, "the failed save was reported as done");
    // Every failure in this table, whatever its cause, must be reported as CannotWrite.
    QCOMPARE(reason, EntryFileError::Reason::CannotWrite);
    QCOMPARE(bytesOf(dir.filePath("5.enc")), old);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

void tst_EntryFile::read_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Entry>("entry");
    QTest::newRow("ten bytes") << QByteArray("\r\nabc\r\nx\r\n") << Entry{"", "abc", "x"};
    QTest::newRow("cyrillic") << QByteArray("sun.gif\r\n" + Ptica + "\r\n" + Pingvin + "\r\n")
                              << Entry{"sun.gif", "Птица ёжик", "Пингвин"};
    // The reader takes CR LF, a lone LF or a lone CR as one line end, and the ends may be mixed
    // within one file.
    QTest::newRow("lone LF") << QByteArray("a.gif\nb\nc\n") << Entry{"a.gif", "b", "c"};
    QTest::newRow("lone CR") << QByteArray("a.gif\rb\rc\r") << Entry{"a.gif", "b", "c"};
    QTest::newRow("mixed ends") << QByteArray("a.gif\rb\r\nc\n") << Entry{"a.gif", "b", "c"};
    // LF then CR is two ends, so the second line is empty and c becomes the name.
    QTest::newRow("LF CR is two ends") << QByteArray("a.gif\n\rc\r\n") << Entry{"a.gif", "", "c"};
    // Missing lines give empty fields, and any lines after the third are ignored.
    QTest::newRow("no last line end") << QByteArray("a.gif\r\nb\r\nc") << Entry{"a.gif", "b", "c"};
    QTest::newRow("two lines") << QByteArray("a.gif\r\nb\r\n") << Entry{"a.gif", "b", ""};
    QTest::newRow("one line without end") << QByteArray("a.gif") << Entry{"a.gif", "", ""};
    QTest::newRow("empty file") << QByteArray() << Entry{};
    QTest::newRow("lines after the third") << QByteArray("a\r\nb\r\nc\r\nd\r\n") << Entry{"a", "b", "c"};
    QTest::newRow("spaces kept") << QByteArray(" a \r\n b\r\nc \r\n") << Entry{" a ", " b", "c "};
}

void tst_EntryFile::read()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Entry, entry);
    QTemporaryDir dir;
    const QString path = dir.filePath("7.enc");
    writeBytes(path, bytes);
    QCOMPARE(readEntry(path), entry);
    // Reading must leave the file's bytes unchanged.
    QCOMPARE(bytesOf(path), bytes);
}

void tst_EntryFile::readMissingFile()
{
    QTemporaryDir dir;
    try {
        readEntry(dir.filePath("9.enc"));
        QFAIL("a missing file was read");
    } catch (const EntryFileError &e) {
        QCOMPARE(e.reason(), EntryFileError::Reason::Missing);
    }
    // Reading a missing file must not create it.
    QVERIFY(!QFile::exists(dir.filePath("9.enc")));
}

void tst_EntryFile::readThenWriteGivesTheSameBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QByteArray every; // every byte but the line ends, 0x98 (no letter in Windows-1251) and 0xa0 too
    for (int b = 0; b < 256; ++b)
        if (b != '\r' && b != '\n')
            every.append(char(b));
    // Each line holds all 254 bytes other than CR and LF, so rewriting what was read checks that
    // each of them survives decoding and encoding unchanged.
    QTest::newRow("every byte") << QByteArray(every + "\r\n" + every + "\r\n" + every + "\r\n");
    QTest::newRow("no-break spaces") << QByteArray("a.gif\r\n\xa0\xcf\xf2\xe8\xf6\xe0\xa0\xa0\xe8\r\n\xa0\r\n");
    QTest::newRow("a name of 40,000 characters")
        << QByteArray("a.gif\r\nd\r\n" + QByteArray(40000, '\xcf') + "\r\n");
}

void tst_EntryFile::readThenWriteGivesTheSameBytes()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString path = dir.filePath("3.enc");
    writeBytes(path, bytes);
    // The entry read back is written over the same path; any byte the code page does not
    // round-trip would change the file.
    writeEntry(path, readEntry(path));
    QCOMPARE(bytesOf(path), bytes);
}

// A file read as an entry is read no further than its third line needs, and no further than an
// entry can be: a device, or a file with no line end in its first gigabytes, is refused at once.
void tst_EntryFile::hugeOrEndlessFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("reason"); // -1: read, giving a, b, c
    // Reasons are stored as int so that -1 can mark the rows in which the read must succeed.
    QTest::newRow("/dev/zero behind a link") << "zero" << int(EntryFileError::Reason::CannotRead);
    QTest::newRow("2 GB with no line end") << "2 GB" << int(EntryFileError::Reason::TooLarge);
    QTest::newRow("a first line longer than an entry can be") << "long line" << int(EntryFileError::Reason::TooLarge);
    QTest::newRow("three lines, then 2 GB") << "lines then 2 GB" << -1;
    QTest::newRow("three lines as long as an entry can be") << "longest" << -1;
}

void tst_EntryFile::hugeOrEndlessFiles()
{
    QFETCH(QString, kind);
    QFETCH(int, reason);
    QTemporaryDir dir;
    QString path = dir.filePath("4.enc");
    QByteArray start;
    qint64 size = 0;
    if (kind == "zero") {
#ifdef Q_OS_WIN
        // Windows has no endless device, and QFile::link makes a shortcut file: the device is NUL.
        path = QStringLiteral("NUL");
#else
        QVERIFY(QFile::link("/dev/zero", path));
#endif
    } else if (kind == "2 GB") {
        // 2LL << 30 is 2 GiB, the size the file is later resized to.
        size = 2LL << 30;
    } else if (kind == "long line") {
        start = QByteArray(MaxEntryBytes + 1, 'a');
    } else if (kind == "lines then 2 GB") {
        start = "a\r\nb\r\nc\r\n";
        size = 2LL << 30;
    } else {
        // Six bytes are left for the three CR LF pairs, and the c line takes whatever remains, so
        // the total is exactly MaxEntryBytes even when the division rounds down. With a limit of
        // 20, for example: third is 4, the first two lines take 12 bytes, and c gets 20 - 12 - 2 =
        // 6.
        const qsizetype third = (MaxEntryBytes - 6) / 3;
        start = QByteArray(third, 'a') + "\r\n" + QByteArray(third, 'b') + "\r\n";
        start += QByteArray(MaxEntryBytes - start.size() - 2, 'c') + "\r\n";
        QCOMPARE(start.size(), MaxEntryBytes);
    }
    if (kind != "zero") {
        writeBytes(path, start);
        // When size is 0 the file keeps just the written bytes; the 2 GB rows grow it to 2 GiB,
        // the bytes past start reading as zeros.
        QVERIFY(QFile::resize(path, std::max<qint64>(size, start.size()))); // a hole: no space taken
    }
    try {
        const Entry entry = readEntry(path);
        // Reaching this line means the read succeeded, which only rows marked -1 allow.
        QCOMPARE(reason, -1);
        if (kind == "longest")
            QCOMPARE(encodeEntry(entry), start);
        else
            QCOMPARE(entry, (Entry{"a", "b", "c"}));
    } catch (const EntryFileError &e) {
        QCOMPARE(int(e.reason()), reason);
    }
}

void tst_EntryFile::writeRefusesWhatCannotBeReadBack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("6.enc");
    writeBytes(path, "old");
    try {
        // MaxEntryBytes letters plus six line-end bytes exceed what readEntry takes, so the writer
        // must refuse with TooLarge before touching the old file.
        writeEntry(path, Entry{"", QString(MaxEntryBytes, u'a'), ""});
        QFAIL("an entry longer than can be read back was written");
    } catch (const EntryFileError &e) {
        QCOMPARE(e.reason(), EntryFileError::Reason::TooLarge);
    }
    QCOMPARE(bytesOf(path), QByteArray("old"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"6.enc"});
}

void tst_EntryFile::bareFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("bare");
    QTest::newRow("plain") << "penguin.gif" << true;
    QTest::newRow("cyrillic") << "пингвин.gif" << true;
    QTest::newRow("leading space") << " a.gif" << true;
    // Empty, . and .. are refused, as is any name containing a slash, a backslash or a drive; a
    // leading space is allowed.
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("parent") << "../penguin.gif" << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("folder part") << "pics/penguin.gif" << false;
    QTest::newRow("windows folder part") << "pics\\penguin.gif" << false;
    QTest::newRow("windows drive") << "C:\\penguin.gif" << false;
}

void tst_EntryFile::bareFileName()
{
    QFETCH(QString, name);
    QFETCH(bool, bare);
    QCOMPARE(isBareFileName(name), bare);
}

// The sample folder's entries are whole entry files that name pictures lying beside them.
void tst_EntryFile::sampleEntries_data()
{
    QTest::addColumn<QString>("path");
    // SAMPLE_DIR is a preprocessor macro holding the sample folder's path.
    const QDir sample(QStringLiteral(SAMPLE_DIR));
    const QStringList entries = sample.entryList({"*.enc"}, QDir::Files);
    // Failing here means an empty or wrong folder cannot pass by producing no rows.
    QVERIFY(!entries.isEmpty());
    for (const QString &name : entries)
        QTest::newRow(qPrintable(name)) << sample.filePath(name);
}

void tst_EntryFile::sampleEntries()
{
    QFETCH(QString, path);
    const Entry entry = readEntry(path);
    QVERIFY(isBareFileName(entry.picture));
    // The picture is looked up beside the entry file and must be a regular file.
    QVERIFY(QFileInfo(QFileInfo(path).dir().filePath(entry.picture)).isFile());
    QVERIFY(!entry.description.isEmpty());
    QVERIFY(!entry.name.isEmpty());
    // Each sample must already be in exactly the form the writer produces.
    QCOMPARE(encodeEntry(entry), bytesOf(path));
}

// The code page is a table of the program's own; where Qt has ICU (Linux), ICU's Windows-1251 must
// read every byte the same way. Every character either has one byte that reads back as it, or
// none.
void tst_EntryFile::codePageBothWays()
{
    QByteArray all(256, '\0');
    for (int b = 0; b < 256; ++b)
        all[b] = char(b);
    // Decoding all 256 bytes must give 256 UTF-16 units, one per byte, and encoding them must give
    // the same bytes back.
    const QString text = forms::fromAnsi(all);
    QCOMPARE(text.size(), 256);
    QCOMPARE(forms::toAnsi(text), std::optional<QByteArray>(all));
    QCOMPARE(forms::fromAnsi(Pingvin), QStringLiteral("Пингвин"));
    // As checked here, 0xb9 reads as №, 0x88 as €, 0xa8 as Ё, and 0x98 as U+0098, so that every
    // byte has a character.
    QCOMPARE(forms::fromAnsi(QByteArray("\xb9\x88\xa8\x98")), QStringLiteral("№€Ё\u0098"));
    // The decoder is invalid where Qt has no such codec, and the ICU comparison is then skipped.
    QStringDecoder icu("windows-1251", QStringConverter::Flag::Stateless);
    if (icu.isValid())
        QCOMPARE(text, QString(icu.decode(all)));
    int encodable = 0;
    // Every UTF-16 unit, lone surrogates included, is tried alone: exactly 256 encode, each to one
    // byte that decodes back to it, so the two functions invert each other.
    for (char32_t u = 0; u < 0x10000; ++u) {
        const QString one = QChar(char16_t(u));
        if (const auto bytes = forms::toAnsi(one)) {
            QCOMPARE(bytes->size(), 1);
            QCOMPARE(forms::fromAnsi(*bytes), one);
            ++encodable;
        }
    }
    QCOMPARE(encodable, 256);
}

#ifdef Q_OS_WIN
// The entry files are Windows-1251 whatever the system's ANSI code page: the Windows tests run this
// program under Wine twice, with a Western (1252) and a Russian (1251) code page, and each run checks
// that it has the code page it was started for.
void tst_EntryFile::systemCodePage()
{
    // Without the variable there is no code page to compare against, so the test is skipped.
    const QByteArray expected = qgetenv("TRIVALON_EXPECT_ACP");
    if (expected.isEmpty())
        QSKIP("started without a code page to expect");
    // GetACP returns the number of the ANSI code page, compared here as decimal text.
    QCOMPARE(QByteArray::number(uint(::GetACP())), expected);
}
#endif

// QTEST_GUILESS_MAIN starts the tests with a QCoreApplication, since no test in this file needs a
// window.
QTEST_GUILESS_MAIN(tst_EntryFile)
#include "tst_entryfile.moc"
