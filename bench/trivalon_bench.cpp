// The speed measurements behind scripts/bench. Each measure runs our code and its peer turn and
// turn about (ours, peer, ours, peer...) on the same input, and prints one row per measure: our
// median, the peer's median, their ratio and the target. scripts/bench makes the input trees and
// calls the sub-commands below; run without arguments for the list.

#include <copyengine.h>
#include <filelist.h>
#include <filesystemobject.h>
#include <folderlist.h>
#include <form1.h>
#include <form1design.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef BENCH_HAVE_XDAMAGE
#include <xcb/damage.h>
#include <xcb/xcb.h>
#endif

namespace fs = std::filesystem;

namespace {

double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "trivalon_bench: %s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One row of the table: measure | ours | peer | ours/peer | target | met.
// maxRatio <= 0 means the row has no target of its own.
void row(const std::string &measure, double ours, double peer, const char *unit, double maxRatio)
{
    const double ratio = peer > 0 ? ours / peer : 0;
    char target[32] = "-";
    const char *met = "-";
    if (maxRatio > 0) {
        std::snprintf(target, sizeof target, "<= %.2f", maxRatio);
        met = ratio <= maxRatio ? "yes" : "NO";
    }
    std::printf("%-46s %10.1f %s %10.1f %s %7.2f %9s %4s\n", measure.c_str(), ours, unit, peer, unit, ratio,
                target, met);
    std::fflush(stdout);
}

// --- children ------------------------------------------------------------------------------

struct Child
{
    pid_t pid = -1;
    int out = -1; // the child's stdout, when captured
};

// Starts argv in folder (empty: here), with extra environment entries "NAME=value".
Child spawn(const std::vector<std::string> &argv, const std::string &folder = {},
            const std::vector<std::string> &env = {}, bool captureOut = false, bool quiet = true)
{
    int pipeFds[2] = {-1, -1};
    if (captureOut && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        die("pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        if (!folder.empty() && ::chdir(folder.c_str()) != 0)
            _exit(127);
        if (captureOut)
            ::dup2(pipeFds[1], 1);
        else if (quiet) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
        }
        if (quiet) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
        }
        for (const std::string &e : env)
            ::putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    Child c;
    c.pid = pid;
    if (captureOut) {
        ::close(pipeFds[1]);
        c.out = pipeFds[0];
    }
    return c;
}

// Waits for the child; returns its peak resident memory in KiB.
long waitChild(const Child &c, bool mustSucceed = true)
{
    int status = 0;
    rusage usage{};
    while (::wait4(c.pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            die("wait4");
    if (mustSucceed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        die("a child command failed");
    if (c.out >= 0)
        ::close(c.out);
    return usage.ru_maxrss;
}

double timeCommand(const std::vector<std::string> &argv)
{
    const double t0 = nowMs();
    waitChild(spawn(argv));
    return nowMs() - t0;
}

std::string readAll(int fd)
{
    std::string s;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            s.append(buffer, std::size_t(n));
        else if (n == 0 || errno != EINTR)
            return s;
    }
}

std::string self;

// --- trees ---------------------------------------------------------------------------------

struct Random
{
    std::uint64_t s;
    std::uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

void writeFile(const fs::path &path, std::uint64_t size, Random &random)
{
    static std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die("cannot create " + path.string());
    while (size > 0) {
        for (auto &w : block)
            w = random.next();
        const std::size_t n = std::min<std::uint64_t>(size, block.size() * 8);
        if (::write(fd, block.data(), n) != ssize_t(n))
            die("cannot write " + path.string());
        size -= n;
    }
    ::close(fd);
}

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;

// small: 5,120 files of 1 to 64 KiB in folders four deep. many: 51,200 files of 1 to 8 KiB in
// folders five deep. big: ten files of 50 MiB. sparse: a 5 GiB file holding 8 KiB of data, the
// rest holes, beside a small file. mixed: about 200 MiB of small, middling and large files with
// links, three deep. gigabyte: 16 files of 64 MiB. listing: one folder of 10,000 empty files,
// 5,000 of them GIFs in mixed case.
void generate(const std::string &kind, const fs::path &root)
{
    Random random{0x9E3779B97F4A7C15ull};
    fs::create_directories(root);
    if (kind == "small") {
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int c = 0; c < 4; ++c)
                    for (int d = 0; d < 4; ++d) {
                        const fs::path dir = root / ("a" + std::to_string(a)) / ("b" + std::to_string(b))
                                             / ("c" + std::to_string(c)) / ("d" + std::to_string(d));
                        fs::create_directories(dir);
                        for (int f = 0; f < 20; ++f)
                            writeFile(dir / ("file" + std::to_string(f) + ".dat"), KiB + random.below(63 * KiB + 1),
                                      random);
                    }
    } else if (kind == "many") {
        for (int a = 0; a < 1024; ++a) {
            fs::path dir = root;
            for (int level = 4; level >= 0; --level)
                dir /= "l" + std::to_string((a >> (2 * level)) & 3);
            fs::create_directories(dir);
            for (int f = 0; f < 50; ++f)
                writeFile(dir / ("file" + std::to_string(f) + ".dat"), KiB + random.below(7 * KiB + 1), random);
        }
    } else if (kind == "sparse") {
        const int fd = ::open((root / "disc.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string data(4 * KiB, 'd');
        if (fd < 0 || ::ftruncate(fd, off_t(5 * 1024 * MiB)) != 0
            || ::pwrite(fd, data.data(), data.size(), 0) != ssize_t(data.size())
            || ::pwrite(fd, data.data(), data.size(), off_t(3 * 1024 * MiB)) != ssize_t(data.size()))
            die("cannot write a sparse file");
        ::close(fd);
        writeFile(root / "readme.txt", KiB, random);
    } else if (kind == "big") {
        for (int f = 0; f < 10; ++f)
            writeFile(root / ("big" + std::to_string(f) + ".bin"), 50 * MiB, random);
    } else if (kind == "gigabyte") {
        for (int f = 0; f < 16; ++f)
            writeFile(root / ("part" + std::to_string(f) + ".bin"), 64 * MiB, random);
        // What a distribution folder holds, so the run does its whole road.
        for (const char *name : {"file.bin", "data.bin", "konec.bin", "name.txt"})
            writeFile(root / name, 100, random);
    } else if (kind == "mixed") {
        int n = 0;
        for (int a = 0; a < 5; ++a)
            for (int b = 0; b < 5; ++b)
                for (int c = 0; c < 4; ++c) {
                    const fs::path dir = root / ("maps" + std::to_string(a)) / ("zone" + std::to_string(b))
                                         / ("part" + std::to_string(c));
                    fs::create_directories(dir);
                    for (int f = 0; f < 10; ++f, ++n)
                        writeFile(dir / ("tile" + std::to_string(f) + ".map"), 512 + random.below(64 * KiB),
                                  random);
                    fs::create_symlink("tile0.map", dir / "first.map");
                    if (c == 0)
                        writeFile(dir / "music.mid", MiB + random.below(4 * MiB), random);
                }
        writeFile(root / "video.avi", 40 * MiB, random);
    } else if (kind == "listing") {
        static const char *stems[] = {"картинка", "Earth", "sun", "Галактика", "penguin", "map", "Звезда", "item"};
        for (int f = 0; f < 10000; ++f) {
            std::string name = std::string(stems[random.below(8)]) + "_" + std::to_string(random.below(1000000));
            if (f % 2 == 0)
                name += (f % 6 == 0) ? ".GIF" : ".gif";
            else
                name += (f % 4 == 1) ? ".dat" : ".enc";
            const int fd = ::open((root / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) {
                --f; // the same name twice: take another
                continue;
            }
            ::close(fd);
        }
    } else {
        die("unknown tree " + kind);
    }
}

// --- 1. copy -------------------------------------------------------------------------------

void removeTree(const fs::path &p)
{
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec)
        die("cannot remove " + p.string());
}

// The space a tree takes on its medium, in KiB.
double spaceUsed(const fs::path &root)
{
    double bytes = 0;
    struct stat st;
    if (::lstat(root.c_str(), &st) == 0)
        bytes += double(st.st_blocks) * 512;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (::lstat(e.path().c_str(), &st) == 0)
            bytes += double(st.st_blocks) * 512;
    return bytes / 1024;
}

// The fresh copy until it is on the disk: the installer's copy and its sync against cp -r and
// sync -f, into folders under work (kept, or one removed before each run). Returns the copies kept.
std::vector<fs::path> benchDurable(const std::string &label, const fs::path &source, const fs::path &work, int reps,
                                   bool keep, const std::string &how = "syncfs")
{
    std::vector<double> ours, peer;
    auto durable = [&](int t, int r) {
        return keep ? work / ("dst-durable" + std::to_string(t) + "-" + std::to_string(r)) : work / "dst-durable";
    };
    for (int r = 0; r < reps; ++r)
        for (int t = 0; t < 2; ++t) {
            const fs::path dst = durable(t, r);
            removeTree(dst);
            ::sync();
            const double t0 = nowMs();
            if (t == 0) {
                FileSystemObject fso;
                const QString to = QString::fromStdString(dst.string());
                fso.copyFolder(fso.getFolder(QString::fromStdString(source.string())), to);
                fso.putOnDisk(to);
                ours.push_back(nowMs() - t0);
            } else {
                timeCommand({"cp", "-r", source.string() + "/.", dst.string()});
                timeCommand({"sync", "-f", dst.string()});
                peer.push_back(nowMs() - t0);
            }
        }
    row("copy " + label + " on the disk (" + how + ") vs cp -r, sync -f", median(ours), median(peer), "ms",
        how == "syncfs" ? 1.0 : 0);
    std::vector<fs::path> kept;
    if (keep)
        for (int r = 0; r < reps; ++r)
            for (int t = 0; t < 2; ++t)
                kept.push_back(durable(t, r));
    return kept;
}

// Copies the tree with each tool into its own destination under work: first into a fresh
// destination, then over the copy that the tool itself made. The page cache holds the source
// (warmed by reading it once, holes aside); what is written is synced before every timed run.
// Options: "keep-fresh" keeps every fresh copy (see below), "no-rsync" leaves rsync out (it fills
// holes), "space" adds a row of the space the fresh copy takes against the source's, "memory" a row
// of the peak memory of one copy, ours (the engine alone, in a process of its own) against cp -r,
// "durable" a row of the fresh copy until it is on the disk: the installer's copy and its sync of
// the destination's file system against cp -r and sync -f.
void benchCopy(const std::string &label, const fs::path &source, const fs::path &work, int reps, double target,
               const std::vector<std::string> &options)
{
    auto has = [&](const char *option) { return std::find(options.begin(), options.end(), option) != options.end(); };
    std::vector<std::string> tools = {"ours", "cp -r", "rsync -a"};
    if (has("no-rsync"))
        tools.pop_back();
    auto run = [&](std::size_t tool, const fs::path &dst) {
        const double t0 = nowMs();
        if (tool == 0) {
            // The copy alone, as cp -r makes it; what it wrote goes to the disk untimed, as the
            // other tools' writes do before the next timed run.
            CopiedTree copied = CopyEngine().copy(source, dst);
            const double took = nowMs() - t0;
            copied.putOnDisk();
            return took;
        }
        if (tool == 1)
            return timeCommand({"cp", "-r", source.string() + "/.", dst.string()});
        return timeCommand({"rsync", "-a", source.string() + "/", dst.string() + "/"});
    };
    // Warm the source.
    for (const auto &e : fs::recursive_directory_iterator(source))
        if (e.is_regular_file() && !e.is_symlink()) {
            const int fd = ::open(e.path().c_str(), O_RDONLY);
            char buffer[1 << 16];
            for (off_t at = 0;;) {
                const off_t data = ::lseek(fd, at, SEEK_DATA);
                if (data < 0)
                    break;
                const off_t hole = ::lseek(fd, data, SEEK_HOLE);
                for (at = data; at < hole;) {
                    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
                    if (n <= 0)
                        break;
                    at += n;
                }
                at = std::max(at, hole);
            }
            ::close(fd);
        }
    // Where tool t copies on run r (-1: the untimed run). With "keep-fresh", each fresh copy goes
    // into a folder of its own, and the row's copies are left in work/kept, which the caller
    // removes at the end: on an ext4 without a journal, a new file is not given an inode freed in
    // the last minute, and each such inode is checked on the way, so a copy made right after
    // thousands of files were removed measures that check, the same for every tool, more than the
    // copy. A player installs into a folder where nothing was just removed.
    const bool keep = has("keep-fresh");
    auto destination = [&](std::size_t t, int r) {
        const std::string name = "dst" + std::to_string(t);
        return keep ? work / (name + "-" + (r < 0 ? std::string("warm") : std::to_string(r))) : work / name;
    };
    // Every folder the row copies into, removed (or, with "keep-fresh", kept) at its end.
    std::vector<fs::path> made = {work / "dst-memory", work / "dst-memory-peer"};
    for (std::size_t t = 0; t < tools.size(); ++t)
        for (int r = -1; r < reps; ++r)
            made.push_back(destination(t, r));
    // One untimed copy by each tool first: the first copy after a tree was made pays for the state
    // the disk was left in (its allocation maps read cold, inodes just freed), whichever tool runs
    // first.
    for (std::size_t t = 0; t < tools.size(); ++t) {
        const fs::path dst = destination(t, -1);
        removeTree(dst);
        ::sync();
        run(t, dst);
    }
    // Over a copy, the copy is the same tree again: ours leaves the files that are already exact.
    // With "changed", also over a copy each of whose files had its time of last change moved
    // (untimed, before each run), as a new version of the game would have it: every file is then
    // written again by every tool.
    enum class Over { Fresh, Copy, ChangedCopy };
    std::vector<Over> phases = {Over::Fresh, Over::Copy};
    if (has("changed"))
        phases.push_back(Over::ChangedCopy);
    for (const Over phase : phases) {
        const bool fresh = phase == Over::Fresh;
        std::vector<std::vector<double>> times(tools.size());
        for (int r = 0; r < reps; ++r)
            for (std::size_t t = 0; t < tools.size(); ++t) {
                // Over a copy: over the last fresh copy the same tool made.
                const fs::path dst = destination(t, fresh ? r : reps - 1);
                if (fresh)
                    removeTree(dst);
                if (phase == Over::ChangedCopy)
                    for (const auto &e : fs::recursive_directory_iterator(dst))
                        if (e.is_regular_file() && !e.is_symlink()) {
                            struct stat st;
                            ::lstat(e.path().c_str(), &st);
                            const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 1, st.st_mtim.tv_nsec}};
                            ::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
                        }
                ::sync();
                times[t].push_back(run(t, dst));
                if (std::getenv("BENCH_VERBOSE"))
                    std::fprintf(stderr, "  %s %s: %.1f ms\n", tools[t].c_str(),
                                 fresh ? "fresh" : phase == Over::Copy ? "over" : "over changed", times[t].back());
            }
        const std::string what =
            label + (fresh ? ", fresh" : phase == Over::Copy ? ", over a copy" : ", over a changed copy");
        // The targets are for a fresh copy and a copy over the same tree; the changed copy is shown.
        row("copy " + what + " vs cp -r", median(times[0]), median(times[1]), "ms",
            phase == Over::ChangedCopy ? 0 : target);
        if (tools.size() > 2)
            row("copy " + what + " vs rsync -a", median(times[0]), median(times[2]), "ms", 0);
        if (fresh && has("durable"))
            for (const fs::path &copy : benchDurable(label, source, work, reps, keep))
                made.push_back(copy);
        if (fresh && has("space"))
            row("space used, " + label + " vs the source", spaceUsed(destination(0, reps - 1)), spaceUsed(source), "KiB", 1.0);
    }
    if (has("memory")) {
        const fs::path dst = work / "dst-memory", dstPeer = work / "dst-memory-peer";
        removeTree(dst);
        removeTree(dstPeer);
        const Child child = spawn({self, "copy-once", source.string(), dst.string()}, {}, {}, true);
        const std::string said = readAll(child.out);
        const long ours = waitChild(child);
        const long cp = waitChild(spawn({"cp", "-r", source.string() + "/.", dstPeer.string()}));
        row("peak memory, " + label + " vs cp -r", double(ours) / 1024, double(cp) / 1024, "MB", 0);
        const std::size_t before = said.find("before the copy: ");
        if (before != std::string::npos)
            std::printf("  (the bench process that runs our copy holds %.1f MB before it starts)\n",
                        std::atof(said.c_str() + before + 17) / 1024);
    }
    const fs::path kept = work / "kept";
    if (keep)
        fs::create_directories(kept);
    for (const fs::path &dst : made) {
        if (keep && fs::exists(dst))
            fs::rename(dst, kept / (label + " " + dst.filename().string()));
        else
            removeTree(dst);
    }
    ::sync();
}

// --- 2. start-up ---------------------------------------------------------------------------

// A plain window holding the given number of labels: the peer of a program's first window.
class BareWindow : public QWidget
{
public:
    explicit BareWindow(int widgets)
    {
        auto *layout = new QVBoxLayout(this);
        for (int i = 0; i < widgets; ++i)
            layout->addWidget(new QLabel(QStringLiteral("Метка %1").arg(i)));
        setWindowTitle(QStringLiteral("bare"));
        resize(640, 240);
    }
};

// Calls back at the first paint of a widget, or at every paint.
class PaintWatch : public QObject
{
public:
    std::function<void()> onPaint;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && onPaint)
            onPaint();
        return false;
    }
};

// Child: shows a window ("form1" or "bare:N") and prints the clock at its first paint.
int paintChild(int argc, char **argv, const std::string &what)
{
    QApplication app(argc, argv);
    QWidget *window;
    if (what == "form1") {
        auto *form = new Form1;
        window = form;
        PaintWatch *watch = new PaintWatch;
        watch->onPaint = [] {
            std::printf("%.3f\n", nowMs());
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        };
        window->installEventFilter(watch);
        form->showForm();
    } else if (what.rfind("bare:", 0) == 0) {
        window = new BareWindow(std::atoi(what.c_str() + 5));
        PaintWatch *watch = new PaintWatch;
        watch->onPaint = [] {
            std::printf("%.3f\n", nowMs());
            std::fflush(stdout);
            // Under X the bench stops the window itself once it has seen the paint.
            if (QGuiApplication::platformName() != QLatin1String("xcb"))
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        };
        window->installEventFilter(watch);
        window->show();
    } else {
        die("unknown window " + what);
    }
    return app.exec();
}

// Offscreen: time from starting the process to the first paint of its window, and its peak memory.
void benchStartupOffscreen(const std::string &folder, int reps)
{
    const int widgets = int(form1Design().controls.size());
    std::vector<double> times[2], memory[2];
    for (int r = 0; r < reps; ++r)
        for (int t = 0; t < 2; ++t) {
            const std::string what = t == 0 ? "form1" : "bare:" + std::to_string(widgets);
            const double t0 = nowMs();
            const Child c = spawn({self, "paint", what}, folder, {"QT_QPA_PLATFORM=offscreen"}, true, true);
            const std::string out = readAll(c.out);
            const long rss = waitChild(c);
            if (out.empty())
                die("the window " + what + " never painted");
            times[t].push_back(std::atof(out.c_str()) - t0);
            memory[t].push_back(double(rss) / 1024.0);
        }
    const std::string peer = "bare window, " + std::to_string(widgets) + " widgets";
    row("start-up Install (Form1), offscreen vs " + peer, median(times[0]), median(times[1]), "ms", 1.2);
    row("peak memory Install (Form1), offscreen", median(memory[0]), median(memory[1]), "MB", 1.1);
}

#ifdef BENCH_HAVE_XDAMAGE
// Under X: starts the command and waits until a window of it is first drawn on (DAMAGE), then
// stops it. Returns the milliseconds from the start, and the peak memory through rss.
double firstDamage(xcb_connection_t *x, xcb_window_t root, std::uint8_t damageEvent, xcb_atom_t pidAtom,
                   const std::vector<std::string> &argv, const std::string &folder, long &rss)
{
    const double t0 = nowMs();
    const Child c = spawn(argv, folder);
    std::vector<xcb_damage_damage_t> damages;
    double painted = -1;
    const double deadline = t0 + 30000;
    while (painted < 0 && nowMs() < deadline) {
        xcb_generic_event_t *ev = xcb_poll_for_event(x);
        if (!ev) {
            if (xcb_connection_has_error(x))
                die("lost the X connection");
            pollfd p{xcb_get_file_descriptor(x), POLLIN, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        const int type = ev->response_type & 0x7f;
        if (type == XCB_CREATE_NOTIFY) {
            auto *cn = reinterpret_cast<xcb_create_notify_event_t *>(ev);
            if (cn->parent == root && !cn->override_redirect) {
                const xcb_damage_damage_t d = xcb_generate_id(x);
                xcb_damage_create(x, d, cn->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                damages.push_back(d);
                xcb_flush(x);
            }
        } else if (type == damageEvent + XCB_DAMAGE_NOTIFY) {
            auto *dn = reinterpret_cast<xcb_damage_notify_event_t *>(ev);
            const double when = nowMs();
            // Only the program's own window counts, not the frame the window manager draws.
            auto cookie = xcb_get_property(x, 0, dn->drawable, pidAtom, XCB_ATOM_CARDINAL, 0, 1);
            if (xcb_get_property_reply_t *reply = xcb_get_property_reply(x, cookie, nullptr)) {
                if (xcb_get_property_value_length(reply) == 4
                    && *static_cast<std::uint32_t *>(xcb_get_property_value(reply)) == std::uint32_t(c.pid))
                    painted = when - t0;
                std::free(reply);
            }
        }
        std::free(ev);
    }
    ::kill(c.pid, SIGTERM);
    rss = waitChild(c, false);
    // Whatever the stopped program left in the queue belongs to no later run.
    xcb_flush(x);
    while (xcb_generic_event_t *ev = xcb_poll_for_event(x))
        std::free(ev);
    if (painted < 0)
        die("no window of " + argv[0] + " was painted within 30 s");
    return painted;
}

void benchStartupX(const std::string &folder, int reps, const std::string &program, int widgets)
{
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x))
        die("no X display");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(x, &xcb_damage_id);
    if (!ext || !ext->present)
        die("the X server has no DAMAGE extension");
    std::free(xcb_damage_query_version_reply(x, xcb_damage_query_version(x, 1, 1), nullptr));
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, 11, "_NET_WM_PID"), nullptr);
    const xcb_atom_t pidAtom = atom->atom;
    std::free(atom);
    xcb_flush(x);

    const std::string name = fs::path(program).filename().string();
    std::vector<double> times[2], memory[2];
    for (int r = 0; r < reps; ++r)
        for (int t = 0; t < 2; ++t) {
            long rss = 0;
            const std::vector<std::string> argv = t == 0 ? std::vector<std::string>{program}
                                                         : std::vector<std::string>{self, "paint", "bare:" + std::to_string(widgets)};
            times[t].push_back(firstDamage(x, root, ext->first_event, pidAtom, argv, folder, rss));
            memory[t].push_back(double(rss) / 1024.0);
        }
    const std::string peer = "bare window, " + std::to_string(widgets) + " widgets";
    row("start-up " + name + ", Xvfb vs " + peer, median(times[0]), median(times[1]), "ms", 1.2);
    row("peak memory " + name + ", Xvfb", median(memory[0]), median(memory[1]), "MB", 1.1);
    xcb_disconnect(x);
}
#endif

// --- 3. the file list ----------------------------------------------------------------------

void benchFileList(int argc, char **argv, const std::string &folder, int reps)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (::chdir(folder.c_str()) != 0)
        die("cannot enter " + folder);
    const std::vector<std::string> ls = {"sh", "-c", "ls -1 \"$0\" | grep -i '\\.gif$'", folder};
    std::vector<double> shown, refreshed, listed, peer;
    int count = 0;
    for (int r = 0; r < reps; ++r) {
        {
            // Showing the folder: the list reads it, fills itself and is painted.
            bool painted = false;
            PaintWatch watch;
            watch.onPaint = [&] { painted = true; };
            const double t0 = nowMs();
            auto *list = new forms::FileList(QStringLiteral("*.gif"), nullptr);
            list->viewport()->installEventFilter(&watch);
            list->resize(513, 149);
            list->show();
            while (!painted)
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
            shown.push_back(nowMs() - t0);
            count = list->count();

            // "Обновить": the pattern to "*.dat" and back, then the repaint.
            painted = false;
            const double t1 = nowMs();
            list->setPattern(QStringLiteral("*.dat"));
            list->setPattern(QStringLiteral("*.gif"));
            while (!painted)
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
            refreshed.push_back(nowMs() - t1);
            delete list;
        }
        peer.push_back(timeCommand(ls));
        {
            const double t0 = nowMs();
            const QStringList names = forms::matchingFiles(QString::fromStdString(folder), QStringLiteral("*.gif"));
            listed.push_back(nowMs() - t0);
            if (names.size() != count)
                die("the list and matchingFiles disagree");
        }
    }
    if (count != 5000)
        die("the list shows " + std::to_string(count) + " files, not 5000");
    const char *peerName = "ls -1 | grep -i '\\.gif$'";
    row(std::string("file list, 10,000 files: show vs ") + peerName, median(shown), median(peer), "ms", 2.0);
    row("file list, \"Обновить\" (*.dat, *.gif) vs the same", median(refreshed), median(peer), "ms", 2.0);
    row("matchingFiles(*.gif) alone vs the same", median(listed), median(peer), "ms", 0);
}

// --- 4. painting during a long copy --------------------------------------------------------

// CPU time the hypervisor gave to other guests instead of this machine, in ms (the steal column
// of /proc/stat); 0 where it is not counted.
double stolenMs()
{
    std::FILE *f = std::fopen("/proc/stat", "r");
    if (!f)
        return 0;
    unsigned long long v[8] = {};
    const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                              &v[5], &v[6], &v[7]);
    std::fclose(f);
    return n == 8 ? double(v[7]) * 1000.0 / double(::sysconf(_SC_CLK_TCK)) : 0;
}

// Clicks "Установить" in a real Form1 whose working folder is source and whose folder list shows
// parent, while a timer asks for a repaint every 10 ms; the longest time without a paint, for
// each of reps runs into a fresh destination. Prints the median and the worst run, with the CPU
// time the host took from this machine during that run.
void benchPaintGap(int argc, char **argv, const std::string &source, const std::string &parent, int reps)
{
    QApplication app(argc, argv);
    if (::chdir(source.c_str()) != 0)
        die("cannot enter " + source);
    std::vector<double> gaps;
    double worst = -1, worstStolen = 0, worstRun = 0;
    for (int r = 0; r < reps; ++r) {
        removeTree(fs::path(parent) / "Trivalon");
        ::sync();
        Form1 form;
        std::vector<double> paints;
        bool copying = false;
        PaintWatch watch;
        watch.onPaint = [&] {
            if (copying)
                paints.push_back(nowMs());
        };
        form.installEventFilter(&watch);
        form.showForm();
        QTimer poke;
        QObject::connect(&poke, &QTimer::timeout, &form, qOverload<>(&QWidget::update));
        poke.start(10);
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        form.control<forms::FolderList>(QStringLiteral("Dir1"))->setPath(QString::fromStdString(parent));
        auto *install = form.control<QAbstractButton>(QStringLiteral("install"));

        const double stolen0 = stolenMs();
        copying = true;
        const double t0 = nowMs();
        paints.push_back(t0);
        install->click(); // returns when the run has ended
        const double t1 = nowMs();
        paints.push_back(t1);
        copying = false;
        const double stolen = stolenMs() - stolen0;
        if (!form.printedLines().contains(QStringLiteral(" Установка игры завершена.")))
            die("the installation did not finish");
        double gap = 0;
        for (std::size_t i = 1; i < paints.size(); ++i)
            gap = std::max(gap, paints[i] - paints[i - 1]);
        gaps.push_back(gap);
        if (gap > worst) {
            worst = gap;
            worstStolen = stolen;
            worstRun = t1 - t0;
        }
    }
    removeTree(fs::path(parent) / "Trivalon");
    const double typical = median(gaps);
    std::printf("%-46s %10.1f ms median of %d runs; worst %.1f ms in a %.0f ms run (host took %.0f ms "
                "of CPU meanwhile); target <= 100 ms: %s\n",
                ("longest time without a paint, 1 GiB, " + QGuiApplication::platformName().toStdString()).c_str(),
                typical, reps, worst, worstRun, worstStolen, typical <= 100 ? "met" : "NOT met");
}

void usage()
{
    std::fprintf(stderr,
                 "usage: trivalon_bench gen small|big|mixed|gigabyte|listing DIR\n"
                 "       trivalon_bench copy-once SOURCE DESTINATION [THREADS]\n"
                 "       trivalon_bench copy LABEL SOURCE WORKDIR REPS MAXRATIO [no-rsync|space|memory...]\n"
                 "       trivalon_bench durable LABEL SOURCE WORKDIR REPS HOW\n"
                 "       trivalon_bench startup-offscreen FOLDER REPS\n"
                 "       trivalon_bench startup-x FOLDER REPS PROGRAM WIDGETS\n"
                 "       trivalon_bench filelist FOLDER REPS\n"
                 "       trivalon_bench paintgap SOURCE PARENT REPS\n"
                 "       trivalon_bench header\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    self = fs::canonical("/proc/self/exe").string();
    if (argc < 2)
        usage();
    const std::string cmd = argv[1];
    try {
        if (cmd == "header" && argc == 2) {
            std::printf("%-46s %13s %13s %7s %9s %4s\n", "measure", "ours", "peer", "ratio", "target", "met");
        } else if (cmd == "gen" && argc == 4) {
            generate(argv[2], argv[3]);
        } else if (cmd == "copy-once" && (argc == 4 || argc == 5)) {
            // For profiling: one copy by the engine alone, on the given number of threads.
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            std::printf("peak memory before the copy: %ld KiB\n", usage.ru_maxrss);
            const double t0 = nowMs();
            CopiedTree copied = CopyEngine(argc == 5 ? unsigned(std::atoi(argv[4])) : 0).copy(argv[2], argv[3]);
            std::printf("%.1f ms\n", nowMs() - t0);
            copied.putOnDisk();
        } else if (cmd == "durable" && argc == 7) {
            // The copy until it is on the disk alone, into a folder of another medium.
            benchDurable(argv[2], argv[3], argv[4], std::atoi(argv[5]), false, argv[6]);
        } else if (cmd == "copy" && argc >= 7) {
            benchCopy(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atof(argv[6]),
                      std::vector<std::string>(argv + 7, argv + argc));
        } else if (cmd == "paint" && argc == 3) {
            return paintChild(argc, argv, argv[2]);
        } else if (cmd == "startup-offscreen" && argc == 4) {
            benchStartupOffscreen(argv[2], std::atoi(argv[3]));
        } else if (cmd == "startup-x" && argc == 6) {
#ifdef BENCH_HAVE_XDAMAGE
            benchStartupX(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
#else
            die("built without xcb-damage: no start-up measure under X");
#endif
        } else if (cmd == "filelist" && argc == 4) {
            benchFileList(argc, argv, argv[2], std::atoi(argv[3]));
        } else if (cmd == "paintgap" && argc == 5) {
            benchPaintGap(argc, argv, argv[2], argv[3], std::atoi(argv[4]));
        } else {
            usage();
        }
    } catch (const std::exception &e) {
        die(e.what());
    }
    return 0;
}
