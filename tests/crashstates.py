#!/usr/bin/env python3
"""What Install and Kovilan leave on the disk wherever a power cut stops them.

Each scenario runs the real program (the installer's run through tests/installhelper, the editor's
"Сохранить" through tests/savehelper) under strace, with the data of every write. The record is
turned into operations on files and folders, named by the inode they act on; copy_file_range and
sendfile take their bytes from the source file, which does not change. Prefixes of that record are
then replayed onto the starting tree under two models of what reaches the disk before a crash:

  ext4      ext4 with data=ordered: folder operations (create, mkdir, link, rename, unlink) reach
            the disk in order, through the journal; file data may be lost unless an fsync or
            fdatasync of its file or a syncfs followed it, or a rename put it over an existing file
            (auto_da_alloc writes the data out first).
  weak      anything between two syncs of the same file or folder reaches the disk in any order,
            and a write may reach it in part: each pending operation persists or not, independently
            (a bounded sample per crash point), and pending writes are also cut short.

Every state is checked against what the programs promise, during the run and, from the moment the
program reports success (what it writes on its standard output, in its place in the record: the save
returned, the final line drawn), against what that moment promises: the new entry, the whole copy.
The figures are printed per scenario and model. A broken promise under the ext4 model fails the
test; under the weak model a state is set aside only where the break of every file in it rests on a
property of the file system that the program knows it relies on for that file, named in the output
and counted per file.

Scenarios run on an ext4 image, an ext4 image without a journal and a tmpfs, each mounted in a
mount namespace of the test's own (as root; otherwise in the temporary folder's own file system).
The copy engine puts a new file on the disk before it replaces another on every file system of the
kernel's own: the replacements of a batch wait under their temporary names for one syncfs, then are
renamed. It used to leave that to an ext4 with its journal (auto_da_alloc), which the block-level
check (blockstates.py) found committing a rename before the renamed file's data.
A file of the earlier copy that is already the exact copy is left untouched.

Exit status: 0 when every promise holds, 1 when one breaks, 77 when strace is missing.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

STARTED = time.monotonic()


def progress(what):
    print("[%5.1f s] %s" % (time.monotonic() - STARTED, what), file=sys.stderr, flush=True)

SKIP = 77
ROOT_ENV = "TRIVALON_CRASHSTATES_NAMESPACE"
STATES_PER_POINT = 24   # sampled states per crash point (besides the all and none states)
RERUN_LIMIT = 400       # states of an installation over a copy that are copied over again
FOUR_FILES = ("file.bin", "data.bin", "konec.bin", "name.txt")
TEMPORARY = re.compile(r"(^|/)\.trivalon-\d+-\d+\.tmp$")
FINAL_LINE = " Установка игры завершена."
UNFINISHED_MARK = b"/.trivalon-unfinished"

TRACED = ("open,openat,creat,close,dup,dup2,dup3,fcntl,write,pwrite64,writev,pwritev,pwritev2,lseek,"
          "copy_file_range,sendfile,ftruncate,truncate,fallocate,mkdir,mkdirat,unlink,unlinkat,rmdir,"
          "rename,renameat,renameat2,link,linkat,symlink,symlinkat,fsync,fdatasync,syncfs,sync,chdir,"
          "fchdir,clone,clone3,fork,vfork")


# --- the record --------------------------------------------------------------------------------

def unescape(text):
    """A strace string (-xx: every byte as \\xNN) as bytes."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            c = text[i + 1]
            if c == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out += {"n": b"\n", "t": b"\t", "\\": b"\\", '"': b'"', "r": b"\r"}.get(c, c.encode())
            i += 2
            continue
        out += text[i].encode()
        i += 1
    return bytes(out)


def split_args(text):
    """The top-level arguments of a strace call."""
    args, depth, quoted, start, i = [], 0, False, 0, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


FD_ARG = re.compile(r'^(-?\d+|AT_FDCWD)(?:<(.*)>)?')
STRING_ARG = re.compile(r'^"((?:[^"\\]|\\.)*)"')


def fd_of(arg):
    m = FD_ARG.match(arg)
    if not m:
        return None, None
    fd = None if m.group(1) == "AT_FDCWD" else int(m.group(1))
    path = unescape(m.group(2)) if m.group(2) is not None else None
    return fd, path


def string_of(arg):
    m = STRING_ARG.match(arg)
    return unescape(m.group(1)) if m else None


def number_of(arg):
    m = re.match(r'^\[?(-?\d+)', arg)
    return int(m.group(1)) if m else None


LINE = re.compile(r'^(\d+)\s+(.*)$')
CALL = re.compile(r'^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)(?:<(.*?)>)?(.*)$')


def read_trace(path):
    """(tid, syscall, args, result, error) of each finished call, in the order they finished."""
    pending = {}
    calls = []
    with open(path, "r", encoding="latin-1") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            tid, text = int(m.group(1)), m.group(2)
            if text.startswith("---") or text.startswith("+++"):
                continue
            if text.endswith("<unfinished ...>"):
                pending[tid] = text[:-len("<unfinished ...>")].rstrip()
                # A descriptor is free for another thread's open once its close has begun.
                if pending[tid].startswith("close("):
                    calls.append((tid, "close", split_args(pending[tid][6:]), 0, None, ""))
                continue
            r = re.match(r'^<\.\.\. (\w+) resumed>(.*)$', text)
            if r:
                if r.group(1) == "close":
                    pending.pop(tid, None)
                    continue
                text = pending.pop(tid, r.group(1) + "(") + r.group(2)
            c = CALL.match(text)
            if not c:
                continue
            result = None if c.group(3) == "?" else int(c.group(3))
            calls.append((tid, c.group(1), split_args(c.group(2)), result,
                          unescape(c.group(4)) if c.group(4) else None, c.group(5)))
    return calls


# --- the model of a tree -----------------------------------------------------------------------

class Tree:
    """Inodes by number: ("d", {name: ino}), ("f", bytearray), ("l", target)."""

    def __init__(self):
        self.inodes = {}
        self.next = 1

    def copy(self):
        t = Tree()
        t.next = self.next
        t.root = self.root
        for ino, (kind, body) in self.inodes.items():
            t.inodes[ino] = (kind, dict(body) if kind == "d" else bytearray(body) if kind == "f" else body)
        return t

    def new(self, kind, body):
        ino = self.next
        self.next += 1
        self.inodes[ino] = (kind, body)
        return ino

    @staticmethod
    def read(path):
        t = Tree()

        def walk(p):
            st = os.lstat(p)
            if stat.S_ISDIR(st.st_mode):
                entries = {}
                for name in sorted(os.listdir(p)):
                    entries[name] = walk(os.path.join(p, name))
                return t.new("d", entries)
            if stat.S_ISLNK(st.st_mode):
                return t.new("l", os.readlink(p))
            with open(p, "rb") as f:
                return t.new("f", bytearray(f.read()))
        t.root = walk(os.fsencode(path))
        return t

    def listing(self, ino=None, prefix=b""):
        """{relative path: ("d",) | ("f", bytes) | ("l", target)} of what is reachable."""
        ino = self.root if ino is None else ino
        out = {}
        kind, body = self.inodes[ino]
        for name, child in sorted(body.items()):
            if child not in self.inodes:
                continue
            ckind, cbody = self.inodes[child]
            p = prefix + b"/" + name
            if ckind == "d":
                out[p] = ("d",)
                out.update(self.listing(child, p))
            elif ckind == "f":
                out[p] = ("f", bytes(cbody))
            else:
                out[p] = ("l", cbody)
        return out

    def write(self, root_path, path):
        """Lays the tree out on the disk at path."""
        def lay(ino, p):
            kind, body = self.inodes[ino]
            if kind == "d":
                os.mkdir(p)
                for name, child in body.items():
                    if child in self.inodes:
                        lay(child, os.path.join(p, name))
            elif kind == "f":
                with open(p, "wb") as f:
                    f.write(body)
            else:
                os.symlink(body, p)
        lay(self.root, os.fsencode(path))


def ensure(tree, ino, kind):
    if ino not in tree.inodes:
        tree.inodes[ino] = (kind, {} if kind == "d" else bytearray() if kind == "f" else b"")
    return tree.inodes[ino]


def apply(tree, op, cut=None):
    """One operation onto the tree; a write cut short keeps its first cut bytes. An operation whose
    folder or file did not reach the disk acts on an inode that nothing names."""
    kind = op[0]
    if kind in ("create", "mkdir", "symlink", "link"):
        _, d, name, ino = op[:4]
        ensure(tree, ino, {"create": "f", "link": "f", "mkdir": "d", "symlink": "l"}[kind])
        if kind == "symlink":
            tree.inodes[ino] = ("l", op[4])
        ensure(tree, d, "d")[1][name] = ino
    elif kind == "unlink":
        _, d, name, ino = op
        entries = ensure(tree, d, "d")[1]
        if entries.get(name) == ino:
            del entries[name]
    elif kind == "rename":
        _, d1, n1, d2, n2, ino, _replaced = op
        ensure(tree, d2, "d")[1][n2] = ino
        src = ensure(tree, d1, "d")[1]
        if (d1, n1) != (d2, n2) and src.get(n1) == ino:
            del src[n1]
    elif kind == "write":
        _, ino, offset, data = op
        if cut is not None:
            data = data[:cut]
        body = ensure(tree, ino, "f")[1]
        if len(body) < offset:
            body.extend(bytes(offset - len(body)))
        body[offset:offset + len(data)] = data
    elif kind == "trunc":
        _, ino, size = op
        body = ensure(tree, ino, "f")[1]
        if len(body) > size:
            del body[size:]
        else:
            body.extend(bytes(size - len(body)))


class Recorder:
    """Turns the calls of a trace into operations on the tree under root, simulating them in order
    to know which inode each one acts on."""

    def __init__(self, tree, root, cwd):
        self.tree = tree.copy()
        self.start = tree
        self.root = root
        self.cwd = {}
        self.first_cwd = cwd
        self.fds = {}        # (group, fd) -> [ino or None, position]
        self.group = {}      # tid -> the fd table it shares, where not the first process's
        self.main = None
        self.ops = []

    def group_of(self, tid):
        # Threads share the first process's descriptors: a new thread may call before its clone
        # has returned in the record. Only a child made without CLONE_FILES has a table of its own.
        if self.main is None:
            self.main = tid
        return self.group.get(tid, self.main)

    def absolute(self, tid, dirfd, dirpath, path):
        if path.startswith(b"/"):
            return os.path.normpath(path)
        base = dirpath if dirfd is not None else self.cwd.get(self.group_of(tid), self.first_cwd)
        if base is None:
            return None
        return os.path.normpath(os.path.join(base, path))

    def resolve(self, path):
        """(folder inode, name, inode or None) of a path inside the root; None outside it."""
        if path is None or not (path == self.root or path.startswith(self.root + b"/")):
            return None
        parts = [p for p in path[len(self.root):].split(b"/") if p]
        if not parts:
            return (None, None, self.tree.root)
        d = self.tree.root
        for p in parts[:-1]:
            entry = self.tree.inodes.get(d)
            if not entry or entry[0] != "d" or p not in entry[1]:
                return (None, None, None)
            d = entry[1][p]
        entry = self.tree.inodes.get(d)
        if not entry or entry[0] != "d":
            return (None, None, None)
        return (d, parts[-1], entry[1].get(parts[-1]))

    def emit(self, op):
        apply(self.tree, op)
        self.ops.append(op)

    def fd(self, tid, fd):
        return self.fds.get((self.group_of(tid), fd))

    def data_of(self, ino, offset, length):
        body = self.tree.inodes.get(ino, ("f", b""))[1]
        return bytes(body[offset:offset + length])

    def call(self, tid, name, args, result, ret_path, rest):
        g = self.group_of(tid)
        if name in ("clone", "clone3", "fork", "vfork"):
            if result is not None and result > 0:
                flags = " ".join(args)
                if "CLONE_FILES" in flags:
                    if g != self.main:
                        self.group[result] = g
                else:
                    self.group[result] = result
                    for (gg, fd), v in list(self.fds.items()):
                        if gg == g:
                            self.fds[(result, fd)] = list(v)
                if result in self.group:
                    self.cwd[self.group[result]] = self.cwd.get(g, self.first_cwd)
            return
        if result is None or result < 0:
            return
        if name in ("chdir", "fchdir"):
            if name == "chdir":
                self.cwd[g] = self.absolute(tid, None, None, string_of(args[0]))
            else:
                self.cwd[g] = fd_of(args[0])[1]
            return
        if name in ("open", "openat", "creat"):
            if name == "openat":
                dirfd, dirpath = fd_of(args[0])
                path, flags = string_of(args[1]), args[2]
            else:
                dirfd, dirpath, path = None, None, string_of(args[0])
                flags = args[1] if name == "open" else "O_CREAT|O_WRONLY|O_TRUNC"
            full = self.absolute(tid, dirfd, dirpath, path)
            where = self.resolve(full)
            ino = None
            if where is not None:
                d, n, existing = where
                if "O_TMPFILE" in flags:
                    ino = self.tree.new("f", bytearray())
                    self.ops.append(("tmpfile", ino))
                elif existing is None and "O_CREAT" in flags and d is not None:
                    ino = self.tree.next
                    self.tree.next += 1
                    self.emit(("create", d, n, ino))
                else:
                    ino = existing
                    if ino is not None and "O_TRUNC" in flags and self.tree.inodes[ino][0] == "f":
                        self.emit(("trunc", ino, 0))
            self.fds[(g, result)] = [ino, 0]
            return
        if name == "close":
            self.fds.pop((g, fd_of(args[0])[0]), None)
            return
        if name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in args[1]):
            v = self.fd(tid, fd_of(args[0])[0])
            if v is not None:
                self.fds[(g, result)] = v
            return
        if name == "lseek":
            v = self.fd(tid, fd_of(args[0])[0])
            if v is not None:
                v[1] = result
            return
        if name in ("write", "pwrite64"):
            v = self.fd(tid, fd_of(args[0])[0])
            if v is None and fd_of(args[0])[0] == 1:
                # What the program reports on its standard output, in its place among the writes:
                # the moment a promise becomes due.
                self.ops.append(("said", string_of(args[1])[:result]))
                return
            if v is None or v[0] is None:
                return
            data = string_of(args[1])[:result]
            offset = number_of(args[3]) if name == "pwrite64" else v[1]
            if name == "write":
                v[1] += result
            self.emit(("write", v[0], offset, data))
            return
        if name in ("writev", "pwritev", "pwritev2"):
            v = self.fd(tid, fd_of(args[0])[0])
            if v is None or v[0] is None:
                return
            data = b"".join(unescape(s) for s in re.findall(r'iov_base="((?:[^"\\]|\\.)*)"', args[1]))[:result]
            offset = number_of(args[3]) if name != "writev" else v[1]
            if name == "writev":
                v[1] += result
            self.emit(("write", v[0], offset, data))
            return
        if name in ("copy_file_range", "sendfile"):
            if name == "copy_file_range":
                fin, in_off, fout, out_off = args[0], args[1], args[2], args[3]
            else:
                fout, fin, in_off, out_off = args[0], args[1], args[2], "NULL"
            vin, vout = self.fd(tid, fd_of(fin)[0]), self.fd(tid, fd_of(fout)[0])
            if vout is None or vout[0] is None:
                return
            src_off = number_of(in_off) if in_off != "NULL" else vin[1] if vin else 0
            dst_off = number_of(out_off) if out_off != "NULL" else vout[1]
            if vin is not None and vin[0] is not None:
                data = self.data_of(vin[0], src_off, result)
            else:
                with open(fd_of(fin)[1], "rb") as f:
                    f.seek(src_off)
                    data = f.read(result)
            if in_off == "NULL" and vin is not None:
                vin[1] += result
            if out_off == "NULL":
                vout[1] += result
            self.emit(("write", vout[0], dst_off, data))
            return
        if name == "ftruncate" or name == "fallocate":
            v = self.fd(tid, fd_of(args[0])[0])
            if v is None or v[0] is None:
                return
            if name == "ftruncate":
                self.emit(("trunc", v[0], number_of(args[1])))
            else:
                size = number_of(args[2]) + number_of(args[3])
                if "KEEP_SIZE" not in args[1] and size > len(self.tree.inodes[v[0]][1]):
                    self.emit(("trunc", v[0], size))
            return
        if name in ("fsync", "fdatasync"):
            v = self.fd(tid, fd_of(args[0])[0])
            if v is not None and v[0] is not None:
                self.ops.append(("sync", v[0]))
            return
        if name in ("syncfs", "sync"):
            self.ops.append(("syncfs",))
            return
        # Folder operations: at-forms first.
        def at(i):
            dirfd, dirpath = fd_of(args[i])
            return self.absolute(tid, dirfd, dirpath, string_of(args[i + 1]))

        def plain(i):
            return self.absolute(tid, None, None, string_of(args[i]))
        paths = {
            "mkdir": lambda: [plain(0)], "mkdirat": lambda: [at(0)],
            "unlink": lambda: [plain(0)], "rmdir": lambda: [plain(0)], "unlinkat": lambda: [at(0)],
            "rename": lambda: [plain(0), plain(1)], "renameat": lambda: [at(0), at(2)],
            "renameat2": lambda: [at(0), at(2)],
            "link": lambda: [plain(0), plain(1)], "symlink": lambda: [plain(1)],
            "symlinkat": lambda: [self.absolute(tid, *fd_of(args[1]), string_of(args[2]))],
        }
        if name == "linkat":
            dirfd, dirpath = fd_of(args[0])
            source = string_of(args[1])
            target = at(2)
            where = self.resolve(target)
            if where is None or where[0] is None:
                return
            if source == b"" and "AT_EMPTY_PATH" in args[4]:
                ino = self.fd(tid, dirfd)[0] if self.fd(tid, dirfd) else None
            else:
                full = self.absolute(tid, dirfd, dirpath, source)
                m = re.match(rb"^/proc/(?:self|\d+)/fd/(\d+)$", full or b"")
                if m:
                    v = self.fds.get((g, int(m.group(1))))
                    ino = v[0] if v else None
                else:
                    w = self.resolve(full)
                    ino = w[2] if w else None
            if ino is not None:
                self.emit(("link", where[0], where[1], ino))
            return
        if name not in paths:
            return
        wheres = [self.resolve(p) for p in paths[name]()]
        if any(w is None for w in wheres):
            return
        if any(w[0] is None for w in wheres):
            return
        if name in ("mkdir", "mkdirat"):
            d, n, _ = wheres[0]
            ino = self.tree.next
            self.tree.next += 1
            self.emit(("mkdir", d, n, ino))
        elif name in ("unlink", "rmdir", "unlinkat"):
            d, n, ino = wheres[0]
            self.emit(("unlink", d, n, ino))
        elif name in ("rename", "renameat", "renameat2"):
            (d1, n1, ino), (d2, n2, replaced) = wheres
            if ino is None:
                raise RuntimeError("the record renames %r, which the model does not know" % n1)
            self.emit(("rename", d1, n1, d2, n2, ino, replaced))
        elif name == "link":
            d, n, _ = wheres[1]
            self.emit(("link", d, n, wheres[0][2]))
        elif name in ("symlink", "symlinkat"):
            d, n, _ = wheres[0]
            ino = self.tree.next
            self.tree.next += 1
            self.emit(("symlink", d, n, ino, string_of(args[0])))


def record(tree, root, cwd, trace):
    r = Recorder(tree, root, cwd)
    for tid, name, args, result, ret_path, rest in read_trace(trace):
        r.call(tid, name, args, result, ret_path, rest)
    return r


# --- the models --------------------------------------------------------------------------------

def forced_ext4(ops, k):
    """The writes among the first k operations that ext4 with data=ordered has on the disk at a
    crash after them: those an fsync, fdatasync or syncfs followed, and those of a file renamed
    over an existing file since (auto_da_alloc)."""
    forced = set()
    synced_before = {}
    everything_before = -1
    for j in range(k):
        op = ops[j]
        if op[0] == "sync":
            synced_before[op[1]] = j
        elif op[0] == "syncfs":
            everything_before = j
        elif op[0] == "rename" and op[6] is not None:
            synced_before[op[5]] = max(synced_before.get(op[5], -1), j)
    for i in range(k):
        op = ops[i]
        if op[0] == "write" and (i < everything_before or i < synced_before.get(op[1], -1)):
            forced.add(i)
    return forced


def forced_weak(ops, k):
    """The operations among the first k that are on the disk whatever the order: those that a sync
    of their file (writes) or of their folder (names), or a syncfs, followed."""
    last_sync = {}
    everything_before = -1
    for j in range(k):
        op = ops[j]
        if op[0] == "sync":
            last_sync[op[1]] = j
        elif op[0] == "syncfs":
            everything_before = j
    forced = set()
    for i in range(k):
        op = ops[i]
        if op[0] in ("tmpfile", "sync", "syncfs", "said") or i < everything_before:
            forced.add(i)
            continue
        if op[0] in ("write", "trunc"):
            touched = [op[1]]
        elif op[0] == "rename":
            touched = [op[1], op[3]]
        else:
            touched = [op[1]]
        if all(i < last_sync.get(t, -1) for t in touched):
            forced.add(i)
    return forced


def states(ops, k, model, rng):
    """(kept operations, {index: bytes kept of a write cut short}) of the states a crash after the
    first k operations may leave."""
    if model == "ext4":
        forced = forced_ext4(ops, k)
        pending_writes = [i for i in range(k) if ops[i][0] == "write" and i not in forced]
        fixed = [i for i in range(k) if ops[i][0] != "write" or i in forced]
        by_file = {}
        for i in pending_writes:
            by_file.setdefault(ops[i][1], []).append(i)
        files = sorted(by_file)
        yield set(fixed), {}
        if not files:
            return
        yield set(fixed) | set(pending_writes), {}
        # Each file's pending data independently there or lost; a file's writes in order, the last
        # one cut short.
        seen = set()
        for _ in range(STATES_PER_POINT):
            chosen = tuple(f for f in files if rng.random() < 0.5)
            if chosen in seen:
                continue
            seen.add(chosen)
            kept = set(fixed)
            for f in chosen:
                kept |= set(by_file[f])
            yield kept, {}
        for f in rng.sample(files, min(3, len(files))):
            writes = by_file[f]
            n = rng.randrange(len(writes))
            last = writes[n]
            size = len(ops[last][3])
            if size > 1:
                yield set(fixed) | set(writes[:n + 1]), {last: size // 2}
        return
    forced = forced_weak(ops, k)
    pending = [i for i in range(k) if i not in forced]
    yield set(forced), {}
    if not pending:
        return
    yield set(range(k)), {}
    seen = set()
    if len(pending) <= 6:
        choices = [tuple(i for b, i in enumerate(pending) if mask >> b & 1) for mask in range(1, 2 ** len(pending) - 1)]
    else:
        choices = [tuple(i for i in pending if rng.random() < 0.5) for _ in range(STATES_PER_POINT)]
    for chosen in choices:
        if chosen in seen:
            continue
        seen.add(chosen)
        yield set(forced) | set(chosen), {}
    writes = [i for i in pending if ops[i][0] == "write" and len(ops[i][3]) > 1]
    for i in rng.sample(writes, min(3, len(writes))):
        kept = set(forced) | set(j for j in pending if rng.random() < 0.5) | {i}
        yield kept, {i: len(ops[i][3]) // 2}


def digest(listing):
    h = hashlib.sha256()
    for p, v in sorted(listing.items()):
        h.update(p + b"\0" + v[0].encode() + b"\0")
        if len(v) > 1:
            h.update(str(len(v[1])).encode() + b"\0")
            h.update(v[1] if isinstance(v[1], bytes) else str(v[1]).encode())
    return h.digest()


def replay(start, ops, k, kept, cuts):
    tree = start.copy()
    for i in range(k):
        if i in kept:
            apply(tree, ops[i], cuts.get(i))
    return tree


# --- the scenarios -----------------------------------------------------------------------------

def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def traced(program_args, trace, cwd, env):
    progress("recording " + os.path.basename(program_args[0]))
    cmd = ["strace", "-f", "-qq", "-y", "-xx", "-s", str(1 << 24), "-e", "trace=" + TRACED, "-o", trace, "--"]
    return subprocess.run(cmd + program_args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def write_tree(base, files):
    for rel, content in files.items():
        p = os.path.join(base, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content)


def game(version):
    """A small game of a few dozen files; version 2 changes some, adds some, drops none."""
    rnd = random.Random(7)
    files = {}
    for folder in ("", "maps", "music", "pictures/gif", "pictures/bmp"):
        for n in range(6):
            rel = os.path.join(folder, "f%d.dat" % n) if folder else "game%d.dat" % n
            size = rnd.choice((0, 5, 700, 4096, 9000))
            files[rel] = bytes(rnd.randrange(256) for _ in range(size))
    for name in FOUR_FILES:
        files[name] = name.encode() * 3
    if version == 2:
        for i, rel in enumerate(sorted(files)):
            if i % 3 == 0 and files[rel]:
                files[rel] = b"v2:" + files[rel][::-1]
        files["maps/new-level.map"] = b"a level new in the second version" * 40
        files["music/new/theme.mid"] = bytes(range(256)) * 30
    return files


class Scenario:
    def __init__(self, name, ext4=False):
        self.name = name
        self.ext4 = ext4
        self.counts = {}      # model -> [states, unique, broken]
        self.notes = {}       # model -> {reason: count}
        self.after = {}       # model -> [states after success, broken]
        self.info = []


def check_kovilan(listing, start_listing, old, new, after_save):
    """[(path, broken promise)] of a state of the save: the entry old or new, and new once the save
    has returned; nothing else in the folder changes but the save's own temporary files."""
    faults = []
    entry = listing.get(b"/kovilan/0.enc")
    if entry is None or entry[0] != "f":
        faults.append((b"/kovilan/0.enc", "the entry file is missing"))
    elif after_save and entry[1] != new:
        faults.append((b"/kovilan/0.enc", "the entry file is %s after the save returned"
                       % ("the old entry" if entry[1] == old else "not the new entry (%d bytes)" % len(entry[1]))))
    elif entry[1] not in (old, new):
        faults.append((b"/kovilan/0.enc", "the entry file is neither the old entry nor the new (%d bytes)"
                       % len(entry[1])))
    for p, v in start_listing.items():
        if p != b"/kovilan/0.enc" and listing.get(p) != v:
            faults.append((p, "%s changed" % p.decode(errors="replace")))
    for p in listing:
        if p not in start_listing and not p.startswith(b"/kovilan/0.enc."):
            faults.append((p, "%s appeared" % p.decode(errors="replace")))
    return faults, None


def check_install(listing, start_listing, final_listing, after_line):
    """([(path, broken promise)], note or None) of a state of an installation. A file new to the copy
    that is not yet whole before the final line is allowed, and counted: the next copy completes
    it, and the final line promises nothing before it is drawn."""
    dest = b"/games/Trivalon"

    def inside(p):
        return p == dest or p.startswith(dest + b"/")
    note = None
    faults = []
    for p, v in start_listing.items():
        if not inside(p) and listing.get(p) != v:
            faults.append((p, "%s outside the copy changed" % p.decode(errors="replace")))
        elif inside(p) and p not in listing:
            faults.append((p, "%s of the earlier copy is missing" % p.decode(errors="replace")))
    for p, v in listing.items():
        if not inside(p):
            if p not in start_listing:
                faults.append((p, "%s appeared outside the copy" % p.decode(errors="replace")))
            continue
        if TEMPORARY.search(p.decode("latin-1")):
            if after_line:
                faults.append((p, "a temporary file %s after the final line" % p.decode(errors="replace")))
            continue
        rel = p[len(dest):]
        if rel == UNFINISHED_MARK:
            # The mark of an installation not yet on the disk: the next one trusts nothing it
            # finds. Its removal after the final line need not reach the disk.
            continue
        allowed = [start_listing.get(p), final_listing.get(p)]
        if os.path.basename(p).decode(errors="replace") in FOUR_FILES and rel in SOURCE_FILES:
            allowed.append(("f", SOURCE_FILES[rel]))  # copied, not yet removed
        if v in allowed:
            continue
        whole = SOURCE_FILES.get(rel)
        if v[0] == "f" and p not in start_listing and whole is not None and whole.startswith(v[1]) and not after_line:
            note = "a file new to the copy not yet whole before the final line (allowed)"
            continue
        faults.append((p, "%s is %s" % (p.decode(errors="replace"), "neither its old content nor its new"
                                        if p in start_listing else "not what the source holds")))
    if after_line:
        for p, v in final_listing.items():
            if inside(p) and listing.get(p) != v and not any(q == p for q, _ in faults):
                faults.append((p, "%s %s after the final line" % (p.decode(errors="replace"), "missing"
                                                                 if p not in listing else "not its new content")))
    return (faults, note)


SOURCE_FILES = {}


DEPENDENCE_AUTO_DA_ALLOC = ("the new name of a replaced file may reach the disk before its data: relies on ext4's "
                            "auto_da_alloc (a rename over a file waits for its data); on other file systems the "
                            "engine syncs before the rename")


def inode_at(tree, path):
    ino = tree.root
    for part in [p for p in path.split(b"/") if p]:
        entry = tree.inodes.get(ino)
        if not entry or entry[0] != "d" or part not in entry[1]:
            return None
        ino = entry[1][part]
    return ino


def explain_weak(ops, k, kept, cuts, tree, path, ordered_renames):
    """The file-system property that the break of the file at path rests on, or None. Only a record
    made on ext4 may rest on ext4's ordering of a rename after its data, and only for the file that
    rename put there: elsewhere the engine must sync."""
    if not ordered_renames:
        return None
    ino = inode_at(tree, path)
    if ino is None:
        return None
    for i in range(k):
        op = ops[i]
        if op[0] == "rename" and op[6] is not None and i in kept and op[5] == ino:
            unsynced = [j for j in range(i) if ops[j][0] == "write" and ops[j][1] == ino]
            last_write = max(unsynced, default=i)
            synced = (any(ops[j][0] == "sync" and ops[j][1] == ino for j in range(i))
                      or any(ops[j][0] == "syncfs" for j in range(last_write, i)))
            if any(j not in kept or j in cuts for j in unsynced):
                return None if synced else DEPENDENCE_AUTO_DA_ALLOC  # synced first: a real fault
    return None


def explore(scenario, ops, start, models, check, rng, reruns=None, line_at=None, moment=None):
    """Replays every crash point under each model and checks each state; check(listing, after)
    gives ([(path, broken promise)], note), after saying whether the crash came after the moment the
    program reported success (the operation at index moment), so that the promise is due."""
    progress("%s: exploring %d operations" % (scenario.name, len(ops)))
    for model in models:
        total = broken = after_total = after_broken = 0
        unique = {}
        notes = {}
        set_aside = {}   # dependence -> [files, states]
        for k in range(len(ops) + 1):
            if line_at is not None and k <= line_at:
                continue
            after = moment is not None and k > moment
            for kept, cuts in states(ops, k, model, rng):
                total += 1
                after_total += after
                tree = replay(start, ops, k, kept, cuts)
                listing = tree.listing()
                key = digest(listing)
                faults, note = check(listing, after)
                if faults and model == "weak":
                    # Set aside only where the break of every file rests on a named dependence, and
                    # counted per file.
                    reasons = [explain_weak(ops, k, kept, cuts, tree, p, scenario.ext4) for p, _ in faults]
                    if all(reasons):
                        for reason in set(reasons):
                            entry = set_aside.setdefault(reason, [0, 0])
                            entry[0] += reasons.count(reason)
                            entry[1] += 1
                        faults = []
                if note:
                    notes[note] = notes.get(note, 0) + 1
                if faults:
                    broken += 1
                    after_broken += after
                    if broken <= 3:
                        scenario.info.append("%s, %s model, crash after %d of %d operations%s: %s"
                                             % (scenario.name, model, k, len(ops),
                                                " (after success)" if after else "", faults[0][1]))
                if key not in unique:
                    unique[key] = tree
        scenario.counts[model] = [total, len(unique), broken]
        scenario.after[model] = [after_total, after_broken]
        for reason, (files, n) in set_aside.items():
            notes["%d files set aside in %d states: %s" % (files, n, reason)] = None
        scenario.notes[model] = notes
        if reruns is not None:
            reruns.extend(unique.values())


def success_moment(ops, text):
    """The index of the first thing the program said that holds text (its report of success)."""
    return next((i for i, op in enumerate(ops) if op[0] == "said" and text in op[1]), None)


def rerun_states(helper, trees, scratch, final_listing, scenario):
    """Copies the game again over each state, a batch at a time: the exact copy, and no temporary
    file left."""
    trees = trees[:RERUN_LIMIT]
    progress("%s: copying again over %d states" % (scenario.name, len(trees)))
    want = {p: v for p, v in final_listing.items() if p.startswith(b"/games/Trivalon")}
    failures = 0
    base = os.path.join(scratch, "rerun")
    for first in range(0, len(trees), 50):
        batch = trees[first:first + 50]
        lines = []
        for n, tree in enumerate(batch):
            at = os.path.join(base, str(n), "t")
            os.makedirs(os.path.dirname(at))
            tree.write(None, at)
            lines.append("%s\t%s\n" % (os.path.join(at, "source"), os.path.join(at, "games")))
        out = subprocess.run([helper, "-"], input="".join(lines), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, check=True).stdout
        outcomes = [block.strip().split("\n")[-1] for block in out.split("\n\n") if block.strip()]
        for n in range(len(batch)):
            got = Tree.read(os.path.join(base, str(n), "t")).listing()
            have = {p: v for p, v in got.items() if p.startswith(b"/games/Trivalon")}
            outcome = outcomes[n] if n < len(outcomes) else "no answer"
            if outcome != "installed" or have != want:
                failures += 1
                if failures <= 3:
                    scenario.info.append("%s: copying again from a crash state did not give the copy (%s; extra %s, "
                                         "differing %s)" % (scenario.name, outcome, sorted(set(have) - set(want))[:3],
                                                            sorted(p for p in want if have.get(p) != want[p])[:3]))
        shutil.rmtree(base)
    return len(trees), failures


def environment(work):
    env = dict(os.environ)
    for var, sub in (("XDG_RUNTIME_DIR", "runtime"), ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_DATA_HOME", "data"), ("HOME", "home")):
        os.makedirs(os.path.join(work, sub), mode=0o700, exist_ok=True)
        env[var] = os.path.join(work, sub)
    env["QT_QPA_PLATFORM"] = "offscreen"
    # LeakSanitizer cannot run under ptrace: in a sanitized build the recorded programs run without
    # it (the other tests of that build look for leaks).
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def scenario_kovilan(medium, label, ordered, work, args, env, rng):
    s = Scenario("Kovilan: an entry saved over an existing one, on " + label, ordered)
    root = os.path.join(medium, "kovilan-scenario")
    folder = os.path.join(root, "kovilan")
    os.makedirs(folder)
    old = "earth.gif\r\nСтарое описание\r\nСтарое\r\n".encode("cp1251")
    write_tree(folder, {"0.enc": old, "1.enc": b"other.gif\r\nx\r\ny\r\n", "earth.gif": b"GIF89a"})
    start = Tree.read(root)
    trace = os.path.join(work, "kovilan.trace")
    p = traced([args.save_helper, "window", "Пингвин", "Живёт на юге"], trace, folder, env)
    if p.returncode != 0 or p.stdout.decode().split("\n")[0] != "0":
        s.info.append("the save did not succeed: %r %r" % (p.stdout[-300:], p.stderr[-300:]))
        s.failed = True
        return s
    with open(os.path.join(folder, "0.enc"), "rb") as f:
        new = f.read()
    rec = record(start, root.encode(), folder.encode(), trace)
    s.ops = len(rec.ops)
    # The helper reports once the click's save has returned.
    moment = success_moment(rec.ops, b"")
    if moment is None:
        s.info.append("%s: the record holds no report of the save" % s.name)
        s.failed = True
        return s
    start_listing = start.listing()
    explore(s, rec.ops, start, ("ext4", "weak"),
            lambda listing, after: check_kovilan(listing, start_listing, old, new, after), rng, moment=moment)
    s.fsyncs = sum(1 for op in rec.ops if op[0] == "sync")
    s.syncfs = sum(1 for op in rec.ops if op[0] == "syncfs")
    return s


def scenario_install(medium, label, ordered, work, args, env, rng, over):
    s = Scenario(("Install over an earlier copy" if over else "Install, fresh, after the final line") + ", on " + label,
                 ordered)
    root = os.path.join(medium, "install-scenario-%d" % over)
    source = os.path.join(root, "source")
    games = os.path.join(root, "games")
    os.makedirs(games)
    write_tree(os.path.join(root, "guard"), {"slot1.sav": b"the player's save", "notes/n.txt": b"notes"})
    write_tree(os.path.join(games, "Saves"), {"beside.txt": b"beside the copy"})
    if over:
        write_tree(source, game(1))
        first = run([args.install_helper, source, games]).stdout.decode()
        if "installed" not in first:
            s.info.append("the earlier copy was not made: " + first)
            s.failed = True
            return s
        write_tree(games + "/Trivalon", {"only-in-the-copy.txt": b"kept by every copy"})
        shutil.rmtree(source)
    write_tree(source, game(2))
    SOURCE_FILES.clear()
    SOURCE_FILES.update({b"/" + k.encode(): v for k, v in game(2).items()})
    os.sync()
    start = Tree.read(root)
    trace = os.path.join(work, "install-%d.trace" % over)
    p = traced([args.install_helper, source, games], trace, root, env)
    said = p.stdout.decode()
    if p.returncode != 0 or "installed" not in said:
        s.info.append("the installation did not succeed: %r %r" % (said, p.stderr[-300:]))
        s.failed = True
        return s
    final = Tree.read(root)
    final_listing = final.listing()
    rec = record(start, root.encode(), root.encode(), trace)
    s.ops = len(rec.ops)
    s.fsyncs = sum(1 for op in rec.ops if op[0] == "sync")
    s.syncfs = sum(1 for op in rec.ops if op[0] == "syncfs")
    start_listing = start.listing()
    # The moment the final line was drawn: the helper prints it as the window would draw it.
    line = success_moment(rec.ops, FINAL_LINE.encode())
    if line is None:
        s.info.append("%s: the record holds no final line" % s.name)
        s.failed = True
        return s
    if over:
        trees = []

        def check(listing, after):
            return check_install(listing, start_listing, final_listing, after)
        explore(s, rec.ops, start, ("ext4", "weak"), check, rng, reruns=trees, moment=line)
        # Every distinct state, copied over again (each model's states, distinct by content).
        seen, distinct = set(), []
        for t in trees:
            key = digest(t.listing())
            if key not in seen:
                seen.add(key)
                distinct.append(t)
        s.reruns = rerun_states(args.install_helper, distinct, args.scratch, final_listing, s)
    else:
        def check(listing, after):
            return check_install(listing, start_listing, final_listing, True)
        explore(s, rec.ops, start, ("ext4", "weak"), check, rng, line_at=line, moment=line)
        # Before the line, for comparison: how many states would have a file not whole.
        before = Scenario("before")
        explore(before, rec.ops, start, ("ext4",), lambda listing, after: check_install(listing, start_listing,
                                                                                          final_listing, True), rng)
        s.before = before.counts["ext4"]
    return s


# --- the media ---------------------------------------------------------------------------------

def renames_ordered(folder):
    """Whether the file system of folder writes a file's data out before a rename over another file
    reaches the disk: an ext4 with its journal (auto_da_alloc), unless mounted with noauto_da_alloc
    or data=writeback. An ext4 without a journal orders nothing."""
    st = os.stat(folder)
    device = "%d:%d" % (os.major(st.st_dev), os.minor(st.st_dev))
    with open("/proc/self/mountinfo") as f:
        for line in f:
            if line.split()[2] != device or " - " not in line:
                continue
            tail = line.split(" - ", 1)[1].split()
            options = tail[2] if len(tail) > 2 else ""
            if tail[0] != "ext4" or "noauto_da_alloc" in options or "data=writeback" in options:
                return False
            try:
                name = os.path.basename(os.readlink("/sys/dev/block/" + device))
                return any(j.startswith(name + "-") for j in os.listdir("/proc/fs/jbd2"))
            except OSError:
                return False
    return False


def media(work):
    """(label, folder, whether renames wait for their data) of each file system the scenarios run
    on."""
    if os.environ.get(ROOT_ENV) == "1":
        out = []
        for sub, label, options in (("ext4", "ext4 (data=ordered, auto_da_alloc)", []),
                                    ("ext4-nojournal", "ext4 without a journal (no ordering)",
                                     ["-O", "^has_journal"])):
            folder = os.path.join(work, sub)
            image = folder + ".img"
            os.makedirs(folder)
            with open(image, "wb") as f:
                f.truncate(64 << 20)
            try:
                run(["mkfs.ext4", "-q"] + options + [image])
                run(["mount", "-o", "loop", "-t", "ext4", image, folder])
                out.append((label, folder, renames_ordered(folder)))
            except (subprocess.CalledProcessError, FileNotFoundError) as e:
                print("no %s image: %s" % (label, getattr(e, "stderr", e)))
        tmpfs = os.path.join(work, "tmpfs")
        os.makedirs(tmpfs)
        try:
            run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", tmpfs])
            out.append(("tmpfs (no ordering of its own)", tmpfs, False))
        except subprocess.CalledProcessError as e:
            print("no tmpfs: %s" % e.stderr)
        if out:
            return out
    kind = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", work], stdout=subprocess.PIPE,
                          text=True).stdout.strip() or "an unknown file system"
    ordered = renames_ordered(work)
    if kind == "ext4" and not ordered:
        kind += " without an ordering of renames after their data"
    return [(kind + " (the temporary folder's own)", work, ordered)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--install-helper", required=True)
    parser.add_argument("--save-helper", required=True)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    args.install_helper = os.path.abspath(args.install_helper)
    args.save_helper = os.path.abspath(args.save_helper)
    if not shutil.which("strace"):
        print("strace is missing: no record to replay")
        return SKIP
    # As root, a mount namespace of the test's own, so that its media vanish with it.
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.environ.get(ROOT_ENV) is None and os.geteuid() == 0 and shutil.which("unshare") and \
            subprocess.run(namespace + ["true"], stderr=subprocess.DEVNULL).returncode == 0:
        env = dict(os.environ, **{ROOT_ENV: "1"})
        return subprocess.run(namespace + [sys.executable] + sys.argv, env=env).returncode
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="crashstates-")
    try:
        env = environment(work)
        scenarios = []
        found = media(work)
        # The copies over crash states sync their file system each: a tmpfs syncs at once.
        args.scratch = next((m for label, m, _ in found if label.startswith("tmpfs")), work)
        for label, medium, ordered in found:
            # No file system is trusted any more to write a renamed file's data before the rename:
            # recorded block by block (blockstates.py), an ext4 with its journal committed a rename
            # before the file's data, and the engine now syncs there too. A weak-model break is a
            # fault on every medium.
            ordered = False
            scenarios.append(scenario_kovilan(medium, label, ordered, work, args, env, rng))
            scenarios.append(scenario_install(medium, label, ordered, work, args, env, rng, over=True))
            scenarios.append(scenario_install(medium, label, ordered, work, args, env, rng, over=False))
        return report(scenarios)
    finally:
        if os.environ.get(ROOT_ENV) == "1":
            for sub in ("ext4", "ext4-nojournal", "tmpfs"):
                subprocess.run(["umount", os.path.join(work, sub)], stderr=subprocess.DEVNULL)
        if not os.environ.get("CRASHSTATES_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


def report(scenarios):
    failed = False
    print("%-72s %-5s %8s %8s %7s %14s" % ("scenario", "model", "states", "distinct", "broken",
                                            "after success"))
    for s in scenarios:
        if getattr(s, "failed", False):
            failed = True
            print("%-72s could not run" % s.name)
            continue
        for model, (total, unique, broken) in s.counts.items():
            after_total, after_broken = s.after.get(model, (0, 0))
            print("%-72s %-5s %8d %8d %7d %6d (%d broken)" % (s.name, model, total, unique, broken, after_total,
                                                              after_broken))
            if broken and model == "ext4":
                failed = True
            if broken and model == "weak":
                failed = True
            for reason, n in sorted(s.notes.get(model, {}).items()):
                print("    %s" % reason if n is None else "    %d states: %s" % (n, reason))
        detail = ["%d operations recorded: %d file %s, %d %s of the whole file system"
                  % (s.ops, s.fsyncs, "sync" if s.fsyncs == 1 else "syncs", s.syncfs,
                     "sync" if s.syncfs == 1 else "syncs")]
        if hasattr(s, "reruns"):
            n, bad = s.reruns
            detail.append("%d distinct states copied over again: %d gave the exact copy with no temporary file"
                          % (n, n - bad))
            failed = failed or bad > 0
        if hasattr(s, "before"):
            total, unique, broken = s.before
            detail.append("before the final line (not a promise): %d of %d ext4 states had a file not yet whole"
                          % (broken, total))
        print("    " + "; ".join(detail))
    for line in (line for s in scenarios for line in s.info):
        print("  " + line)
        failed = True
    print("every promise holds" if not failed else "A PROMISE BREAKS")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
