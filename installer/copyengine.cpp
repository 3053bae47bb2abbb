// The copy, written once for both platforms: the walk, the queue of files and its threads, the
// stop at the first error, the checks that decide what is copied, and the order of the steps that
// replace a file whole or not at all. The file-system primitives beneath are in copyengine_p.h.

#include "copyengine_p.h"

#include <QChar>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace copyengine {

Name nameOf(const char *ascii)
{
    Name name;
    for (; *ascii; ++ascii)
        name.push_back(Char(static_cast<unsigned char>(*ascii)));
    return name;
}

namespace {

// The next character of a name (UTF-8 on Linux, UTF-16 on Windows); where the name is not valid
// there, its next unit alone, marked as no character above Unicode's last.
constexpr char32_t NotCharacter = 0x80000000;

char32_t nextCharacter(const Name &name, std::size_t &at)
{
    const char32_t first = char32_t(std::make_unsigned_t<Char>(name[at++]));
    if constexpr (sizeof(Char) == 1) {
        const int more = first < 0x80 ? 0 : (first & 0xe0) == 0xc0 ? 1 : (first & 0xf0) == 0xe0 ? 2 : (first & 0xf8) == 0xf0 ? 3 : -1;
        if (more < 0 || at + std::size_t(more) > name.size())
            return first | NotCharacter;
        if (more == 0)
            return first;
        char32_t code = first & (0x3f >> more);
        for (int k = 0; k < more; ++k) {
            const unsigned char next = static_cast<unsigned char>(name[at + std::size_t(k)]);
            if ((next & 0xc0) != 0x80)
                return first | NotCharacter;
            code = (code << 6) | (next & 0x3f);
        }
        at += std::size_t(more);
        return code;
    } else {
        if (first < 0xd800 || first > 0xdfff)
            return first;
        if (first > 0xdbff || at == name.size())
            return first | NotCharacter;
        const char32_t low = char32_t(name[at]);
        if (low < 0xdc00 || low > 0xdfff)
            return first | NotCharacter;
        ++at;
        return 0x10000 + ((first - 0xd800) << 10) + (low - 0xdc00);
    }
}

} // namespace

// Each character goes to upper case through its lower case as well: FAT, exFAT and NTFS map
// names through an up-case table, where ς and σ are both Σ, and going through the lower case
// brings together what such tables may map apart from one another's (the Kelvin sign and K, the
// Angstrom sign and Å); the dotted İ, whose lower case is two characters, goes to I as the
// dotless ı does. A unit that is not part of a valid character is kept as it is.
Name foldedName(const Name &name)
{
    Name folded;
    folded.reserve(name.size() * (sizeof(char32_t) / sizeof(Char)));
    for (std::size_t at = 0; at < name.size();) {
        char32_t code = nextCharacter(name, at);
        if (!(code & NotCharacter))
            code = code == 0x0130 ? U'I' : QChar::toUpper(QChar::toLower(QChar::toUpper(code)));
        folded.append(reinterpret_cast<const Char *>(&code), sizeof code / sizeof(Char));
    }
    return folded;
}

Name join(const Name &base, const Name &name)
{
    if (name.empty())
        return base;
    if (base.empty())
        return name;
    if (base.back() == Separator)
        return base + name;
    return base + Separator + name;
}

PathRef childPath(const PathRef &parent, const Name &name)
{
    return std::make_shared<const PathNode>(PathNode{parent, name});
}

Name pathOf(const PathRef &folder, const Name &name)
{
    std::vector<const PathNode *> chain;
    for (const PathNode *node = folder.get(); node; node = node->parent.get())
        chain.push_back(node);
    Name path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        path = join(path, (*it)->name);
    return join(path, name);
}

void fail(const std::string &what, const Name &path, int error)
{
    const std::string shown = shownPath(path);
    throw CopyError(what + " " + shown + ": " + errorText(error), std::filesystem::path(path), error);
}

void fail(const std::string &what, const Name &path, Condition condition)
{
    fail(what, path, errorOf(condition));
}

// The temporary files of a copy are named after its process: ".trivalon-PID-N.tmp".
namespace {
std::atomic<unsigned long> temporaryCount{0};
}

Name temporaryName()
{
    return nameOf((".trivalon-" + std::to_string(processId()) + '-' + std::to_string(temporaryCount++) + ".tmp").c_str());
}

namespace {

// The process that made a temporary file of that name, or 0 where the name is not one of ours.
unsigned long temporaryOwner(const Name &name)
{
    static const Name prefix = nameOf(".trivalon-"), suffix = nameOf(".tmp");
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
        || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const Name middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::size_t dash = middle.find(Char('-'));
    auto digits = [](const Name &text) {
        return !text.empty() && text.size() <= 9
               && std::all_of(text.begin(), text.end(), [](Char c) { return c >= Char('0') && c <= Char('9'); });
    };
    if (dash == Name::npos || !digits(middle.substr(0, dash)) || !digits(middle.substr(dash + 1)))
        return 0;
    unsigned long pid = 0;
    for (std::size_t i = 0; i < dash; ++i)
        pid = pid * 10 + unsigned(middle[i] - Char('0'));
    return pid;
}

// Removes from a folder of an earlier copy the temporary files and links of copies that were
// killed before they could take them away: only of a process that is gone (a process of that
// number that runs, whoever's, keeps them).
void sweepTemporaries(const Context &context, const Folder &folder)
{
    const unsigned long self = processId();
    for (const Name &name : namesIn(folder)) {
        const unsigned long owner = temporaryOwner(name);
        if (owner != 0 && owner != self && !processRuns(owner))
            removeLeftover(context, folder, name);
    }
}

// What a volume keeps at its root for itself: it is not part of a game whose distribution is the
// volume's root (a disc, a stick, a partition), and the system may not even let it be read. Where
// the volume ignores case, in any case: FAT shows its short names, such as chkdsk's FOUND.000, in
// lower case, and a Windows system drive writes $Recycle.Bin.
bool volumeHousekeeping(const Name &name, bool anyCase)
{
    static const std::vector<Name> names = {nameOf("System Volume Information"), nameOf("$RECYCLE.BIN"),
                                            nameOf("$Recycle.Bin"), nameOf("RECYCLER"), nameOf("RECYCLED"),
                                            nameOf("lost+found"), nameOf(".Trashes"), nameOf(".Spotlight-V100"),
                                            nameOf(".fseventsd")};
    static const Name trash = nameOf(".Trash-"), found = nameOf("FOUND.");
    const auto same = [anyCase](const Name &a, const Name &b) { return a == b || (anyCase && foldedName(a) == foldedName(b)); };
    const auto startsWith = [&](const Name &prefix) {
        return name.size() > prefix.size() && same(name.substr(0, prefix.size()), prefix);
    };
    const auto digits = [&](std::size_t from) {
        return std::all_of(name.begin() + std::ptrdiff_t(from), name.end(), [](Char c) { return c >= Char('0') && c <= Char('9'); });
    };
    return std::any_of(names.begin(), names.end(), [&](const Name &n) { return same(name, n); }) || startsWith(trash)
           || (name.size() == found.size() + 3 && startsWith(found) && digits(found.size()));
}

// The mark of an unfinished copy, in the destination's own folder.
const Name &unfinishedMark()
{
    static const Name mark = nameOf(".trivalon-unfinished");
    return mark;
}

// The names of a listing that are one name to a file system that ignores case.
std::vector<Name> namesAlikeButCase(const Listing &listing)
{
    std::vector<std::pair<Name, const Name *>> keys;
    for (const auto *entries : {&listing.files, &listing.links, &listing.folders})
        for (const Entry &e : *entries)
            keys.emplace_back(foldedName(e.name), &e.name);
    std::sort(keys.begin(), keys.end());
    std::vector<Name> alike;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if ((i > 0 && keys[i].first == keys[i - 1].first) || (i + 1 < keys.size() && keys[i].first == keys[i + 1].first))
            alike.push_back(*keys[i].second);
    return alike;
}

// A file system the copy writes to, with the folder it is watched through, opened before the copy
// wrote anything there.
struct Volume
{
    std::uint64_t id;
    Folder watch;
    VolumeTraits traits;
};

// A folder of the source and its counterpart in the destination, both open: everything inside is
// reached by name from these, never by a path that could run through a link.
struct FolderPair
{
    Folder from, to;
    const Volume *volume = nullptr; // the destination's
    bool made = false;              // the destination folder is new: none of its files is there yet
    bool trusted = true;            // what an earlier copy left there may be read as it stands
};

// A replacement written under its temporary name, waiting for its data to reach the disk before
// it takes the old file's place.
struct Waiting
{
    Name name, temporary;
    Target old;
};

// Whether a file of an earlier copy is already the exact copy of a source file: the same size,
// time of last change and permissions, no other name, and the same bytes. Such a file is left as
// it is, as an installation over an earlier one leaves the files that did not change: nothing is
// written there, so nothing there can be lost. A file with holes is copied again, since reading
// its holes would cost more than copying it.
bool alreadyCopied(const Context &context, SourceFile &in, const FolderPair &folders, const Entry &e,
                   const Target &old, std::vector<char> &buffer, const std::atomic<bool> &stop)
{
    if (!folders.trusted || old.folder || old.link || in.sparse || in.size != e.size)
        return false;
    Handle copy = openEarlierCopy(context, folders.to, e.name, old, e.meta, e.size);
    if (!copy.valid())
        return false;
    constexpr std::size_t Step = std::size_t(1) << 17;
    buffer.resize(2 * Step);
    char *const mine = buffer.data(), *const theirs = mine + Step;
    for (std::uint64_t at = 0; at < e.size;) {
        checkStop(stop);
        const std::size_t n = std::size_t(std::min<std::uint64_t>(Step, e.size - at));
        if (!readAt(in.handle, at, mine, n) || !readAt(copy, at, theirs, n) || std::memcmp(mine, theirs, n) != 0)
            return false;
        at += n;
    }
    return true;
}

// Copies one file of a folder into the same-named file of the destination folder. A new file is
// made with its final metadata. A file that is already there is replaced whole or not at all: the
// new content is written apart, put on the disk and only then renamed over the old file, so a
// full medium, a failed read or a power cut leaves the old file or the new one. Where the file
// system does not order that itself, or keeps no journal of its folders, the new content waits
// under its temporary name for the caller, who puts a batch of them on the disk and renames each
// (see replaceWaiting). A copy that fails takes away what it wrote.
void copyFile(const Context &context, const FolderPair &folders, const Entry &e, const std::atomic<bool> &stop,
              std::vector<char> &buffer, std::vector<Waiting> &waiting)
{
    const Where to{folders.to.path, e.name};
    SourceFile in = openSourceFile(folders.from, e);
    // In a folder of an earlier copy the file is most likely there: looking first spares a create
    // that fails, which would hold the folder against the other threads.
    Target old;
    if (!folders.made)
        old = targetAt(folders.to, e.name);
    Handle out;
    if (!old.exists) {
        out = createFile(context, folders.to, e.name, e.meta);
        if (!out.valid()) {
            // Refused as if the name were taken (Windows answers a folder this user may not write
            // the same way): where nothing stands there, the refusal itself is the failure.
            const int refused = lastError();
            old = targetAt(folders.to, e.name);
            if (!old.exists)
                fail("Cannot create", to(), refused);
        }
    }
    Name temporary;
    const bool replacing = old.exists;
    if (replacing) {
        if (old.folder && !old.link)
            fail("A folder stands where the file goes:", to(), Condition::FolderInTheWay);
        if (old.id == in.id)
            fail("A file cannot be copied onto itself:", to(), Condition::SameFile);
        if (alreadyCopied(context, in, folders, e, old, buffer, stop))
            return;
        out = makeReplacement(context, folders.to, e.meta, temporary);
    }
    const VolumeTraits &traits = folders.volume->traits;
    try {
        moveData(in, out, e, to, stop);
        setMetadata(context, out, e.meta, to);
        if (traits.durability == Durability::FileByFile)
            putOnDisk(out, to);
        if (replacing && (traits.durability == Durability::Volume || traits.keepReplaced)) {
            if (temporary.empty())
                nameReplacement(out, folders.to, temporary, to);
            if (!out.close())
                fail("Cannot write", to());
            waiting.push_back({e.name, temporary, std::move(old)});
            return;
        }
        if (replacing && temporary.empty())
            nameReplacement(out, folders.to, temporary, to);
        if (!out.close())
            fail("Cannot write", to());
        if (replacing)
            replace(folders.to, temporary, e.name, old, to);
    } catch (...) {
        discard(folders.to, replacing ? temporary : e.name, out);
        throw;
    }
}

// Which folders on the way down from the top stay open, whatever the depth: the last "span",
// every span-th of those within span² above, every span²-th beyond, and so on. A folder closed is
// opened again from the nearest one open, a few dozen steps at most.
bool keptOpen(std::size_t level, std::size_t top, std::size_t span)
{
    std::size_t step = 1, band = span;
    while (top - level >= band && band <= (std::size_t(-1) / span)) {
        step *= span;
        band *= span;
    }
    return level % step == 0;
}

// Closes, as the top comes one level deeper, the folders that have just fallen out of keptOpen.
template <typename Levels, typename Close>
void closeFallenBehind(Levels &levels, std::size_t span, Close close)
{
    const std::size_t top = levels.size() - 1;
    for (std::size_t band = span; band <= top; band *= span)
        if (!keptOpen(top - band, top, span))
            close(levels[top - band]);
}

// How much of the copy runs at once, sized to the files the process may still open (a small limit
// of 64, as some desktops and containers set, as well as the usual 1,024): the folders kept open
// on the way down (two a level) take at most half, and of the rest each thread copying takes two
// files and the two folders of its batch, each queued batch two folders more.
struct Sizes
{
    std::size_t span = 32;     // of keptOpen
    unsigned threads = 1;      // copying, the calling one among them
    std::size_t queued = 64;   // batches waiting for a thread
};

Sizes sizesFor(std::size_t room, unsigned threads)
{
    // What is opened for a moment: a folder being listed, the pair being entered, the pairs on
    // the way back to a closed folder, a file of the system's read.
    constexpr std::size_t Passing = 12;
    // Deep enough for any tree met; deeper ones keep a few more open.
    constexpr std::size_t Depth = 4096;
    auto keptLevels = [](std::size_t span) {
        std::size_t kept = 0;
        for (std::size_t level = 0; level <= Depth; ++level)
            kept += keptOpen(level, Depth, span);
        return kept;
    };
    Sizes sizes;
    std::size_t walk = Passing + 2 * keptLevels(sizes.span);
    while (sizes.span > 2 && walk > room / 2)
        walk = Passing + 2 * keptLevels(--sizes.span);
    const std::size_t left = room > walk ? room - walk : 0;
    sizes.threads = unsigned(std::clamp<std::size_t>(left / 6, 1, std::max(1u, threads)));
    sizes.queued = std::min<std::size_t>(64, left > 4 * sizes.threads ? (left - 4 * sizes.threads) / 2 : 0);
    return sizes;
}

} // namespace

// What a copy wrote, held until it is put on the disk.
struct Written
{
    std::shared_ptr<const Context> context;
    std::map<std::uint64_t, Volume> volumes; // every file system the copy wrote to
    const Volume *topVolume = nullptr;
    Folder top;
    Name destination;
    Metadata topMeta;
    bool topOurs = false, madeTop = false, fromVolumeRoot = false;
};

namespace {

// Puts a volume on the disk for many threads at once: one sync stands for every thread whose files
// were written before it started. A thread that asks while one runs waits for the next, which the
// first of the waiting threads starts. Once a sync of a volume has failed, every later ask fails.
class VolumeSync
{
public:
    void sync(const Volume &volume)
    {
        std::unique_lock guard(lock_);
        State &state = volumes_[volume.id];
        const std::uint64_t needed = state.started + 1;
        while (state.finished < needed && !state.error) {
            if (state.running) {
                done_.wait(guard);
                continue;
            }
            state.running = true;
            const std::uint64_t mine = ++state.started;
            guard.unlock();
            std::exception_ptr error;
            try {
                putVolumeOnDisk(volume.watch);
            } catch (...) {
                error = std::current_exception();
            }
            guard.lock();
            state.running = false;
            state.finished = mine;
            if (error && !state.error)
                state.error = error;
            done_.notify_all();
        }
        if (state.error)
            std::rethrow_exception(state.error);
    }

private:
    struct State
    {
        std::uint64_t started = 0, finished = 0;
        bool running = false;
        std::exception_ptr error;
    };
    std::mutex lock_;
    std::condition_variable done_;
    std::map<std::uint64_t, State> volumes_;
};

// One copy of a tree: the listing and folders on the calling thread, the files on a pool.
class TreeCopy
{
public:
    TreeCopy(Name source, Name destination, unsigned threads)
        : source_(std::move(source)), destination_(std::move(destination)), threads_(threads)
    {
    }
    std::unique_ptr<Written> run();

private:
    // A folder reached in the destination, for the last pass that sets its metadata.
    struct FolderRecord
    {
        Name name;
        Metadata meta;
        bool ours;
        const Volume *volume;
        std::vector<std::size_t> children;
        std::vector<Name> alikeButCase; // names of the source that differ only in case
    };
    // Files go out in batches of one folder each, a big file alone.
    struct Batch
    {
        std::shared_ptr<const FolderPair> folders;
        std::shared_ptr<const std::vector<Entry>> files;
        std::size_t begin, end;
    };
    // A folder on the way down from the top: its pair is closed when keptOpen no longer keeps it,
    // and opened again by name when the walk comes back to it.
    struct Level
    {
        std::size_t folder;
        std::shared_ptr<FolderPair> pair;
        FileId fromId, toId;
        PathRef fromPath, toPath;
        std::vector<Entry> subfolders;
        const Volume *volume;
        bool trusted;
        std::size_t next = 0;
    };
    // The same on the last pass, in the destination only.
    struct SettleLevel
    {
        std::size_t folder;
        Folder open;
        FileId id;
        std::size_t next = 0;
    };

    Listing listSource(const Folder &folder, bool top) const;
    void walk(const std::shared_ptr<FolderPair> &root, Listing listing);
    void enter(std::vector<Level> &levels, std::size_t folder, const std::shared_ptr<FolderPair> &pair, Listing listing);
    std::shared_ptr<FolderPair> reopen(std::vector<Level> &levels, std::size_t at) const;
    void queueFiles(const std::shared_ptr<FolderPair> &pair, std::vector<Entry> files);
    void copyBatch(const Batch &batch);
    void replaceWaiting(const FolderPair &folders, std::vector<Waiting> &waiting);
    void work();
    void failed(std::exception_ptr error);
    const Volume *volumeOf(const Folder &to, Folder watch = {});
    void settle(const Folder &root, std::exception_ptr &error) const;
    void settleOne(const Folder &open, const FolderRecord &folder, bool top, bool failed) const;
    const Folder &reopenSettled(std::vector<SettleLevel> &levels, std::size_t at) const;

    const Name source_, destination_;
    const unsigned threads_;
    unsigned workers_ = 0; // the threads started beside the calling one
    const std::shared_ptr<const Context> context_ = makeContext();
    std::vector<FileId> skip_;
    bool sourceIsVolumeRoot_ = false;
    std::deque<FolderRecord> folders_;
    std::unique_ptr<Written> written_ = std::make_unique<Written>();
    VolumeSync volumeSync_;

    static constexpr std::size_t BatchFiles = 32;
    static constexpr std::uint64_t BatchBytes = std::uint64_t(16) << 20;
    // Each queued batch may hold two folders open: the queue is kept short, and the calling thread
    // copies a batch itself rather than queue more.
    Sizes sizes_;
    std::deque<Batch> queue_;
    bool listed_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    std::exception_ptr firstError_;
};

void TreeCopy::failed(std::exception_ptr error)
{
    std::lock_guard guard(lock_);
    if (!firstError_)
        firstError_ = error;
    stop_ = true;
    wake_.notify_all();
}

// The replacements of a batch reach the disk together, and only then take the old files' places.
// Where the file system keeps no journal of its folders, each old file keeps a second name until
// the folder's new entries are on the disk: released at once, its inode could reach the disk
// freed while the folder there still names it, and a check of the disk would then clear that name.
void TreeCopy::replaceWaiting(const FolderPair &folders, std::vector<Waiting> &waiting)
{
    if (waiting.empty())
        return;
    checkStop(stop_);
    const Volume &volume = *folders.volume;
    if (volume.traits.durability != Durability::FileByFile)
        volumeSync_.sync(volume);
    std::vector<Name> kept;
    try {
        while (!waiting.empty()) {
            Waiting &w = waiting.back();
            Name aside;
            if (volume.traits.keepReplaced && keepAside(folders.to, w.name, aside))
                kept.push_back(aside);
            replace(folders.to, w.temporary, w.name, w.old, Where{folders.to.path, w.name});
            waiting.pop_back();
        }
        if (!kept.empty())
            putFolderOnDisk(folders.to);
    } catch (...) {
        // The old files' second names are taken away all the same: in a copy that failed, a
        // folder of old and new files is what is left either way.
        for (const Name &name : kept) {
            try {
                removeKept(folders.to, name);
            } catch (const CopyError &) {
            }
        }
        throw;
    }
    for (const Name &name : kept)
        removeKept(folders.to, name);
}

void TreeCopy::copyBatch(const Batch &batch)
{
    const FolderPair &folders = *batch.folders;
    std::vector<Waiting> waiting;
    std::vector<char> buffer;
    try {
        for (std::size_t i = batch.begin; i < batch.end; ++i)
            copyFile(*context_, folders, (*batch.files)[i], stop_, buffer, waiting);
        replaceWaiting(folders, waiting);
    } catch (const Stopped &) {
    } catch (...) {
        failed(std::current_exception());
    }
    // What a failure or a stop left waiting is taken away: the old files stay.
    for (Waiting &w : waiting) {
        Handle none;
        discard(folders.to, w.temporary, none);
    }
}

void TreeCopy::work()
{
    for (;;) {
        Batch batch;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return stop_ || listed_ || !queue_.empty(); });
            if (stop_ || queue_.empty())
                return;
            batch = std::move(queue_.front());
            queue_.pop_front();
        }
        copyBatch(batch);
    }
}

void TreeCopy::queueFiles(const std::shared_ptr<FolderPair> &pair, std::vector<Entry> files)
{
    if (files.empty())
        return;
    auto shared = std::make_shared<const std::vector<Entry>>(std::move(files));
    std::vector<Batch> batches;
    std::uint64_t batchBytes = 0;
    for (std::size_t i = 0; i < shared->size(); ++i) {
        const std::uint64_t size = (*shared)[i].size;
        if (batches.empty() || batches.back().end - batches.back().begin >= BatchFiles || batchBytes + size > BatchBytes) {
            batches.push_back({pair, shared, i, i});
            batchBytes = 0;
        }
        ++batches.back().end;
        batchBytes += size;
    }
    for (Batch &b : batches) {
        Batch own;
        {
            std::lock_guard guard(lock_);
            if (workers_ > 0 && queue_.size() < sizes_.queued) {
                queue_.push_back(std::move(b));
                wake_.notify_one();
                continue;
            }
            queue_.push_back(std::move(b));
            own = std::move(queue_.front());
            queue_.pop_front();
        }
        copyBatch(own);
        checkStop(stop_);
    }
}

// The file system of a destination folder. One met for the first time is watched through the
// given folder where it lies there, else through this one: a folder that stood before the copy
// (a volume mounted inside the destination), opened before the copy wrote anything there.
const Volume *TreeCopy::volumeOf(const Folder &to, Folder watch)
{
    const std::uint64_t id = idOf(to).volume;
    const auto known = written_->volumes.find(id);
    if (known != written_->volumes.end())
        return &known->second;
    if (!watch.handle.valid() || idOf(watch).volume != id)
        watch = duplicate(to);
    return &written_->volumes.emplace(id, Volume{id, std::move(watch), traitsOf(to)}).first->second;
}

// A source folder's listing, without the folders the copy leaves out: the destination and the
// folders made for it, wherever they lie inside the source, and at the top of a volume's root the
// volume's own housekeeping folders.
Listing TreeCopy::listSource(const Folder &folder, bool top) const
{
    Listing listing = list(folder);
    if (top && sourceIsVolumeRoot_)
        std::erase_if(listing.folders, [&](const Entry &e) {
            return volumeHousekeeping(e.name, false) || (volumeHousekeeping(e.name, true) && ignoresCase(folder, e.name));
        });
    // A source that is itself an unfinished copy keeps its mark to itself.
    if (top)
        std::erase_if(listing.files, [](const Entry &e) { return e.name == unfinishedMark(); });
    return listing;
}

// A folder whose two sides are open and whose source was listed: its links here, its files on the
// pool; its subfolders wait on the way down.
void TreeCopy::enter(std::vector<Level> &levels, std::size_t folder, const std::shared_ptr<FolderPair> &pair, Listing listing)
{
    folders_[folder].alikeButCase = namesAlikeButCase(listing);
    for (const Entry &link : listing.links) {
        checkStop(stop_);
        copyLink(*context_, pair->from, pair->to, link);
    }
    queueFiles(pair, std::move(listing.files));
    levels.push_back({folder, pair, idOf(pair->from), idOf(pair->to), pair->from.path, pair->to.path,
                      std::move(listing.folders), pair->volume, pair->trusted});
    closeFallenBehind(levels, sizes_.span, [](Level &level) { level.pair.reset(); });
}

// Opens the folders of the way down again, from the nearest one still open (the top always is),
// keeping those that keptOpen keeps.
std::shared_ptr<FolderPair> TreeCopy::reopen(std::vector<Level> &levels, std::size_t at) const
{
    std::size_t open = at;
    while (!levels[open].pair)
        --open;
    std::shared_ptr<FolderPair> current = levels[open].pair;
    for (std::size_t k = open + 1; k <= at; ++k) {
        Level &level = levels[k];
        const Name &name = folders_[level.folder].name;
        auto pair = std::make_shared<FolderPair>();
        pair->from = openAgain(current->from, name, level.fromId, level.fromPath);
        pair->to = openAgain(current->to, name, level.toId, level.toPath);
        pair->volume = level.volume;
        pair->trusted = level.trusted;
        if (keptOpen(k, at, sizes_.span))
            level.pair = pair;
        current = std::move(pair);
    }
    return current;
}

// Copies the tree depth first, without recursion: each subfolder is opened by name inside its
// parent without following links.
void TreeCopy::walk(const std::shared_ptr<FolderPair> &root, Listing listing)
{
    std::vector<Level> levels;
    enter(levels, 0, root, std::move(listing));
    while (!levels.empty()) {
        checkStop(stop_);
        const std::size_t at = levels.size() - 1;
        if (levels[at].next == levels[at].subfolders.size()) {
            levels.pop_back();
            continue;
        }
        const Entry sub = levels[at].subfolders[levels[at].next++];
        const std::size_t parent = levels[at].folder;
        const std::shared_ptr<FolderPair> pair = levels[at].pair ? levels[at].pair : reopen(levels, at);

        auto child = std::make_shared<FolderPair>();
        child->from = openChild(pair->from, sub.name);
        if (std::find(skip_.begin(), skip_.end(), idOf(child->from)) != skip_.end())
            continue;
        // Known before the folder is made, so that the last pass settles it whatever happens next.
        folders_.push_back({sub.name, sub.meta, false, nullptr, {}, {}});
        const std::size_t index = folders_.size() - 1;
        folders_[parent].children.push_back(index);
        bool made = false;
        child->to = openDestinationFolder(*context_, pair->to, sub.name, folders_[index].ours, made);
        child->made = made;
        child->trusted = pair->trusted;
        child->volume = folders_[index].volume = volumeOf(child->to);
        if (!made)
            sweepTemporaries(*context_, child->to);
        Listing inside = listSource(child->from, false);
        enter(levels, index, child, std::move(inside));
    }
}

// Sets a folder's own metadata, where it is the copy's to set, and tells whether names of the
// source that differ only in case came to one name here. Where files and folders are put on the
// disk one by one, the folder's entries and metadata go there now, unless the copy has failed.
void TreeCopy::settleOne(const Folder &open, const FolderRecord &folder, bool top, bool failed) const
{
    if (!folder.alikeButCase.empty()) {
        const std::vector<Name> present = namesIn(open);
        for (const Name &name : folder.alikeButCase)
            if (std::find(present.begin(), present.end(), name) == present.end())
                fail("Names that differ only in case are one name here:", pathOf(open.path, name), Condition::NamesAlike);
    }
    if (folder.ours)
        settleFolder(*context_, open, folder.meta, top && sourceIsVolumeRoot_);
    if (!failed && folder.volume && folder.volume->traits.durability == Durability::FileByFile)
        putFolderOnDisk(open);
}

const Folder &TreeCopy::reopenSettled(std::vector<SettleLevel> &levels, std::size_t at) const
{
    std::size_t open = at;
    while (!levels[open].open.handle.valid())
        --open;
    const Folder *current = &levels[open].open;
    Folder passing;
    for (std::size_t k = open + 1; k <= at; ++k) {
        Folder again = openAgain(*current, folders_[levels[k].folder].name, levels[k].id, levels[k].open.path);
        if (keptOpen(k, at, sizes_.span)) {
            levels[k].open = std::move(again);
            current = &levels[k].open;
        } else {
            passing = std::move(again);
            current = &passing;
        }
    }
    if (!levels[at].open.handle.valid())
        levels[at].open = std::move(passing);
    return levels[at].open;
}

// Folder metadata last, deepest first: writing into them would change their times, and a
// read-only folder would refuse its own files. Runs after a failure too, so that the folders the
// copy made do not stay private; the first error is kept.
void TreeCopy::settle(const Folder &root, std::exception_ptr &error) const
{
    std::vector<SettleLevel> levels;
    try {
        levels.push_back({0, duplicate(root), idOf(root)});
    } catch (...) {
        if (!error)
            error = std::current_exception();
        return;
    }
    while (!levels.empty()) {
        const std::size_t at = levels.size() - 1;
        const FolderRecord &folder = folders_[levels[at].folder];
        const bool down = levels[at].next < folder.children.size();
        try {
            if (down) {
                const std::size_t c = folder.children[levels[at].next++];
                const Folder &parent = levels[at].open.handle.valid() ? levels[at].open : reopenSettled(levels, at);
                Folder open = openChild(parent, folders_[c].name);
                const FileId id = idOf(open);
                levels.push_back({c, std::move(open), id});
                closeFallenBehind(levels, sizes_.span, [](SettleLevel &level) { level.open.handle.reset(); });
                continue;
            }
            const Folder &open = levels[at].open.handle.valid() ? levels[at].open : reopenSettled(levels, at);
            settleOne(open, folder, at == 0, bool(error));
        } catch (...) {
            // A folder that cannot be reached is left as it is, and the others are settled still.
            if (!error)
                error = std::current_exception();
            if (down)
                continue;
        }
        levels.pop_back();
    }
}

std::unique_ptr<Written> TreeCopy::run()
{
    auto root = std::make_shared<FolderPair>();
    root->from = openSource(source_);
    const FileId sourceId = idOf(root->from);
    sourceIsVolumeRoot_ = isVolumeRoot(root->from);

    // The destination itself: a folder, or missing, or a link that the folder will replace.
    const Standing dest = standingAtPath(destination_);
    if (dest.exists && !dest.link) {
        if (!dest.folder)
            fail("The destination is not a folder:", destination_, Condition::NotAFolder);
        if (dest.id == sourceId)
            fail("The destination is the source itself:", destination_, Condition::SameFile);
        skip_.push_back(dest.id);
    }
    // Its file system is watched from before the copy makes or writes anything there.
    Folder watch = watchVolumeOf(destination_);

    // As many threads as the system gives (a limit on processes may give none): this one copies
    // files too, and alone where no other starts.
    sizes_ = sizesFor(openFilesAvailable(), threads_);
    std::vector<std::thread> pool;
    pool.reserve(sizes_.threads - 1);
    for (unsigned i = 1; i < sizes_.threads; ++i) {
        try {
            pool.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            break;
        }
    }
    workers_ = unsigned(pool.size());

    // The source is taken as it stands now: its top folder is listed before the destination is
    // made, and the destination, with every folder made for it, is left out wherever it lies
    // inside the source, so nothing is ever copied into itself.
    try {
        checkStop(stop_);
        Listing listing = listSource(root->from, true);
        folders_.push_back({Name(), metadataOf(root->from), false, nullptr, {}, {}});
        bool made = false;
        root->to = openDestination(*context_, destination_, skip_, folders_[0].ours, made);
        const FileId toId = idOf(root->to);
        if (toId == sourceId)
            fail("The destination is the source itself:", destination_, Condition::SameFile);
        skip_.push_back(toId);
        root->made = made;
        root->volume = folders_[0].volume = volumeOf(root->to, std::move(watch));
        // Until the copy is on the disk, the destination is marked as unfinished: a copy that
        // finds the mark (this one failed, was killed, or lost power) reads nothing of the earlier
        // copy as the exact copy of a file, since the system may hold in its cache bytes that the
        // disk refused.
        root->trusted = !markUnfinished(*context_, root->to, unfinishedMark());
        if (!made)
            sweepTemporaries(*context_, root->to);
        written_->madeTop = made;
        walk(root, std::move(listing));
    } catch (const Stopped &) {
    } catch (...) {
        failed(std::current_exception());
    }
    {
        std::lock_guard guard(lock_);
        listed_ = true;
        wake_.notify_all();
    }
    work();
    for (auto &t : pool)
        t.join();

    std::exception_ptr error = firstError_;
    if (!folders_.empty() && root->to.handle.valid())
        settle(root->to, error);
    if (error)
        std::rethrow_exception(error);

    written_->context = context_;
    written_->topVolume = root->volume;
    written_->top = std::move(root->to);
    written_->destination = destination_;
    written_->topMeta = folders_[0].meta;
    written_->topOurs = folders_[0].ours;
    written_->fromVolumeRoot = sourceIsVolumeRoot_;
    return std::move(written_);
}

} // namespace
} // namespace copyengine

namespace copyengine {
namespace {

// The folder that holds the last part of a path: "/" for /Trivalon, a drive's root with its
// separator for C:\Trivalon, "." for a bare name.
Name parentOf(const Name &path)
{
    const std::size_t cut = path.find_last_of(Separator);
    if (cut == Name::npos)
        return nameOf(".");
    Name parent = path.substr(0, cut);
    if (parent.empty() || parent.back() == Char(':'))
        parent += Separator;
    return parent;
}

} // namespace
} // namespace copyengine

CopiedTree::CopiedTree(std::unique_ptr<copyengine::Written> written) : written_(std::move(written)) {}
CopiedTree::CopiedTree(CopiedTree &&) noexcept = default;
CopiedTree &CopiedTree::operator=(CopiedTree &&) noexcept = default;
CopiedTree::~CopiedTree() = default;

void CopiedTree::putOnDisk()
{
    using namespace copyengine;
    // Whatever the outcome, nothing of the destination stays open: a stick can be taken out.
    const std::unique_ptr<Written> written = std::move(written_);
    if (!written)
        return;
    const Volume &top = *written->topVolume;
    if (top.traits.durability == Durability::FileByFile) {
        // The changes made in its folder since the copy (the installer's removals), and where the
        // copy made the folder, its entry in the folder above.
        putFolderOnDisk(written->top);
        if (written->madeTop)
            putFolderOnDisk(openSource(parentOf(written->destination)));
    }
    for (const auto &[id, volume] : written->volumes)
        if (volume.traits.durability != Durability::FileByFile)
            putVolumeOnDisk(volume.watch);
    // The mark goes, and that too reaches the disk, so that the next copy after a power cut trusts
    // this one. Its removal changed the folder's time, which the copy had set from the source's.
    removeMark(written->top, unfinishedMark());
    if (written->topOurs)
        settleFolder(*written->context, written->top, written->topMeta, written->fromVolumeRoot);
    putFolderOnDisk(written->top);
}

CopyEngine::CopyEngine(unsigned threads)
    : threads_(threads ? threads : std::max(16u, std::thread::hardware_concurrency()))
{
}

CopiedTree CopyEngine::copy(const std::filesystem::path &source, const std::filesystem::path &destination) const
{
    return CopiedTree(copyengine::TreeCopy(copyengine::cleanPath(source), copyengine::cleanPath(destination), threads_).run());
}

void CopyEngine::copyTree(const std::filesystem::path &source, const std::filesystem::path &destination) const
{
    copy(source, destination).putOnDisk();
}
