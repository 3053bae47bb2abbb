// The Windows file code of the installer and the editor on a real Windows file system: the copy's
// promises (byte-exact trees, read-only files of an earlier copy, junctions in the destination,
// paths past 260 characters, a file held open by another program, a full medium, times and
// attributes), the file-system object's deletion of a read-only file, and entry files saved and
// loaded byte for byte. Under Wine, what Wine cannot do is skipped with a reason that says so.
#include <copyengine.h>
#include <entryfile.h>
#include <filesystemobject.h>
#include <formserror.h>
#include <win32.h>

#include <QDir>
#include <QMap>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace {

// Every path of the fixtures goes through its long form, so the fixtures themselves work past
// 260 characters whatever Qt or the system does with such paths.
std::wstring longForm(const QString &path)
{
    const QString native = QDir::toNativeSeparators(QDir::cleanPath(QDir(path).absolutePath()));
    return (native.startsWith(QLatin1String("\\\\")) ? QStringLiteral("\\\\?\\UNC\\") + native.mid(2)
                                                      : QStringLiteral("\\\\?\\") + native).toStdWString();
}

bool makeFolders(const QString &path)
{
    const QString native = QDir::toNativeSeparators(QDir(path).absolutePath());
    for (qsizetype at = native.indexOf(u'\\', 3); ; at = native.indexOf(u'\\', at + 1)) {
        const QString step = at < 0 ? native : native.left(at);
        if (!::CreateDirectoryW(longForm(step).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
        if (at < 0)
            return true;
    }
}

bool writeFile(const QString &path, const QByteArray &content, DWORD attributes = FILE_ATTRIBUTE_NORMAL)
{
    makeFolders(QFileInfo(path).absolutePath());
    const std::wstring name = longForm(path);
    ::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    const bool written = ::WriteFile(h, content.constData(), DWORD(content.size()), &n, nullptr) && n == DWORD(content.size());
    ::CloseHandle(h);
    return written && ::SetFileAttributesW(name.c_str(), attributes);
}

QByteArray readFile(const QString &path)
{
    const HANDLE h = ::CreateFileW(longForm(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "<missing>";
    QByteArray content;
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0)
        content.append(buffer, n);
    ::CloseHandle(h);
    return content;
}

DWORD attributesOf(const QString &path)
{
    return ::GetFileAttributesW(longForm(path).c_str());
}

bool setTime(const QString &path, std::uint64_t time)
{
    const HANDLE h = ::CreateFileW(longForm(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const FILETIME ft{DWORD(time), DWORD(time >> 32)};
    const bool set = ::SetFileTime(h, nullptr, nullptr, &ft);
    ::CloseHandle(h);
    return set;
}

constexpr DWORD KeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;

std::uint64_t timeOf(const QString &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ::GetFileAttributesExW(longForm(path).c_str(), GetFileExInfoStandard, &data);
    return (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

// The file's own number on its volume: a file replaced by another has a new one.
std::uint64_t fileIndexOf(const QString &path)
{
    const HANDLE h = ::CreateFileW(longForm(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info);
    if (h != INVALID_HANDLE_VALUE)
        ::CloseHandle(h);
    return known ? (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow : 0;
}

// A tree as a map of relative path to what stands there: "d" and the folder's kept attributes
// and time, or "f", the file's kept attributes, time and content. Two trees compare in one line.
QMap<QString, QByteArray> tree(const QString &root, bool withTimes = true)
{
    QMap<QString, QByteArray> out;
    std::function<void(const QString &)> walk = [&](const QString &relative) {
        const QString folder = relative.isEmpty() ? root : root + u'\\' + relative;
        WIN32_FIND_DATAW data;
        const HANDLE find = ::FindFirstFileW((longForm(folder) + L"\\*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
            return;
        do {
            const QString name = QString::fromWCharArray(data.cFileName);
            if (name == u"." || name == u"..")
                continue;
            const QString path = relative.isEmpty() ? name : relative + u'\\' + name;
            const std::uint64_t time = (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
            QByteArray what = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "link"
                : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)                ? "d"
                                                                                     : "f";
            what += ' ' + QByteArray::number(data.dwFileAttributes & KeptAttributes, 16);
            if (withTimes)
                what += ' ' + QByteArray::number(time);
            if (what.startsWith('f'))
                what += ' ' + readFile(root + u'\\' + path);
            out.insert(path, what);
            if (what.startsWith('d'))
                walk(path);
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    };
    walk(QString());
    return out;
}

bool hasTemporaryFiles(const QString &root)
{
    const auto all = tree(root, false);
    return std::any_of(all.keyBegin(), all.keyEnd(), [](const QString &p) { return p.contains(QLatin1String(".trivalon-")) || p.endsWith(QLatin1String(".tmp")); });
}

// A junction at the path pointing to the target, made the way `mklink /J` makes one. False
// where the system cannot make it.
bool makeJunction(const QString &link, const QString &target)
{
    if (!makeFolders(link))
        return false;
    const HANDLE h = ::CreateFileW(longForm(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring print = QDir::toNativeSeparators(QDir(target).absolutePath()).toStdWString();
    const std::wstring substitute = L"\\??\\" + print;
    const WORD substituteBytes = WORD(substitute.size() * sizeof(wchar_t));
    const WORD printBytes = WORD(print.size() * sizeof(wchar_t));
    // The mount point's reparse data: tag, length, reserved, then the offsets and lengths of the
    // two names, then the names, each with its terminating null.
    const WORD dataBytes = WORD(8 + substituteBytes + 2 + printBytes + 2);
    std::vector<char> buffer(8 + dataBytes, '\0');
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const WORD fields[] = {dataBytes, 0, 0, substituteBytes, WORD(substituteBytes + 2), printBytes};
    std::memcpy(buffer.data(), &tag, 4);
    std::memcpy(buffer.data() + 4, fields, sizeof fields);
    std::memcpy(buffer.data() + 16, substitute.data(), substituteBytes);
    std::memcpy(buffer.data() + 16 + substituteBytes + 2, print.data(), printBytes);
    DWORD none = 0;
    const bool made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr, 0, &none, nullptr);
    ::CloseHandle(h);
    if (!made)
        ::RemoveDirectoryW(longForm(link).c_str());
    return made && (attributesOf(link) & FILE_ATTRIBUTE_REPARSE_POINT);
}

// How many handles this process holds: by the system's list of every handle (which Wine keeps),
// where the process's own count is not given (Wine answers 0).
DWORD handleCount()
{
    DWORD count = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0)
        return count;
    struct Entry
    {
        ULONG ownerPid;
        BYTE objectType, flags;
        USHORT handle;
        void *object;
        ULONG access;
    };
    using Query = LONG(WINAPI *)(int, void *, ULONG, ULONG *);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query)
        return 0;
    constexpr int SystemHandleInformation = 16;
    constexpr LONG InfoLengthMismatch = LONG(0xC0000004);
    std::vector<char> buffer(1 << 16);
    LONG status;
    ULONG needed = 0;
    while ((status = query(SystemHandleInformation, buffer.data(), ULONG(buffer.size()), &needed)) == InfoLengthMismatch)
        buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed));
    if (status != 0)
        return 0;
    ULONG entries;
    std::memcpy(&entries, buffer.data(), sizeof entries);
    const char *first = buffer.data() + sizeof(void *); // the count, padded to the entries' alignment
    for (ULONG i = 0; i < entries; ++i) {
        Entry e;
        std::memcpy(&e, first + i * sizeof(Entry), sizeof e);
        count += e.ownerPid == ::GetCurrentProcessId();
    }
    return count;
}

std::filesystem::path enginePath(const QString &path)
{
    return std::filesystem::path(QDir::toNativeSeparators(path).toStdWString());
}

// A name that makes a path long: 12 folders of 40 characters.
QString deepFolders()
{
    QString path;
    for (int i = 0; i < 12; ++i)
        path += QStringLiteral("\\folder-%1-with-a-name-of-some-length-").arg(i, 2, 10, QChar(u'0'));
    return path.mid(1);
}

// A copy's failure, or none.
std::optional<CopyError> copyFailure(const QString &src, const QString &dst, unsigned threads = 0)
{
    try {
        CopyEngine(threads).copyTree(enginePath(src), enginePath(dst));
    } catch (const CopyError &e) {
        return e;
    }
    return std::nullopt;
}

// The error's code is the expected Win32 code, and its text ends with the system's text for it.
QString codeAndTextDisagree(const CopyError &error, DWORD expected)
{
    const QString what = QString::fromUtf8(error.what());
    if (DWORD(error.errorNumber()) != expected)
        return QStringLiteral("code %1, not %2: %3").arg(error.errorNumber()).arg(expected).arg(what);
    if (!what.endsWith(QStringLiteral(": ") + forms::systemMessage(expected)))
        return QStringLiteral("the text is not the code's: ") + what;
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(Entry)
Q_DECLARE_METATYPE(EntryFileError::Reason)

class tst_CopyEngineWin : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void copiesTree_data();
    void copiesTree();
    void replacesAnEarlierCopy_data();
    void replacesAnEarlierCopy();
    void leavesAnExactEarlierCopyAsItIs_data();
    void leavesAnExactEarlierCopyAsItIs();
    void neverWritesThroughAJunction_data();
    void neverWritesThroughAJunction();
    void failureKeepsOldFilesWhole_data();
    void failureKeepsOldFilesWhole();
    void stopsAtFirstError_data();
    void stopsAtFirstError();
    void destinationInsideSourceIsLeftOut();
    void failsWithWin32Codes_data();
    void failsWithWin32Codes();
    void deletesReadOnlyFile();
    void sweepsWhatAKilledCopyLeft();
    void refusesNamesAlikeButCase();
    void keepsHoles();
    void copiesDeepTreeOnASmallStack();
    void installsFromAVolumeRoot();
    void entryRoundTrip_data();
    void entryRoundTrip();
    void entryRefusals_data();
    void entryRefusals();
    void entrySaveOnFullMedium();

private:
    std::unique_ptr<QTemporaryDir> tmp;
    QString root;
};

void tst_CopyEngineWin::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    root = QDir::toNativeSeparators(tmp->path());
}

void tst_CopyEngineWin::cleanup()
{
    // Read-only files first lose the attribute, so the folder can go.
    const auto all = tree(root, false);
    for (auto it = all.keyBegin(); it != all.keyEnd(); ++it)
        ::SetFileAttributesW(longForm(root + u'\\' + *it).c_str(), FILE_ATTRIBUTE_NORMAL);
    std::error_code ignored;
    std::filesystem::remove_all(longForm(root), ignored);
    tmp.reset();
}

// A fresh copy: every file byte for byte, with its time and its read-only, hidden and archive
// attributes, every folder with its time, files past 260 characters among them; on one thread
// and on several.
void tst_CopyEngineWin::copiesTree_data()
{
    QTest::addColumn<QString>("under");
    QTest::addColumn<unsigned>("threads");
    QTest::newRow("one thread") << QString() << 1u;
    QTest::newRow("four threads") << QString() << 4u;
    QTest::newRow("the destination itself past 260 characters") << deepFolders() << 4u;
}

void tst_CopyEngineWin::copiesTree()
{
    QFETCH(QString, under);
    QFETCH(unsigned, threads);
    const QString src = root + QStringLiteral("\\src"), dst = root + QStringLiteral("\\out\\") + (under.isEmpty() ? QString() : under + u'\\') + QStringLiteral("Trivalon");
    QByteArray big(3 << 20, '\0');
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 4093);
    QVERIFY(writeFile(src + QStringLiteral("\\game.exe"), big));
    QVERIFY(writeFile(src + QStringLiteral("\\empty"), QByteArray()));
    QVERIFY(writeFile(src + QStringLiteral("\\readme.txt"), "read me", FILE_ATTRIBUTE_READONLY));
    QVERIFY(writeFile(src + QStringLiteral("\\hidden.ini"), "[x]", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    QVERIFY(writeFile(src + QStringLiteral("\\\u0418\u0433\u0440\u0430\\\u0434\u0430\u043d\u043d\u044b\u0435.bin"), QByteArray("\x00\xff\r\n", 4), FILE_ATTRIBUTE_ARCHIVE));
    QVERIFY(writeFile(src + u'\\' + deepFolders() + QStringLiteral("\\deep.txt"), "deep"));
    QVERIFY(makeFolders(src + QStringLiteral("\\empty folder")));
    std::uint64_t time = 0x01d0000012345670;
    const auto before = tree(src, false);
    for (auto it = before.keyBegin(); it != before.keyEnd(); ++it, time += 10000000)
        QVERIFY(setTime(src + u'\\' + *it, time));
    const auto source = tree(src);
    QVERIFY(longForm(dst + u'\\' + deepFolders() + QStringLiteral("\\deep.txt")).size() > 300);

    CopyEngine(threads).copyTree(enginePath(src), enginePath(dst));

    QCOMPARE(tree(dst), source);
    QCOMPARE(tree(src), source);
}

// Over an earlier copy: files of the same name replaced, read-only or not, files only in the
// destination kept, and no temporary file left. (Wine renames over a read-only file where Windows
// refuses to: there the read-only rows pass even where the copy does not clear the attribute.)
void tst_CopyEngineWin::replacesAnEarlierCopy_data()
{
    QTest::addColumn<DWORD>("oldAttributes");
    QTest::addColumn<DWORD>("newAttributes");
    QTest::newRow("plain over plain") << DWORD(FILE_ATTRIBUTE_NORMAL) << DWORD(FILE_ATTRIBUTE_NORMAL);
    QTest::newRow("plain over read-only") << DWORD(FILE_ATTRIBUTE_READONLY) << DWORD(FILE_ATTRIBUTE_ARCHIVE);
    QTest::newRow("read-only over read-only") << DWORD(FILE_ATTRIBUTE_READONLY) << DWORD(FILE_ATTRIBUTE_READONLY);
    QTest::newRow("read-only over hidden") << DWORD(FILE_ATTRIBUTE_HIDDEN) << DWORD(FILE_ATTRIBUTE_READONLY);
}

void tst_CopyEngineWin::replacesAnEarlierCopy()
{
    QFETCH(DWORD, oldAttributes);
    QFETCH(DWORD, newAttributes);
    const QString src = root + QStringLiteral("\\src"), dst = root + QStringLiteral("\\dst");
    QVERIFY(writeFile(src + QStringLiteral("\\game.exe"), "new", newAttributes));
    QVERIFY(writeFile(src + QStringLiteral("\\data\\level.dat"), "new level", newAttributes));
    QVERIFY(writeFile(dst + QStringLiteral("\\game.exe"), "old and longer than the new", oldAttributes));
    QVERIFY(writeFile(dst + QStringLiteral("\\data\\level.dat"), "old level", oldAttributes));
    QVERIFY(writeFile(dst + QStringLiteral("\\data\\save.sav"), "the player's", oldAttributes));
    // As the system reports them: Windows adds the archive attribute to files it writes.
    const DWORD sourceAttributes = attributesOf(src + QStringLiteral("\\game.exe")) & KeptAttributes;
    const DWORD extraAttributes = attributesOf(dst + QStringLiteral("\\data\\save.sav")) & KeptAttributes;

    CopyEngine().copyTree(enginePath(src), enginePath(dst));

    QCOMPARE(readFile(dst + QStringLiteral("\\game.exe")), QByteArray("new"));
    QCOMPARE(readFile(dst + QStringLiteral("\\data\\level.dat")), QByteArray("new level"));
    QCOMPARE(readFile(dst + QStringLiteral("\\data\\save.sav")), QByteArray("the player's"));
    QCOMPARE(attributesOf(dst + QStringLiteral("\\game.exe")) & KeptAttributes, sourceAttributes);
    QCOMPARE(attributesOf(dst + QStringLiteral("\\data\\save.sav")) & KeptAttributes, extraAttributes);
    QVERIFY(!hasTemporaryFiles(dst));
    // And once more over the copy just made.
    CopyEngine().copyTree(enginePath(src), enginePath(dst));
    QCOMPARE(readFile(dst + QStringLiteral("\\data\\level.dat")), QByteArray("new level"));
    QVERIFY(!hasTemporaryFiles(dst));
}

void tst_CopyEngineWin::leavesAnExactEarlierCopyAsItIs_data()
{
    QTest::addColumn<QString>("since");
    QTest::newRow("nothing changed") << QStringLiteral("nothing");
    QTest::newRow("last byte, time put back") << QStringLiteral("byte");
    QTest::newRow("time of last change") << QStringLiteral("time");
    QTest::newRow("read-only") << QStringLiteral("read-only");
}

void tst_CopyEngineWin::leavesAnExactEarlierCopyAsItIs()
{
    // A file of an earlier copy that is already the exact copy stays the same file; one that
    // differs in a byte, its time or its kept attributes is replaced. The copy ends exact.
    QFETCH(QString, since);
    const QString src = root + QStringLiteral("\\src"), dst = root + QStringLiteral("\\dst");
    QByteArray big(300 << 10, '\0'); // more than one step of the comparison
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 13 % 251);
    QVERIFY(writeFile(src + QStringLiteral("\\data\\big.bin"), big));
    QVERIFY(writeFile(src + QStringLiteral("\\game.exe"), "game"));
    QVERIFY(setTime(src + QStringLiteral("\\data\\big.bin"), 130000000000000000ULL));
    CopyEngine().copyTree(enginePath(src), enginePath(dst));
    const QString changed = dst + QStringLiteral("\\data\\big.bin");
    const std::uint64_t when = timeOf(changed);
    if (since == QLatin1String("byte")) {
        QByteArray other = big;
        other[other.size() - 1] = char(other.back() ^ 1);
        QVERIFY(writeFile(changed, other, attributesOf(changed)));
        QVERIFY(setTime(changed, when));
    } else if (since == QLatin1String("time")) {
        QVERIFY(setTime(changed, when + 10000000));
    } else if (since == QLatin1String("read-only")) {
        QVERIFY(::SetFileAttributesW(longForm(changed).c_str(), attributesOf(changed) | FILE_ATTRIBUTE_READONLY));
    }
    const std::uint64_t bigIndex = fileIndexOf(changed), gameIndex = fileIndexOf(dst + QStringLiteral("\\game.exe"));
    QVERIFY(bigIndex && gameIndex);

    CopyEngine().copyTree(enginePath(src), enginePath(dst));

    QCOMPARE(tree(dst), tree(src));
    QCOMPARE(fileIndexOf(changed) != bigIndex, since != QLatin1String("nothing"));
    QCOMPARE(fileIndexOf(dst + QStringLiteral("\\game.exe")), gameIndex);
    QVERIFY(!hasTemporaryFiles(dst));
}

// A junction in the destination, where a folder goes or as the destination itself, pointing to a
// folder outside it: the junction is replaced by a folder, and nothing outside is written.
void tst_CopyEngineWin::neverWritesThroughAJunction_data()
{
    QTest::addColumn<QString>("junction"); // relative to the destination; empty: the destination
    QTest::newRow("where a folder goes") << QStringLiteral("data");
    QTest::newRow("the destination itself") << QString();
}

void tst_CopyEngineWin::neverWritesThroughAJunction()
{
    QFETCH(QString, junction);
    const QString src = root + QStringLiteral("\\src"), dst = root + QStringLiteral("\\dst"), outside = root + QStringLiteral("\\outside");
    QVERIFY(writeFile(src + QStringLiteral("\\data\\level.dat"), "new"));
    QVERIFY(writeFile(src + QStringLiteral("\\game.exe"), "new"));
    QVERIFY(writeFile(outside + QStringLiteral("\\level.dat"), "outside"));
    QVERIFY(writeFile(outside + QStringLiteral("\\data\\level.dat"), "outside"));
    const auto outsideBefore = tree(outside);
    QVERIFY(makeFolders(dst));
    const QString link = junction.isEmpty() ? dst : dst + u'\\' + junction;
    if (junction.isEmpty())
        QVERIFY(::RemoveDirectoryW(longForm(dst).c_str()));
    if (!makeJunction(link, outside))
        QSKIP("Wine: junctions cannot be made (FSCTL_SET_REPARSE_POINT is not supported, and "
              "CreateSymbolicLinkW reports success without making a link)");

    CopyEngine().copyTree(enginePath(src), enginePath(dst));

    QCOMPARE(tree(outside), outsideBefore);
    QVERIFY(!(attributesOf(link) & FILE_ATTRIBUTE_REPARSE_POINT));
    QCOMPARE(readFile(dst + QStringLiteral("\\data\\level.dat")), QByteArray("new"));
    QCOMPARE(readFile(dst + QStringLiteral("\\game.exe")), QByteArray("new"));
}

// A copy that fails part-way over an earlier copy: CopyError naming the file, the old file whole,
// no temporary file left. A file held open by another program without sharing; a medium that
// fills up (a small drive named by TRIVALON_SMALL_DRIVE, such as "S:", that the test may fill).
void tst_CopyEngineWin::failureKeepsOldFilesWhole_data()
{
    QTest::addColumn<bool>("fullMedium");
    QTest::newRow("file held open without sharing") << false;
    QTest::newRow("full medium") << true;
}

void tst_CopyEngineWin::failureKeepsOldFilesWhole()
{
    QFETCH(bool, fullMedium);
    QString dst = root + QStringLiteral("\\dst");
    if (fullMedium) {
        const QString drive = qEnvironmentVariable("TRIVALON_SMALL_DRIVE");
        if (drive.isEmpty())
            QSKIP("no small drive given (TRIVALON_SMALL_DRIVE)");
        dst = QDir::toNativeSeparators(drive + QStringLiteral("\\tst_copyengine_win"));
    }
    // A Cyrillic name, which the error names in UTF-8.
    const QString level = QStringLiteral("\\\u0443\u0440\u043e\u0432\u0435\u043d\u044c.dat");
    const auto removeDestination = qScopeGuard([&] {
        if (fullMedium) {
            const std::wstring file = longForm(dst + level);
            ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(file.c_str());
            ::RemoveDirectoryW(longForm(dst).c_str());
        }
    });
    ULARGE_INTEGER free{};
    if (fullMedium)
        QVERIFY(makeFolders(dst) && ::GetDiskFreeSpaceExW(longForm(dst).c_str(), &free, nullptr, nullptr));
    const QByteArray old(64 * 1024, 'o');
    // On the full medium, the new file is larger than all the space left beside the old.
    const QByteArray newLevel(fullMedium ? qsizetype(free.QuadPart) + (1 << 20) : 100, 'n');
    const QString src = root + QStringLiteral("\\src");
    QVERIFY(writeFile(src + level, newLevel));
    QVERIFY(writeFile(dst + level, old, FILE_ATTRIBUTE_READONLY));

    HANDLE held = INVALID_HANDLE_VALUE;
    if (!fullMedium) {
        held = ::CreateFileW(longForm(dst + level).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(held != INVALID_HANDLE_VALUE);
    }
    std::optional<CopyError> error;
    try {
        CopyEngine().copyTree(enginePath(src), enginePath(dst));
    } catch (const CopyError &e) {
        error = e;
    }
    if (held != INVALID_HANDLE_VALUE)
        ::CloseHandle(held);

    QVERIFY(error);
    QVERIFY2(QString::fromUtf8(error->what()).contains(dst + level), error->what());
    if (fullMedium)
        QCOMPARE(DWORD(error->errorNumber()), DWORD(ERROR_DISK_FULL));
    else // Windows tells a sharing violation; Wine, an access denied
        QVERIFY2(error->errorNumber() == ERROR_SHARING_VIOLATION || error->errorNumber() == ERROR_ACCESS_DENIED, error->what());
    QCOMPARE(readFile(dst + level), old);
    QVERIFY(attributesOf(dst + level) & FILE_ATTRIBUTE_READONLY);
    QVERIFY(!hasTemporaryFiles(dst));
}

// A folder where a file goes cannot be replaced, and the copy stops there. The files of the same
// folder go out on other threads meanwhile: those that made it are whole copies. On one thread,
// nothing after the failure is copied.
void tst_CopyEngineWin::stopsAtFirstError_data()
{
    QTest::addColumn<unsigned>("threads");
    QTest::newRow("one thread") << 1u;
    QTest::newRow("four threads") << 4u;
}

void tst_CopyEngineWin::stopsAtFirstError()
{
    QFETCH(unsigned, threads);
    const QString src = root + QStringLiteral("\\src"), dst = root + QStringLiteral("\\dst");
    const QByteArray content(100 * 1024, 'x');
    for (int i = 0; i < 40; ++i)
        QVERIFY(writeFile(src + QStringLiteral("\\f%1").arg(i, 2, 10, QChar(u'0')), content));
    QVERIFY(writeFile(src + QStringLiteral("\\later\\g"), content));
    QVERIFY(writeFile(dst + QStringLiteral("\\f00\\inside"), "kept"));

    std::optional<CopyError> error;
    try {
        CopyEngine(threads).copyTree(enginePath(src), enginePath(dst));
    } catch (const CopyError &e) {
        error = e;
    }

    QVERIFY(error);
    QVERIFY2(QString::fromUtf8(error->what()).contains(dst + QStringLiteral("\\f00")), error->what());
    QCOMPARE(readFile(dst + QStringLiteral("\\f00\\inside")), QByteArray("kept"));
    for (int i = 1; i < 40; ++i) {
        const QString copied = dst + QStringLiteral("\\f%1").arg(i, 2, 10, QChar(u'0'));
        QVERIFY(attributesOf(copied) == INVALID_FILE_ATTRIBUTES || readFile(copied) == content);
    }
    if (threads == 1)
        QCOMPARE(attributesOf(dst + QStringLiteral("\\later")), INVALID_FILE_ATTRIBUTES);
    QVERIFY(!hasTemporaryFiles(dst));
}

// The destination inside the source, as right after the installer starts: the source is copied
// as it stood, the destination left out of it.
void tst_CopyEngineWin::destinationInsideSourceIsLeftOut()
{
    const QString src = root + QStringLiteral("\\game");
    QVERIFY(writeFile(src + QStringLiteral("\\a.txt"), "a"));
    QVERIFY(writeFile(src + QStringLiteral("\\sub\\b.txt"), "b"));
    const auto before = tree(src, false);
    const QString dst = src + QStringLiteral("\\sub\\c\\Trivalon");

    CopyEngine().copyTree(enginePath(src), enginePath(dst));

    QCOMPARE(tree(dst, false), before);
    QVERIFY_THROWS_EXCEPTION(CopyError, CopyEngine().copyTree(enginePath(src), enginePath(src)));
}

// What the copy finds wrong itself is told in a Win32 code whose system text says the same.
void tst_CopyEngineWin::failsWithWin32Codes_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<DWORD>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("destination is a file") << QStringLiteral("file destination") << DWORD(ERROR_DIRECTORY)
                                           << QStringLiteral("The destination is not a folder:");
    QTest::newRow("folder where a file goes") << QStringLiteral("folder in the way") << DWORD(336) // ERROR_DIRECTORY_NOT_SUPPORTED
                                              << QStringLiteral("A folder stands where the file goes:");
    QTest::newRow("destination is the source") << QStringLiteral("same folder") << DWORD(ERROR_INVALID_PARAMETER)
                                               << QStringLiteral("The destination is the source itself:");
    QTest::newRow("file onto itself") << QStringLiteral("hard link") << DWORD(ERROR_INVALID_PARAMETER)
                                      << QStringLiteral("A file cannot be copied onto itself:");
}

void tst_CopyEngineWin::failsWithWin32Codes()
{
    QFETCH(QString, fixture);
    QFETCH(DWORD, code);
    QFETCH(QString, text);
    const QString src = root + QStringLiteral("\\src");
    QString dst = root + QStringLiteral("\\dst");
    QVERIFY(writeFile(src + QStringLiteral("\\game.exe"), "game"));
    if (fixture == u"file destination") {
        QVERIFY(writeFile(dst, "a file"));
    } else if (fixture == u"folder in the way") {
        QVERIFY(makeFolders(dst + QStringLiteral("\\game.exe")));
    } else if (fixture == u"same folder") {
        dst = src;
    } else {
        QVERIFY(makeFolders(dst));
        QVERIFY(::CreateHardLinkW(longForm(dst + QStringLiteral("\\game.exe")).c_str(),
                                  longForm(src + QStringLiteral("\\game.exe")).c_str(), nullptr));
    }

    const std::optional<CopyError> error = copyFailure(src, dst, 2);

    QVERIFY(error);
    QVERIFY2(QString::fromUtf8(error->what()).startsWith(text), error->what());
    const QString disagreement = codeAndTextDisagree(*error, code);
    QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
    QCOMPARE(readFile(src + QStringLiteral("\\game.exe")), QByteArray("game"));
}

// The installer removes four files from its copy, which a copy from a disc has read-only.
void tst_CopyEngineWin::deletesReadOnlyFile()
{
    const QString file = root + QStringLiteral("\\Trivalon\\file.bin");
    QVERIFY(writeFile(file, "x", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    FileSystemObject fso;
    QVERIFY(fso.fileExists(file));
    fso.deleteFile(file);
    QVERIFY(!fso.fileExists(file));
    QCOMPARE(attributesOf(file), INVALID_FILE_ATTRIBUTES);
    QVERIFY_THROWS_EXCEPTION(forms::FormsError, fso.deleteFile(file));
}

// An entry saved and loaded again: the bytes on the disk are the Windows-1251 lines, the entry
// comes back as it was; over an earlier entry (a hidden one keeps its attribute) and in a folder
// past 260 characters.
void tst_CopyEngineWin::entryRoundTrip_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<DWORD>("oldAttributes");
    QTest::addColumn<QString>("under");
    const Entry cyrillic{QStringLiteral("\u0437\u0435\u043c\u043b\u044f.gif"), QStringLiteral("\u041f\u0442\u0438\u0446\u0430 \u0451\u0436\u0438\u043a"),
                         QStringLiteral("\u041f\u0438\u043d\u0433\u0432\u0438\u043d")};
    QTest::newRow("new entry") << cyrillic << QByteArray() << DWORD(0) << QString();
    QTest::newRow("empty values") << Entry{} << QByteArray() << DWORD(0) << QString();
    QTest::newRow("over a longer entry") << cyrillic << QByteArray(5000, 'x') << DWORD(FILE_ATTRIBUTE_NORMAL) << QString();
    QTest::newRow("over a hidden entry") << cyrillic << QByteArray("a\r\nb\r\nc\r\n") << DWORD(FILE_ATTRIBUTE_HIDDEN) << QString();
    QTest::newRow("past 260 characters") << cyrillic << QByteArray() << DWORD(0) << deepFolders();
}

void tst_CopyEngineWin::entryRoundTrip()
{
    QFETCH(Entry, entry);
    QFETCH(QByteArray, old);
    QFETCH(DWORD, oldAttributes);
    QFETCH(QString, under);
    const QString folder = under.isEmpty() ? root : root + u'\\' + under;
    QVERIFY(makeFolders(folder));
    const QString path = folder + u'\\' + entryFileName(12);
    if (oldAttributes)
        QVERIFY(writeFile(path, old, oldAttributes));
    const DWORD attributesBefore = attributesOf(path) & KeptAttributes;

    writeEntry(path, entry);

    QCOMPARE(readFile(path), encodeEntry(entry));
    QCOMPARE(readEntry(path), entry);
    if (oldAttributes)
        QCOMPARE(attributesOf(path) & KeptAttributes, attributesBefore);
    QCOMPARE(tree(folder, false).keys(), QStringList{entryFileName(12)}); // nothing left beside it
}

// What a save or a load refuses, and what it leaves: a read-only entry and a junction stay as
// they were; a device is not read; a file that is not there is Missing.
void tst_CopyEngineWin::entryRefusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("save");
    QTest::addColumn<EntryFileError::Reason>("reason");
    QTest::newRow("save over a read-only entry") << QStringLiteral("read-only") << true << EntryFileError::Reason::CannotWrite;
    QTest::newRow("save over a junction") << QStringLiteral("junction") << true << EntryFileError::Reason::CannotWrite;
    QTest::newRow("save over a folder") << QStringLiteral("folder") << true << EntryFileError::Reason::CannotWrite;
    QTest::newRow("load the NUL device") << QStringLiteral("NUL") << false << EntryFileError::Reason::CannotRead;
    QTest::newRow("load the CON device") << QStringLiteral("CON") << false << EntryFileError::Reason::CannotRead;
    QTest::newRow("load a missing entry") << QStringLiteral("missing") << false << EntryFileError::Reason::Missing;
    QTest::newRow("load a folder") << QStringLiteral("folder") << false << EntryFileError::Reason::CannotRead;
}

void tst_CopyEngineWin::entryRefusals()
{
    QFETCH(QString, kind);
    QFETCH(bool, save);
    QFETCH(EntryFileError::Reason, reason);
    QString path = root + u'\\' + entryFileName(3);
    const QString outside = root + QStringLiteral("\\outside");
    if (kind == u"read-only") {
        QVERIFY(writeFile(path, "old\r\n\r\n\r\n", FILE_ATTRIBUTE_READONLY));
    } else if (kind == u"junction") {
        QVERIFY(makeFolders(outside));
        if (!makeJunction(path, outside))
            QSKIP("Wine: junctions cannot be made (FSCTL_SET_REPARSE_POINT is not supported)");
    } else if (kind == u"folder") {
        QVERIFY(makeFolders(path));
    } else if (kind == u"NUL" || kind == u"CON") {
        path = kind;
    }
    const auto before = tree(root);

    std::optional<EntryFileError::Reason> error;
    try {
        if (save)
            writeEntry(path, Entry{QStringLiteral("a.gif"), QStringLiteral("b"), QStringLiteral("c")});
        else
            readEntry(path);
    } catch (const EntryFileError &e) {
        error = e.reason();
    }

    QVERIFY(error);
    QCOMPARE(*error, reason);
    QCOMPARE(tree(root), before);
}

// A save on a medium with no room left: refused, the old entry whole, nothing left beside it.
void tst_CopyEngineWin::entrySaveOnFullMedium()
{
    const QString drive = qEnvironmentVariable("TRIVALON_SMALL_DRIVE");
    if (drive.isEmpty())
        QSKIP("no small drive given (TRIVALON_SMALL_DRIVE)");
    const QString folder = QDir::toNativeSeparators(drive + QStringLiteral("\\tst_entry_full"));
    const QString path = folder + QStringLiteral("\\5.enc"), filler = folder + QStringLiteral("\\filler");
    const auto removeAll = qScopeGuard([&] {
        ::DeleteFileW(longForm(filler).c_str());
        ::DeleteFileW(longForm(path).c_str());
        ::RemoveDirectoryW(longForm(folder).c_str());
    });
    const QByteArray old("\r\nold\r\nentry\r\n");
    QVERIFY(writeFile(path, old));
    // The medium is filled to its last byte.
    const HANDLE fill = ::CreateFileW(longForm(filler).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    QVERIFY(fill != INVALID_HANDLE_VALUE);
    const QByteArray block(4096, 'f');
    for (DWORD chunk : {DWORD(4096), DWORD(1)}) {
        DWORD n = 0;
        while (::WriteFile(fill, block.constData(), chunk, &n, nullptr) && n == chunk)
            ;
    }
    ::CloseHandle(fill);

    std::optional<EntryFileError::Reason> error;
    try {
        writeEntry(path, Entry{QStringLiteral("penguin.gif"), QStringLiteral("\u041f\u0442\u0438\u0446\u0430"), QStringLiteral("x")});
    } catch (const EntryFileError &e) {
        error = e.reason();
    }

    QVERIFY(error);
    QCOMPARE(*error, EntryFileError::Reason::CannotWrite);
    QCOMPARE(readFile(path), old);
    QCOMPARE(tree(folder, false).keys(), (QStringList{QStringLiteral("5.enc"), QStringLiteral("filler")}));
}

// A temporary file of a copy that was killed (its process is gone) is taken away by the next copy;
// one of a process that runs, and names that only look alike, stay.
void tst_CopyEngineWin::sweepsWhatAKilledCopyLeft()
{
    const QString src = root + QStringLiteral("\\src"), dst = root + QStringLiteral("\\out\\Trivalon");
    QVERIFY(writeFile(src + QStringLiteral("\\sub\\game.dat"), "new"));
    QVERIFY(writeFile(dst + QStringLiteral("\\sub\\game.dat"), "old"));
    // No process has a number this large on Windows or under Wine.
    const QString killed = QStringLiteral(".trivalon-999999996-0.tmp");
    const QString running = QStringLiteral(".trivalon-%1-0.tmp").arg(::GetCurrentProcessId());
    const QString lookalike = QStringLiteral(".trivalon-notes.tmp");
    for (const QString &name : {killed, running, lookalike})
        QVERIFY(writeFile(dst + QStringLiteral("\\sub\\") + name, QByteArray(4096, 't'), FILE_ATTRIBUTE_READONLY));

    CopyEngine(4).copyTree(enginePath(src), enginePath(dst));

    QCOMPARE(readFile(dst + QStringLiteral("\\sub\\game.dat")), QByteArray("new"));
    QCOMPARE(readFile(dst + QStringLiteral("\\sub\\") + killed), QByteArray("<missing>"));
    QCOMPARE(readFile(dst + QStringLiteral("\\sub\\") + running).size(), 4096);
    QCOMPARE(readFile(dst + QStringLiteral("\\sub\\") + lookalike).size(), 4096);
}

// Two names of the source that differ only in case (a folder from a Linux disk or a case-sensitive
// folder) are one name to the destination: the copy fails instead of letting one file silently
// take the other's place. Windows programs cannot make such names; the test's fixture makes them
// beforehand (TRIVALON_CASE_SOURCE).
void tst_CopyEngineWin::refusesNamesAlikeButCase()
{
    const QString src = qEnvironmentVariable("TRIVALON_CASE_SOURCE");
    if (src.isEmpty())
        QSKIP("no folder with names alike but for case given (TRIVALON_CASE_SOURCE)");
    const auto names = tree(src, false).keys();
    if (names.size() != 2)
        QSKIP("this file system cannot hold two names alike but for case");
    const QString dst = root + QStringLiteral("\\out\\Trivalon");
    const std::optional<CopyError> error = copyFailure(src, dst, 2);
    QVERIFY(error);
    QVERIFY2(QString::fromUtf8(error->what()).contains(QLatin1String("differ only in case")), error->what());
    const QString disagreement = codeAndTextDisagree(*error, ERROR_FILE_EXISTS);
    QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
}

// A file with holes arrives with its holes where the destination can hold them: a 256 MiB file with
// a few bytes at each end keeps using next to nothing.
void tst_CopyEngineWin::keepsHoles()
{
    const QString src = root + QStringLiteral("\\src"), dst = root + QStringLiteral("\\out\\Trivalon");
    QVERIFY(makeFolders(src));
    constexpr LONGLONG Size = LONGLONG(256) << 20;
    {
        const HANDLE h = ::CreateFileW(longForm(src + QStringLiteral("\\world.map")).c_str(), GENERIC_WRITE, 0, nullptr,
                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        const auto closing = qScopeGuard([&] { ::CloseHandle(h); });
        DWORD none = 0;
        FILE_SET_SPARSE_BUFFER on{TRUE};
        ::DeviceIoControl(h, FSCTL_SET_SPARSE, &on, sizeof on, nullptr, 0, &none, nullptr);
        DWORD n = 0;
        QVERIFY(::WriteFile(h, "head", 4, &n, nullptr));
        LARGE_INTEGER at;
        at.QuadPart = Size - 4;
        QVERIFY(::SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
        QVERIFY(::WriteFile(h, "tail", 4, &n, nullptr));
    }
    auto used = [](const QString &path) -> LONGLONG {
        const HANDLE h = ::CreateFileW(longForm(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
        FILE_STANDARD_INFO info{};
        const bool read = h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info);
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
        return read ? info.AllocationSize.QuadPart : -1;
    };
    if (used(src + QStringLiteral("\\world.map")) >= Size / 2)
        QSKIP("this file system has no holes");

    CopyEngine(2).copyTree(enginePath(src), enginePath(dst));

    const QByteArray copy = readFile(dst + QStringLiteral("\\world.map"));
    QCOMPARE(copy.size(), qsizetype(Size));
    QVERIFY(copy.startsWith("head") && copy.endsWith("tail"));
    QVERIFY(std::all_of(copy.begin() + 4, copy.end() - 4, [](char c) { return c == 0; }));
    QVERIFY2(used(dst + QStringLiteral("\\world.map")) < (LONGLONG(1) << 20),
             qPrintable(QString::number(used(dst + QStringLiteral("\\world.map")))));
}

// A tree far deeper than any game's is copied without recursion and with a bounded number of
// folders open: on a thread with a stack of 128 KiB, where a walk one call deeper per level would
// come near its end, and with the process's handles counted meanwhile (a walk that kept every
// folder of the way open would hold two a level).
void tst_CopyEngineWin::copiesDeepTreeOnASmallStack()
{
    const QString src = root + QStringLiteral("\\src"), dst = root + QStringLiteral("\\out\\Trivalon");
    constexpr int Depth = 300;
    QString deepest = src;
    for (int i = 0; i < Depth; ++i)
        deepest += QStringLiteral("\\d");
    QVERIFY(makeFolders(deepest));
    QVERIFY(writeFile(deepest + QStringLiteral("\\bottom.txt"), "bottom"));
    QVERIFY(writeFile(src + QStringLiteral("\\top.txt"), "top"));

    struct Run
    {
        std::filesystem::path from, to;
        QString error;
    } run{enginePath(src), enginePath(dst), {}};
    const DWORD handlesBefore = handleCount();
    const HANDLE thread = ::CreateThread(
        nullptr, 128 * 1024,
        [](void *data) -> DWORD {
            auto *r = static_cast<Run *>(data);
            try {
                CopyEngine(4).copyTree(r->from, r->to);
            } catch (const std::exception &e) {
                r->error = QString::fromUtf8(e.what());
            }
            return 0;
        },
        &run, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    QVERIFY(thread);
    DWORD most = handlesBefore;
    while (::WaitForSingleObject(thread, 1) == WAIT_TIMEOUT) {
        most = std::max(most, handleCount());
    }
    DWORD exitCode = 1;
    ::GetExitCodeThread(thread, &exitCode);
    ::CloseHandle(thread);
    QCOMPARE(exitCode, DWORD(0));
    QCOMPARE(run.error, QString());
    QString copied = dst;
    for (int i = 0; i < Depth; ++i)
        copied += QStringLiteral("\\d");
    QCOMPARE(readFile(copied + QStringLiteral("\\bottom.txt")), QByteArray("bottom"));
    QCOMPARE(readFile(dst + QStringLiteral("\\top.txt")), QByteArray("top"));
    // The copy's threads, a few dozen folders of each tree and the files being copied.
    if (handlesBefore == 0)
        QSKIP("the handles of a process cannot be counted here: the rest was checked");
    QVERIFY2(most - handlesBefore < DWORD(Depth), qPrintable(QStringLiteral("%1 handles more at most").arg(most - handlesBefore)));
}

// A game whose distribution is a drive's root (a disc, a stick): the drive's own housekeeping
// folders at the root are not part of the game, the same names deeper are; the copy is an
// ordinary folder even where the root is Hidden and System. The drive is the test session's
// (TRIVALON_ROOT_DRIVE).
void tst_CopyEngineWin::installsFromAVolumeRoot()
{
    const QString drive = qEnvironmentVariable("TRIVALON_ROOT_DRIVE");
    if (drive.isEmpty())
        QSKIP("no drive of the test's own given (TRIVALON_ROOT_DRIVE)");
    const QString src = QDir::toNativeSeparators(drive + u'\\');
    const QStringList housekeeping{QStringLiteral("System Volume Information"), QStringLiteral("$RECYCLE.BIN"),
                                   QStringLiteral("RECYCLER"), QStringLiteral("lost+found"), QStringLiteral(".Trash-1000"),
                                   QStringLiteral(".Trashes"), QStringLiteral(".Spotlight-V100"), QStringLiteral(".fseventsd")};
    const auto removeAll = qScopeGuard([&] {
        const auto all = tree(src, false);
        for (auto it = all.keyBegin(); it != all.keyEnd(); ++it)
            ::SetFileAttributesW(longForm(src + *it).c_str(), FILE_ATTRIBUTE_NORMAL);
        std::error_code ignored;
        for (const QString &name : all.keys())
            if (!name.contains(u'\\'))
                std::filesystem::remove_all(longForm(src + name), ignored);
        ::SetFileAttributesW(longForm(src).c_str(), FILE_ATTRIBUTE_NORMAL);
    });
    QVERIFY(writeFile(src + QStringLiteral("game.exe"), "game"));
    for (const QString &name : housekeeping) {
        QVERIFY(writeFile(src + name + QStringLiteral("\\kept.bin"), "volume's own"));
        QVERIFY(writeFile(src + QStringLiteral("maps\\") + name + QStringLiteral("\\level.map"), "game's own"));
    }
    const bool hidden = ::SetFileAttributesW(longForm(src).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)
                        && (attributesOf(src) & FILE_ATTRIBUTE_HIDDEN);
    const QString dst = root + QStringLiteral("\\out\\Trivalon");

    CopyEngine(4).copyTree(enginePath(src), enginePath(dst));

    QCOMPARE(readFile(dst + QStringLiteral("\\game.exe")), QByteArray("game"));
    for (const QString &name : housekeeping) {
        QVERIFY2(attributesOf(dst + u'\\' + name) == INVALID_FILE_ATTRIBUTES, qPrintable(name));
        QCOMPARE(readFile(dst + QStringLiteral("\\maps\\") + name + QStringLiteral("\\level.map")), QByteArray("game's own"));
    }
    if (!hidden)
        QSKIP("the drive's root cannot be made Hidden here: the rest was checked");
    QCOMPARE(attributesOf(dst) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), DWORD(0));
}

QTEST_GUILESS_MAIN(tst_CopyEngineWin)
#include "tst_copyengine_win.moc"
