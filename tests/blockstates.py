#!/usr/bin/env python3
"""What Install and Kovilan leave on a real disk wherever a power cut stops them, block by block.

Where crashstates.py infers what reaches the disk from a model, this records it. A FUSE file system
of its own (tests/blockrecorder, single-threaded, no write-back cache) holds an image file; a loop
device is attached to it with --direct-io=on, so every block write and every cache flush of the
file system above arrives there in order, as a write or an fsync of that file, and is logged. The
program's moment of success (the final line drawn, the save returned) is logged in the same
sequence: the harness writes a marker as soon as the program reports it, so a marker can only come
late, and a late marker only leaves states out of the checks after success, never adds one.

Then the device images a power cut could leave are rebuilt: the starting image, every write up to a
flush, and a subset of the writes after it (none, all, a prefix, each single one dropped, random
ones), bounded per scenario. Each image is checked by the file system's own fsck on a copy (what it
repaired is counted), mounted and read:

  Install, fresh          nothing outside the copy changes; after the final line every file is
                          whole and the four removed files are absent.
  Install over a copy     every file of the copy is its old content or its new one (a file new to
                          the copy absent, or before the final line not yet whole), never missing;
                          nothing outside the copy changes; after the final line all new.
  Kovilan                 an entry saved over an entry and a new entry: each old (or absent) or new
                          at every state, never missing, empty or mixed; new once its save returned;
                          nothing else in the folder changes.

File systems: ext4 with and without a journal, xfs and btrfs in the kernel; exFAT, NTFS and FAT
through their FUSE drivers (exfat-fuse, ntfs-3g, fusefat), each on the loop device. Every mount is
made in a mount namespace of its own, every loop device is detached, also on failure.

Exit status: 0 when no promise breaks after success and no state breaks during a run without a
named reason, 1 otherwise, 77 (skipped, with the reason) where it cannot run: not root, no
/dev/fuse, no loop devices, no recorder.
"""

import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crashstates import FINAL_LINE, FOUR_FILES, TEMPORARY, game, write_tree  # noqa: E402

SKIP = 77
NAMESPACE_ENV = "TRIVALON_BLOCKSTATES_NAMESPACE"
STARTED = time.monotonic()


def progress(what):
    print("[%6.1f s] %s" % (time.monotonic() - STARTED, what), file=sys.stderr, flush=True)


def run(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def wait_for(condition, what, timeout=60.0):
    """Polls until condition() holds (a bound against hangs, not a timing)."""
    deadline = time.monotonic() + timeout
    delay = 0.002
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("gave up waiting for " + what)
        time.sleep(delay)
        delay = min(delay * 2, 0.1)


# --- the file systems --------------------------------------------------------------------------

class FileSystem:
    """How to make, mount and check one file system. driver is None for the kernel's own."""

    def __init__(self, name, label, size_mib, mkfs, kind=None, driver=None, fsck=None):
        self.name, self.label, self.size, self.mkfs = name, label, size_mib << 20, mkfs
        self.kind, self.driver, self.fsck = kind, driver, fsck


FILESYSTEMS = [
    FileSystem("ext4", "ext4 (journal, data=ordered)", 64, ["mkfs.ext4", "-q", "-F"], kind="ext4",
               fsck=[["e2fsck", "-fy"]]),
    FileSystem("ext4-nojournal", "ext4 without a journal", 64, ["mkfs.ext4", "-q", "-F", "-O", "^has_journal"],
               kind="ext4", fsck=[["e2fsck", "-fy"]]),
    FileSystem("xfs", "xfs", 300, ["mkfs.xfs", "-q", "-f"], kind="xfs", fsck=[["xfs_repair"]]),
    FileSystem("btrfs", "btrfs", 128, ["mkfs.btrfs", "-q", "-f"], kind="btrfs", fsck=[["btrfs", "check"]]),
    FileSystem("exfat", "exFAT (exfat-fuse)", 64, ["mkfs.exfat"], driver="exfat-fuse",
               fsck=[["fsck.exfat", "-y"]]),
    FileSystem("ntfs", "NTFS (ntfs-3g)", 64, ["mkfs.ntfs", "-Q", "-F"], driver="ntfs-3g", fsck=[["ntfsfix"]]),
    FileSystem("fat", "FAT32 (fusefat)", 64, ["mkfs.vfat", "-F", "32", "-S", "512", "-s", "1"], driver="fusefat",
               fsck=[["fsck.vfat", "-a"]]),
]


class Mounted:
    """A file system mounted on a device or an image file; unmount() waits until its driver let go."""

    def __init__(self, fs, source, at, readonly=False):
        self.fs, self.source, self.at, self.process, self.loop = fs, source, at, None, None
        os.makedirs(at, exist_ok=True)
        if fs.driver is None:
            options = ["ro"] if readonly else []
            if fs.kind == "xfs":
                options.append("nouuid")
            if not source.startswith("/dev/"):
                self.loop = attach(source)
                source = self.loop
            try:
                run(["mount", "-t", fs.kind] + (["-o", ",".join(options)] if options else []) + [source, at])
            except BaseException:
                if self.loop:
                    detach(self.loop)
                raise
            return
        ro = ["-o", "ro"] if readonly else []
        if fs.driver == "exfat-fuse":
            # exfat-fuse mounts block devices only.
            if not source.startswith("/dev/"):
                self.loop = attach(source)
                self.source = self.loop
            try:
                run(["mount.exfat-fuse"] + ro + [self.source, at])
            except BaseException:
                self.unmount()
                raise
        elif fs.driver == "ntfs-3g":
            self.start(["ntfs-3g", "-o", "no_detach" + (",ro" if readonly else "")])
        else:
            self.start(["fusefat", "-f", "-o", "ro" if readonly else "rw+"])
        wait_for(lambda: os.path.ismount(at) or (self.process and self.process.poll() is not None),
                 "the %s mount" % fs.driver, 30)
        if not os.path.ismount(at):
            raise RuntimeError("%s did not mount %s" % (fs.driver, os.path.basename(self.source)))

    def start(self, cmd):
        self.process = subprocess.Popen(cmd + [self.source, self.at], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def unmount(self):
        if os.path.ismount(self.at):
            for attempt in range(100):
                if subprocess.run(["umount", self.at], stderr=subprocess.DEVNULL).returncode == 0:
                    break
                time.sleep(0.05)
        if self.process is not None:
            self.process.wait(timeout=120)
        if self.loop:
            detach(self.loop)
            self.loop = None


LOOPS = set()


def attach(image, direct_io=False):
    cmd = ["losetup", "-f", "--show"] + (["--direct-io=on"] if direct_io else []) + [image]
    dev = run(cmd).stdout.decode().strip()
    LOOPS.add(dev)
    return dev


def detach(dev):
    """Detaches dev and waits until the kernel has let it go (a detach while a driver still holds it
    only marks it for clearing)."""
    name = os.path.basename(dev)
    subprocess.run(["losetup", "-d", dev], stderr=subprocess.DEVNULL)
    wait_for(lambda: not os.path.exists("/sys/block/%s/loop/backing_file" % name), "the detach of " + dev, 120)
    LOOPS.discard(dev)


def make_image(fs, path):
    with open(path, "wb") as f:
        f.truncate(fs.size)
    run(fs.mkfs + [path])


def copy_image(source, target):
    run(["cp", "--sparse=always", "--reflink=never", source, target])


# --- the recording -----------------------------------------------------------------------------

class Recording:
    """The recorder's FUSE mount, a loop device on its image and the file system on that device."""

    def __init__(self, recorder, fs, image, log, work):
        self.fs, self.work = fs, work
        self.fuse = os.path.join(work, "recorder")
        os.makedirs(self.fuse, exist_ok=True)
        self.errors = open(os.path.join(work, "recorder.err"), "wb")
        self.recorder = subprocess.Popen([recorder, image, log, self.fuse], stdout=self.errors, stderr=self.errors)
        self.loop = self.mounted = None
        try:
            wait_for(lambda: os.path.exists(os.path.join(self.fuse, "image")) or self.recorder.poll() is not None,
                     "the recorder", 30)
            if self.recorder.poll() is not None:
                raise RuntimeError("the recorder stopped: " + open(os.path.join(work, "recorder.err")).read())
            self.loop = attach(os.path.join(self.fuse, "image"), direct_io=True)
            self.mounted = Mounted(fs, self.loop, os.path.join(work, "mnt"))
        except BaseException:
            self.close()
            raise

    @property
    def root(self):
        return self.mounted.at

    def mark(self, label):
        with open(os.path.join(self.fuse, "mark"), "wb", buffering=0) as f:
            f.write(label.encode())

    def close(self):
        try:
            if self.mounted:
                self.mounted.unmount()
                self.mounted = None
        finally:
            if self.loop:
                detach(self.loop)
                self.loop = None
            if os.path.ismount(self.fuse):
                wait_for(lambda: subprocess.run(["umount", self.fuse], stderr=subprocess.DEVNULL).returncode == 0
                         or not os.path.ismount(self.fuse), "the recorder's unmount", 60)
            self.recorder.wait(timeout=60)
            self.errors.close()


def read_log(path):
    """[("W", offset, bytes) | ("F",) | ("M", label)] in the order they reached the recorder."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"BLKREC1\n"):
        raise RuntimeError("not a block log: " + path)
    events, i = [], 8
    while i < len(data):
        t = data[i:i + 1]
        i += 1
        if t == b"W":
            offset, length = struct.unpack_from("<QI", data, i)
            i += 12
            events.append(("W", offset, data[i:i + length]))
            i += length
        elif t == b"F":
            events.append(("F",))
        elif t == b"M":
            (length,) = struct.unpack_from("<I", data, i)
            i += 4
            events.append(("M", data[i:i + length].decode()))
            i += length
        else:
            raise RuntimeError("a broken block log: " + path)
    return events


# --- the states --------------------------------------------------------------------------------

class Log:
    def __init__(self, events):
        self.writes = [(e[1], e[2]) for e in events if e[0] == "W"]
        # Epoch starts: the number of writes before each flush (the start of the log is one).
        self.flushes = [0]
        self.markers = {}   # label -> (writes before it, the last flush before it)
        n = 0
        for e in events:
            if e[0] == "W":
                n += 1
            elif e[0] == "F":
                if self.flushes[-1] != n:
                    self.flushes.append(n)
            else:
                self.markers[e[1]] = (n, self.flushes[-1])
        self.flush_count = sum(1 for e in events if e[0] == "F")
        last = max((i for i, e in enumerate(events) if e[0] == "M"), default=len(events))
        self.before_marker = (sum(1 for e in events[:last] if e[0] == "W"),
                              sum(1 for e in events[:last] if e[0] == "F"))


def states(log, budget, rng):
    """(writes kept, sorted tuple of indices) of the images a power cut could leave: at each flush,
    every write before it and a subset of those up to the next flush. Every epoch gets its none and
    all; the rest of the budget goes to prefixes first, then to each single write dropped and random
    subsets."""
    bounds = log.flushes + [len(log.writes)]
    epochs = [(bounds[e], bounds[e + 1]) for e in range(len(log.flushes))]
    seen, out = set(), []

    def add(base, kept):
        kept = list(kept)
        # All of an epoch is the next epoch's none: one image, counted once.
        while kept and kept[0] == base:
            base, kept = base + 1, kept[1:]
        key = (base, tuple(kept))
        if key not in seen:
            seen.add(key)
            out.append((base, tuple(kept)))
    for base, end in epochs:
        add(base, [])
        add(base, range(base, end))
    # Then the crashes in between: each epoch's prefixes (the writes as they arrived, cut after the
    # first, before the last, in the middle, then the rest), taken a round over the epochs at a
    # time, so that a small budget still reaches every epoch.
    prefixes = []
    for base, end in epochs:
        n = end - base
        order = [1, n - 1, n // 2] + list(range(2, n - 1))
        prefixes.append([list(range(base, base + p)) for p in dict.fromkeys(p for p in order if 0 < p < n)])
    for round_ in range(max((len(x) for x in prefixes), default=0)):
        for base_list, (base, _) in zip(prefixes, epochs):
            if round_ < len(base_list) and len(out) < budget:
                add(base, base_list[round_])
    # Then each single write dropped and random subsets, mixed.
    extra = []
    for base, end in epochs:
        writes = list(range(base, end))
        if len(writes) < 2:
            continue
        for i in writes:
            extra.append((base, [w for w in writes if w != i]))
        for _ in range(4):
            extra.append((base, [w for w in writes if rng.random() < 0.5]))
    rng.shuffle(extra)
    for base, kept in extra:
        if len(out) >= budget:
            break
        add(base, kept)
    return out


def build_state(start, log, base, kept, target):
    copy_image(start, target)
    with open(target, "r+b") as f:
        for i in list(range(base)) + list(kept):
            offset, data = log.writes[i]
            f.seek(offset)
            f.write(data)


def fsck(fs, image, scratch):
    """(what fsck reported it repaired or found, or None) of the image, repaired in place where the
    tool repairs."""
    if fs.kind == "xfs":
        # A dirty log is replayed by a mount first; xfs_repair -L would throw it away.
        try:
            Mounted(fs, image, scratch).unmount()
        except (subprocess.CalledProcessError, RuntimeError) as e:
            return "does not mount for its log: " + first_line(e)
        p = run(["xfs_repair", "-n", image], check=False)
        if p.returncode == 0:
            return None
        r = run(["xfs_repair", image], check=False)
        return "xfs_repair: " + summary(p.stdout + r.stdout)
    p = run(fs.fsck[0] + [image], check=False)
    out = p.stdout.decode(errors="replace")
    if fs.kind == "ext4":
        if p.returncode == 0:
            return None
        said = summary(p.stdout)
        if set(said.split("; ")) <= {"Free blocks count wrong . Fix? yes", "Free inodes count wrong . Fix? yes"}:
            # ext4 keeps the free counts in its group descriptors and sums them at mount; the
            # superblock's copy is only brought up to date now and then.
            return "e2fsck: only the superblock's free block and inode counts (not damage)"
        return "e2fsck %d: %s" % (p.returncode, said)
    if fs.kind == "btrfs":
        return None if p.returncode == 0 else "btrfs check %d: %s" % (p.returncode, summary(p.stdout))
    if fs.driver == "ntfs-3g":
        # ntfsfix always resets the journal; it names what else it fixed.
        fixed = [l for l in out.splitlines() if "FIXED" in l or "corrupt" in l.lower() or "error" in l.lower()]
        return None if p.returncode == 0 and not fixed else "ntfsfix %d: %s" % (p.returncode, "; ".join(fixed)[:160])
    return None if p.returncode == 0 else "%s %d: %s" % (fs.fsck[0][0], p.returncode, summary(p.stdout))


def first_line(e):
    out = getattr(e, "stdout", None) or b""
    return " / ".join(out.decode(errors="replace").strip().splitlines()[-2:] or [str(e)])[:200]


def summary(out):
    """The kinds of problem a checker reported, each once, without names, paths or numbers, so that
    like repairs count together."""
    lines = [l.strip() for l in out.decode(errors="replace").splitlines() if l.strip()]
    # e2fsck asks its question on a line of its own after a long problem.
    asked = [(lines[i - 1] + " " if i and len(l) < 16 else "") + l
             for i, l in enumerate(lines) if l.endswith("? yes") or l.endswith("? y")]
    if not asked:
        asked = [l for l in lines if any(w in l.lower() for w in ("fix", "repair", "clear", "error", "corrupt",
                                                                 "wrong", "orphan", "unattached", "lost",
                                                                 "bad", "invalid", "differ"))]
    kinds = set()
    for l in asked:
        l = re.sub(r"'[^']*'|\([^)]*\)|<[^>]*>|(?<=\s)/\S*|#?\b0x[0-9a-f]+\b|[-+]?\b\d+\b", "", l)
        kinds.add(re.sub(r"\s+", " ", l).strip(" .:;"))
    return "; ".join(sorted(kinds))


def read_tree(root, tops):
    """{relative path: None (a folder) | bytes} of what is under the named top folders."""
    out = {}
    for top in tops:
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        out[top] = None
        for folder, dirs, files in os.walk(base):
            rel = os.path.relpath(folder, root)
            for d in dirs:
                out[os.path.join(rel, d)] = None
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    out[os.path.join(rel, name)] = f.read()
    return out


# --- the scenarios -----------------------------------------------------------------------------

class Scenario:
    def __init__(self, key, name, fs):
        self.key, self.name, self.fs = key, name, fs
        self.during = [0, 0]     # states checked, broken
        self.after = [0, 0]
        self.repaired = {}       # a kind of repair of fsck -> states
        self.repaired_states = 0
        self.notes = {}          # allowed and counted -> states
        self.faults = {}         # broken promise -> states
        self.failed = None
        self.writes = self.flushes = 0
        self.before_marker = (0, 0)


def game_files(version):
    return {k: v for k, v in game(version).items()}


def check_outside(listing, start, inside):
    for p, v in start.items():
        if not inside(p) and listing.get(p, "missing") != v:
            return "%s outside the copy changed" % p
    for p in listing:
        if not inside(p) and p not in start:
            return "%s appeared outside the copy" % p
    return None


def not_yet_whole(v, whole):
    """Whether v is whole on its way: no longer than the file, each of its 512-byte blocks either the
    file's own or not yet written (zeros). Anything else (another file's old blocks) is a fault."""
    if len(v) > len(whole):
        return False
    for i in range(0, len(v), 512):
        chunk = v[i:i + 512]
        if chunk != whole[i:i + len(chunk)] and chunk.count(0) != len(chunk):
            return False
    return True


def install_checker(start, source, over):
    dest = "games/Trivalon"
    earlier = {p[len(dest) + 1:]: v for p, v in start.items() if p.startswith(dest + "/")}

    def inside(p):
        return p == dest or p.startswith(dest + "/")

    def check(listing, after):
        fault = check_outside(listing, start, inside)
        if fault:
            return fault, None
        note = None
        have = {p[len(dest) + 1:]: v for p, v in listing.items() if p.startswith(dest + "/")}
        for rel, v in have.items():
            if rel == ".trivalon-unfinished":
                # The installer's mark of a copy not yet on the disk; its removal after the final
                # line need not reach the disk.
                continue
            if TEMPORARY.search(rel):
                if after:
                    return "a temporary file %s after the final line" % rel, None
                note = "a temporary file of the copy left before the final line (allowed)"
                continue
            if os.path.basename(rel) in FOUR_FILES and rel in source:
                if after:
                    return "%s not removed after the final line" % rel, None
                if v is None or (v != source[rel] and not not_yet_whole(v, source[rel])):
                    return "%s is not what the source holds" % rel, None
                continue
            if v is None or v == earlier.get(rel, 0) or v == source.get(rel):
                continue
            if rel not in earlier and rel in source and not_yet_whole(v, source[rel]) and not after:
                note = "a file new to the copy not yet whole before the final line (allowed)"
                continue
            if rel in earlier:
                return "%s is neither its old content nor its new (%d bytes%s)" % (
                    rel, len(v), ", empty" if not v else ", all zeros" if not v.strip(b"\0") else ""), None
            return "%s is not what the source holds (%d of %d bytes)" % (rel, len(v), len(source.get(rel, b""))), None
        for rel in earlier:
            if rel not in have and not TEMPORARY.search(rel):
                return "%s of the earlier copy is missing" % rel, None
        if after:
            for rel, v in source.items():
                if os.path.basename(rel) in FOUR_FILES:
                    continue
                if have.get(rel) != v:
                    return "%s %s after the final line" % (rel, "missing" if rel not in have else "not whole"), None
        return None, note
    return check


def scenario_install(fs, work, args, rng, over, budget):
    key = "install-over" if over else "install-fresh"
    s = Scenario(key, "Install over an earlier copy" if over else "Install, fresh", fs)
    start_image = os.path.join(work, "start.img")
    make_image(fs, start_image)
    setup = Mounted(fs, start_image, os.path.join(work, "setup"))
    try:
        root = setup.at
        os.makedirs(os.path.join(root, "games"))
        write_tree(os.path.join(root, "guard"), {"slot1.sav": b"the player's save", "notes/n.txt": b"notes"})
        write_tree(os.path.join(root, "games", "Saves"), {"beside.txt": b"beside the copy"})
        if over:
            write_tree(os.path.join(root, "source"), game_files(1))
            out = run([args.install_helper, os.path.join(root, "source"), os.path.join(root, "games")]).stdout
            if b"installed" not in out:
                raise RuntimeError("the earlier copy was not made: %r" % out[-300:])
            write_tree(os.path.join(root, "games", "Trivalon"), {"only-in-the-copy.txt": b"kept by every copy"})
            shutil.rmtree(os.path.join(root, "source"))
        write_tree(os.path.join(root, "source"), game_files(2))
        tops = ("source", "games", "guard")
        start = read_tree(root, tops)
    finally:
        setup.unmount()
    source = game_files(2)

    def act(rec):
        p = subprocess.Popen([args.install_helper, os.path.join(rec.root, "source"), os.path.join(rec.root, "games")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=args.env)
        said = []
        for line in p.stdout:
            text = line.decode(errors="replace").rstrip("\n")
            said.append(text)
            if text == FINAL_LINE:
                rec.mark("installed")
        p.wait()
        if "installed" not in said:
            raise RuntimeError("the installation did not succeed: %r %r" % (said[-3:], p.stderr.read()[-300:]))
    log = record(fs, work, args, start_image, act)
    check = install_checker(start, source, over)
    explore(s, fs, work, start_image, log, tops, rng, budget,
            lambda listing, after: check(listing, "installed" in after))
    return s


def scenario_kovilan(fs, work, args, rng, budget):
    s = Scenario("kovilan", "Kovilan: an entry saved over an entry, and a new entry", fs)
    start_image = os.path.join(work, "start.img")
    make_image(fs, start_image)
    old = "earth.gif\r\nСтарое описание\r\nСтарое\r\n".encode("cp1251")
    setup = Mounted(fs, start_image, os.path.join(work, "setup"))
    try:
        write_tree(os.path.join(setup.at, "kovilan"), {"0.enc": old, "1.enc": b"other.gif\r\nx\r\ny\r\n",
                                                       "earth.gif": b"GIF89a"})
        start = read_tree(setup.at, ("kovilan",))
    finally:
        setup.unmount()
    saved = {}

    def act(rec):
        folder = os.path.join(rec.root, "kovilan")
        for entry, text in (("0.enc", "Пингвин"), ("5.enc", "Медведь")):
            p = subprocess.Popen([args.save_helper, "once", entry, "penguin.gif", text + " живёт на юге", text],
                                 cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=args.env)
            line = p.stdout.readline().decode().strip()
            if line == "saved":
                rec.mark("saved " + entry)
            p.wait()
            if line != "saved" or p.returncode != 0:
                raise RuntimeError("the save of %s did not succeed: %r %r" % (entry, line, p.stderr.read()[-300:]))
            with open(os.path.join(folder, entry), "rb") as f:
                saved[entry] = f.read()
    log = record(fs, work, args, start_image, act)

    def check(listing, after):
        note = None
        for entry in ("0.enc", "5.enc"):
            p = "kovilan/" + entry
            old_entry = start.get(p, "absent")
            v = listing.get(p, "absent")
            if "saved " + entry in after:
                if v != saved[entry]:
                    return "%s is %s after its save returned" % (entry, "missing" if v == "absent" else
                                                                 "the old entry" if v == old_entry else
                                                                 "neither old nor new (%d bytes)" % len(v)), None
            elif v not in (old_entry, saved[entry]):
                return "%s is %s" % (entry, "missing" if v == "absent" else
                                     "neither old nor new (%d bytes%s)" % (len(v), ", empty" if not v else
                                                                          ", all zeros" if not v.strip(b"\0") else "")), None
        for p, v in start.items():
            if p not in ("kovilan/0.enc", "kovilan/5.enc") and listing.get(p, "absent") != v:
                return "%s changed" % p, None
        for p in listing:
            if p not in start and p != "kovilan/5.enc":
                if p.startswith(("kovilan/0.enc.", "kovilan/5.enc.")):
                    note = "a save's temporary file left (allowed)"
                    continue
                return "%s appeared" % p, None
        return None, note
    explore(s, fs, work, start_image, log, ("kovilan",), rng, budget, check)
    return s


def record(fs, work, args, start_image, act):
    image = os.path.join(work, "recorded.img")
    copy_image(start_image, image)
    logpath = os.path.join(work, "block.log")
    rec = Recording(args.recorder, fs, image, logpath, work)
    try:
        act(rec)
    finally:
        rec.close()
    os.unlink(image)
    return Log(read_log(logpath))


def explore(s, fs, work, start_image, log, tops, rng, budget, check):
    s.writes, s.flushes = len(log.writes), log.flush_count
    s.before_marker = log.before_marker
    chosen = states(log, budget, rng)
    progress("%s on %s: %d writes, %d flushes, %d markers; %d states"
             % (s.name, fs.label, len(log.writes), log.flush_count, len(log.markers), len(chosen)))
    state_image = os.path.join(work, "state.img")
    at = os.path.join(work, "check")
    for base, kept in chosen:
        # A promise holds after its marker in every state that keeps every write up to the last flush
        # before the marker.
        after = {label for label, (_, flushed) in log.markers.items() if base >= flushed}
        build_state(start_image, log, base, kept, state_image)
        repaired = fsck(fs, state_image, at)
        if repaired:
            s.repaired_states += 1
            tool, _, kinds = repaired.partition(": ")
            for kind in kinds.split("; "):
                what = "%s: %s" % (tool, kind)
                s.repaired[what] = s.repaired.get(what, 0) + 1
        # A state after one save and before the next counts for both: the first promise holds in
        # it, the second is still being kept.
        whole_run_done = bool(log.markers) and after == set(log.markers)
        if after:
            s.after[0] += 1
        if not whole_run_done:
            s.during[0] += 1
        try:
            m = Mounted(fs, state_image, at, readonly=True)
        except (subprocess.CalledProcessError, RuntimeError) as e:
            fault, note = "does not mount after fsck: " + first_line(e), None
        else:
            try:
                listing = read_tree(at, tops)
                fault, note = check(listing, after)
            except OSError as e:
                fault, note = "%s cannot be read: %s" % (os.path.relpath(e.filename or at, at), e.strerror), None
            finally:
                m.unmount()
        if note:
            s.notes[note] = s.notes.get(note, 0) + 1
        if fault:
            # Broken after success: a promise whose moment has passed (each check says so), or
            # anything broken once every promise is due.
            after_fault = whole_run_done or (after and " after " in fault)
            (s.after if after_fault else s.during)[1] += 1
            key = "%s: %s" % ("after success" if after_fault else "during the run", fault)
            s.faults[key] = s.faults.get(key, 0) + 1
        os.unlink(state_image)


# --- the whole -----------------------------------------------------------------------------------

def can_run():
    if os.geteuid() != 0:
        return "not root: the loop devices and mounts need root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices (/dev/loop-control)"
    for tool in ("losetup", "unshare", "mount"):
        if not shutil.which(tool):
            return tool + " is missing"
    return None


def leftover_loops(work):
    """Loop devices whose backing file lies in work: detached by the parent after the namespace is
    gone, whatever happened inside."""
    out = subprocess.run(["losetup", "-n", "-l", "-O", "NAME,BACK-FILE"], stdout=subprocess.PIPE,
                         text=True).stdout
    return [line.split()[0] for line in out.splitlines() if len(line.split()) > 1 and work in line.split(None, 1)[1]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--install-helper", required=True)
    parser.add_argument("--save-helper", required=True)
    parser.add_argument("--filesystems", default=",".join(f.name for f in FILESYSTEMS))
    parser.add_argument("--scenarios", default="kovilan,install-fresh,install-over")
    parser.add_argument("--states", default="60",
                        help="states per scenario and file system: N, or N,FS=M,... for M on FS")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--work")
    args = parser.parse_args()
    for a in ("recorder", "install_helper", "save_helper"):
        setattr(args, a, os.path.abspath(getattr(args, a)))
    why = can_run()
    if why:
        print("SKIP: " + why)
        return SKIP
    if not os.path.exists(args.recorder):
        print("SKIP: no recorder (%s): libfuse3 was not found at build time" % args.recorder)
        return SKIP
    if os.environ.get(NAMESPACE_ENV) is None:
        # Every mount in a namespace of our own; loop devices are global, so the parent detaches any
        # that the child left, after the child and its mounts are gone.
        work = tempfile.mkdtemp(prefix="blockstates-")
        env = dict(os.environ, **{NAMESPACE_ENV: "1"})
        try:
            return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv +
                                  ["--work", work], env=env).returncode
        finally:
            for dev in leftover_loops(work):
                subprocess.run(["losetup", "-d", dev])
            shutil.rmtree(work, ignore_errors=True)
    work = args.work
    run(["mount", "-t", "tmpfs", "-o", "size=4g", "tmpfs", work])
    args.env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=work, XDG_RUNTIME_DIR=work)
    args.env.pop("DISPLAY", None)
    args.env.pop("WAYLAND_DISPLAY", None)
    rng = random.Random(args.seed)
    wanted = args.filesystems.split(",")
    budgets = {}
    for item in args.states.split(","):
        name, _, n = item.rpartition("=")
        budgets[name] = int(n)
    scenarios = []
    try:
        for fs in (f for f in FILESYSTEMS if f.name in wanted):
            missing = [t for t in [fs.mkfs[0], fs.fsck[0][0], fs.driver or "mount"]
                       if not shutil.which("mount.exfat-fuse" if t == "exfat-fuse" else t)]
            for key in args.scenarios.split(","):
                folder = os.path.join(work, fs.name, key)
                os.makedirs(folder)
                if missing:
                    s = Scenario(key, key, fs)
                    s.failed = "skipped: %s missing" % ", ".join(missing)
                    scenarios.append(s)
                    continue
                budget = budgets.get(fs.name, budgets.get("", 60))
                try:
                    if key == "kovilan":
                        s = scenario_kovilan(fs, folder, args, rng, budget)
                    else:
                        s = scenario_install(fs, folder, args, rng, key == "install-over", budget)
                except (RuntimeError, subprocess.CalledProcessError, OSError) as e:
                    s = Scenario(key, key, fs)
                    s.failed = "could not run: %s" % (first_line(e) if isinstance(e, subprocess.CalledProcessError)
                                                      else e)
                scenarios.append(s)
                shutil.rmtree(folder, ignore_errors=True)
    finally:
        for dev in list(LOOPS):
            detach(dev)
    return report(scenarios)


# Where the driver cannot promise what a sync promises, the property a state broken after success rests on.
AFTER_DEPENDENCES = {
    "fat": "fusefat's fsync and its sync of the volume write nothing: its writes reach the device only when it "
           "is unmounted",
}

# Where a file system cannot promise an order, the property a state broken during the run rests on:
# the drivers of these keep no journal of their folders, so a power cut in the middle of a rename or
# a removal may leave what fsck cannot bring back to either side.
DEPENDENCES = {
    "fat": "FAT through fusefat has no journal: a folder entry and the clusters it names reach the disk in the "
           "driver's own order",
    "exfat": "exFAT through exfat-fuse has no journal: a rename rewrites folder entries in place, in the "
             "driver's own order",
    "ntfs": "ntfs-3g keeps no journal of its own (it resets NTFS's log): a rename rewrites the folder's index in "
            "place and a file record may reach the disk in part; ntfsfix repairs little, so a name may be gone from "
            "the index or a record unreadable (EIO)",
}


def report(scenarios):
    failed = False
    print("%-60s %-30s %7s %6s %6s %7s %6s" % ("scenario", "file system", "writes", "flush", "during", "broken",
                                               "after"))
    for s in scenarios:
        if s.failed:
            print("%-60s %-30s %s" % (s.name, s.fs.label, s.failed))
            if not s.failed.startswith("skipped"):
                failed = True
            continue
        print("%-60s %-30s %7d %6d %6d %7d %6d broken %d" % (s.name, s.fs.label, s.writes, s.flushes, s.during[0],
                                                               s.during[1], s.after[0], s.after[1]))
        print("    before the last success marker: %d writes, %d flushes" % s.before_marker)
        for fault, n in sorted(s.faults.items()):
            print("    %d states: %s" % (n, fault))
        if s.during[1] and s.fs.name in DEPENDENCES:
            print("    during the run, rests on: " + DEPENDENCES[s.fs.name])
        if s.after[1] and s.fs.name in AFTER_DEPENDENCES:
            print("    after success, rests on: " + AFTER_DEPENDENCES[s.fs.name])
        if s.repaired_states:
            print("    fsck repaired %d states:" % s.repaired_states)
        for what, n in sorted(s.repaired.items()):
            print("      %d states: %s" % (n, what if len(what) < 200 else what[:197] + "..."))
        for what, n in sorted(s.notes.items()):
            print("    allowed, %d states: %s" % (n, what))
        if (s.after[1] and s.fs.name not in AFTER_DEPENDENCES) or (s.during[1] and s.fs.name not in DEPENDENCES):
            failed = True
    print("every promise holds" if not failed else "A PROMISE BREAKS")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
