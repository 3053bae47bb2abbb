#!/usr/bin/env bash
# Runs a distribution folder made by scripts/dist on a system that has nothing but what the
# README's table asks of it: a minimal Debian 12 (debootstrap's minbase) plus exactly the packages
# of SYSTEM_PACKAGES (scripts/lib.sh), with no graphics session of its own. The root is made once
# per package list and kept outside the clone, in
# ${XDG_CACHE_HOME:-$HOME/.cache}/trivalon/root-<hash of the list>. In a private mount namespace
# the root is mounted read-only with the folder laid over it (writes go to a private tmpfs), and
# the programs run in it with an empty environment:
#
#  - on X11: the test X server's socket is bound into the root; the three windows open, and
#    "Установить" pressed from the keyboard installs the folder into its own Trivalon subfolder;
#  - on Wayland alone: GNOME's mutter runs nested in the test X server without Xwayland and
#    its socket is given to the root; the three programs open their windows, and Install installs.
#
# Skipped, with the reason, where the root cannot be made (not root, no way to the Debian archive).
#
#   tests/tst_root.sh FOLDER      (run under scripts/xsession)
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

folder=$(cd "${1:?usage: tst_root.sh FOLDER}" && pwd)
failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; exit $((failures > 0)); }

[ "$(id -u)" -eq 0 ] || skip "the minimal system: making and entering a root needs root"
[ -n "${DISPLAY:-}" ] || skip "the minimal system: needs the test X server (run under scripts/xsession)"
for tool in debootstrap unshare flock mutter dbus-run-session xdotool; do
    command -v "$tool" >/dev/null || { fail "$tool is not installed (scripts/lib.sh installs it)"; exit 1; }
done

# --- The root ---------------------------------------------------------------------------------

# The Debian archive as this machine's apt sources name it: the first URI of a source of the
# release's own suite.
archive() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        awk -v suite=bookworm '
            function flush() { if (deb && has && uri != "") { print uri; found = 1; exit } deb = has = 0; uri = "" }
            /^[[:space:]]*$/ { flush(); next }
            /^Types:/ { deb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/) }
            /^URIs:/ { uri = $2 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) has = 1 }
            END { if (!found) flush() }' "$f"
    done
    [ -e /etc/apt/sources.list ] &&
        awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { if ($(i + 1) == "bookworm") print $i; break } }' \
            /etc/apt/sources.list
}

cache=${TRIVALON_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trivalon}
list=$(printf '%s\n' bookworm minbase "${SYSTEM_PACKAGES[@]}" | sort)
root=$cache/root-$(sha256sum <<<"$list" | cut -c1-16)
mkdir -p "$cache"
started=$(date +%s)
exec 9>"$root.lock"
flock 9
if [ ! -e "$root/.complete" ]; then
    mirror=$(archive | head -n 1)
    [ -n "$mirror" ] || skip "the minimal system: this machine's apt sources name no archive of bookworm"
    # What a run that was killed while making it left behind: no one else makes it while the
    # lock is held.
    rm -rf "$root".new.*
    building=$root.new.$$
    trap 'rm -rf "$building"' EXIT
    echo "Making the minimal system in $root (once per package list)"
    if ! debootstrap --variant=minbase bookworm "$building" "$mirror" >"$cache/root.log" 2>&1; then
        tail -n 5 "$cache/root.log"
        skip "the minimal system: debootstrap could not make a root from the archive (no network?); its log is $cache/root.log"
    fi
    # The archive answered, so from here a failure is the package list's.
    if ! unshare -m bash -c '
            set -e
            building=$1
            shift
            mount -t proc proc "$building/proc"
            mount --rbind /dev "$building/dev"
            DEBIAN_FRONTEND=noninteractive chroot "$building" apt-get install -y --no-install-recommends "$@"
            chroot "$building" apt-get clean' _ "$building" "${SYSTEM_PACKAGES[@]}" >>"$cache/root.log" 2>&1; then
        tail -n 20 "$cache/root.log"
        fail "the table's packages cannot be installed in the minimal system"
        exit 1
    fi
    rm -rf "$building"/var/lib/apt/lists/*
    printf '%s\n' "$list" >"$building/.complete"
    rm -rf "$root"
    mv "$building" "$root"
    trap - EXIT
fi
exec 9>&-
echo "The minimal system is ready in $(( $(date +%s) - started )) s: $root"

# --- The runs ---------------------------------------------------------------------------------

work=$(mktemp -d)
chmod 755 "$work"
mutterpid=""
cleanup() {
    [ -n "$mutterpid" ] && kill "$mutterpid" 2>/dev/null && wait "$mutterpid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# What the game folder holds after an installation into its own Trivalon folder: the folder's
# files, less the four the installer removes.
expected=$(cd "$folder" && find . -mindepth 1 ! -name file.bin ! -name data.bin ! -name konec.bin ! -name name.txt | sort)

# start_root NAME "PROGRAMS" ENV...: a private namespace in which the root is read-only, /tmp and
# /run are empty, the folder lies at /opt/Trivalon (writable, its writes kept in memory), the test
# X server's socket and $work/runtime are bound in; then the programs start there, in the folder,
# with the environment given and nothing else, each logged to $work/NAME-PROGRAM.log, its process
# id in $work/NAME-PROGRAM.pid. The namespace lasts until they end.
start_root() {
    local name=$1 programs=$2 last
    shift 2
    last=${programs##* }
    local number=${DISPLAY#:}
    number=${number%%.*}
    unshare -m bash -c '
        set -e
        root=$1 folder=$2 work=$3 name=$4 number=$5 programs=$6
        shift 6
        mount --bind "$root" "$root"
        mount -o remount,bind,ro "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount -t tmpfs -o mode=1777 none "$root/tmp"
        mount -t tmpfs none "$root/run"
        mkdir -p "$work/$name.layer"
        mount -t tmpfs none "$work/$name.layer"
        mkdir "$work/$name.layer/upper" "$work/$name.layer/work"
        mount -t tmpfs none "$root/opt"
        mkdir "$root/opt/Trivalon"
        mount -t overlay overlay -o "lowerdir=$folder,upperdir=$work/$name.layer/upper,workdir=$work/$name.layer/work" "$root/opt/Trivalon"
        mkdir -p "$root/tmp/.X11-unix" "$root/tmp/runtime" "$root/tmp/home"
        chmod 700 "$root/tmp/runtime"
        if [ -e "/tmp/.X11-unix/X$number" ]; then
            : >"$root/tmp/.X11-unix/X$number"
            mount --bind "/tmp/.X11-unix/X$number" "$root/tmp/.X11-unix/X$number"
        fi
        mount --bind "$work/runtime" "$root/tmp/runtime"
        for p in $programs; do
            chroot "$root" env -i HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime "$@" \
                sh -c "cd /opt/Trivalon && exec ./$p" >"$work/$name-$p.log" 2>&1 &
            echo $! >"$work/$name-$p.pid"
        done
        set +e
        for p in $programs; do
            wait "$(cat "$work/$name-$p.pid")"
            echo $? >"$work/$name-$p.status"
        done
    ' _ "$root" "$folder" "$work" "$name" "$number" "$programs" "$@" >"$work/$name.log" 2>&1 &
    nspid=$!
    for _ in $(seq 600); do
        [ -s "$work/$name-$last.pid" ] && return 0
        kill -0 "$nspid" 2>/dev/null || break
        sleep 0.1
    done
    fail "$name: the programs could not be started in the minimal system: $(tr '\n' ' ' <"$work/$name.log")"
    return 1
}

# ended NAME PROGRAM: the program's exit status, with what it said, if it has ended.
ended() {
    local pid
    pid=$(cat "$work/$1-$2.pid")
    kill -0 "$pid" 2>/dev/null && return 1
    for _ in $(seq 50); do [ -s "$work/$1-$2.status" ] && break; sleep 0.1; done
    echo "ended with status $(cat "$work/$1-$2.status" 2>/dev/null); it said: $(tr '\n' ' ' <"$work/$1-$2.log")"
}

# installs NAME TYPE: after the keys that press "Установить" went to the installer, the folder
# is installed into its own Trivalon folder, as seen from inside the namespace.
installs() {
    local pid copy got=""
    pid=$(cat "$work/$1-Install.pid")
    copy=/proc/$pid/root/opt/Trivalon/Trivalon
    for _ in $(seq 600); do
        got=$(cd "$copy" 2>/dev/null && find . -mindepth 1 | sort)
        [ "$got" = "$expected" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ "$got" = "$expected" ]; then
        pass "$1: Install installs the folder"
    else
        fail "$1: Install did not install the folder: $(diff <(echo "$expected") <(echo "$got") | head -n 10 | tr '\n' ' ')$(ended "$1" Install)"
    fi
}

stop_root() {
    for p in $2; do kill "$(cat "$work/$1-$p.pid" 2>/dev/null)" 2>/dev/null; done
    wait "$nspid"
}

mkdir "$work/runtime"
chmod 700 "$work/runtime"

# On X11.
if start_root x11 "Install Kovilan Author" DISPLAY="$DISPLAY"; then
    for p in Install Kovilan Author; do
        pid=$(cat "$work/x11-$p.pid")
        win=""
        for _ in $(seq 300); do
            win=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)
            [ -n "$win" ] && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if [ -n "$win" ]; then
            pass "x11: $p opens its window in the minimal system"
        else
            fail "x11: $p opened no window in the minimal system; $(ended x11 "$p" || echo "it runs")"
            continue
        fi
        if [ "$p" = Install ]; then
            # The drive list has the focus; the folder list, then the button.
            xdotool windowactivate --sync "$win" >/dev/null 2>&1 || xdotool windowfocus --sync "$win"
            xdotool key --clearmodifiers Tab Tab space
            installs x11
        fi
    done
    stop_root x11 "Install Kovilan Author"
fi

# on_wayland NAME "PROGRAMS": the programs started in the root on mutter's Wayland socket; a
# window is open once the compositor has configured its toplevel. Keys for the installer go to
# mutter's own window on the test X server, which hands them to the window it has focused.
on_wayland() {
    local name=$1 programs=$2 p nested
    start_root "$name" "$programs" WAYLAND_DISPLAY=trivalon-root QT_LOGGING_RULES=qt.qpa.wayland.debug=true || return
    for p in $programs; do
        for _ in $(seq 300); do
            grep -q 'xdg_toplevel.configure' "$work/$name-$p.log" && break
            kill -0 "$(cat "$work/$name-$p.pid")" 2>/dev/null || break
            sleep 0.1
        done
        if grep -q 'xdg_toplevel.configure' "$work/$name-$p.log" && ! ended "$name" "$p" >/dev/null; then
            pass "wayland: $p opens its window in the minimal system"
        else
            fail "wayland: $p opened no window in the minimal system; $(ended "$name" "$p" || echo "it runs")"
            continue
        fi
        if [ "$p" = Install ]; then
            for _ in $(seq 100); do
                grep -q 'xdg_toplevel.configure.*WindowActive' "$work/$name-$p.log" && break
                sleep 0.1
            done
            nested=$(xdotool search --onlyvisible --pid "$(pgrep -P "$mutterpid" -x mutter || echo "$mutterpid")" 2>/dev/null | head -n 1)
            [ -n "$nested" ] && xdotool windowactivate --sync "$nested" >/dev/null 2>&1
            xdotool key --clearmodifiers Tab Tab space
            installs "$name"
        fi
    done
    stop_root "$name" "$programs"
}

# On Wayland alone: mutter nested in the test X server, without Xwayland, on a private bus.
mkdir "$work/mutter"
env -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/runtime" HOME="$work/mutter" XDG_CONFIG_HOME="$work/mutter" \
    XDG_CACHE_HOME="$work/mutter" XDG_DATA_HOME="$work/mutter" GSETTINGS_BACKEND=memory \
    dbus-run-session -- mutter --wayland --nested --no-x11 --wayland-display=trivalon-root --sm-disable \
    >"$work/mutter.log" 2>&1 &
mutterpid=$!
for _ in $(seq 300); do
    [ -S "$work/runtime/trivalon-root" ] && break
    kill -0 "$mutterpid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -S "$work/runtime/trivalon-root" ]; then
    fail "wayland: mutter gave no Wayland socket: $(tr '\n' ' ' <"$work/mutter.log")"
else
    # Install comes first and alone, so that it has the keyboard.
    on_wayland wayland-install Install
    on_wayland wayland "Kovilan Author"
fi

exit $((failures > 0))
