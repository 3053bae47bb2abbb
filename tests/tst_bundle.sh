#!/usr/bin/env bash
# Checks a distribution folder made by scripts/dist: the programs are stripped and look in lib/
# first, everything they and the bundled plugins need is found, the desktop entries are valid,
# and each program opens its window on the X server in $DISPLAY with the system's Qt hidden
# (a private mount namespace in which every Qt library and plugin of the system, and every
# system copy of a library that the folder carries, is covered by an empty file or folder),
# with an empty environment apart from DISPLAY, and maps Qt from the folder alone.
#
#   tests/tst_bundle.sh FOLDER      (run under scripts/xsession)
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

folder=$(cd "${1:?usage: tst_bundle.sh FOLDER}" && pwd)
programs=("${PROGRAMS[@]}")
failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; }

# --- The files -----------------------------------------------------------------------------

for p in "${programs[@]}"; do
    f=$folder/$p
    [ -x "$f" ] || { fail "$p is not an executable in the folder"; continue; }
    if readelf -d "$f" | grep -q '(RPATH).*\[\$ORIGIN/lib\]'; then
        pass "$p looks in \$ORIGIN/lib first"
    else
        fail "$p has no RPATH \$ORIGIN/lib: $(readelf -d "$f" | grep -E 'R(UN)?PATH')"
    fi
    if readelf -S "$f" | grep -qE '\.symtab|\.debug_'; then
        fail "$p is not stripped"
    else
        pass "$p is stripped"
    fi
done
for name in qt.conf desktop-entries lib plugins/platforms/libqxcb.so plugins/platforms/libqwayland-generic.so \
            plugins/imageformats/libqgif.so plugins/imageformats/libqico.so; do
    [ -e "$folder/$name" ] && pass "the folder has $name" || fail "the folder lacks $name"
done

# The README's table of what the folder needs from the system lists the packages that
# scripts/lib.sh leaves to the system, no more and no fewer.
table=$(awk '/^### What the folder needs from the system/ {on = 1; next} /^#/ {on = 0}
             on && /^\|/ {n = split($0, c, "|"); print c[n - 1]}' "$ROOT/README.md" |
        grep -oE '`[^`]+`' | tr -d '`' | sort -u)
listed=$(printf '%s\n' "${SYSTEM_PACKAGES[@]}" | sort -u)
if [ "$table" = "$listed" ]; then
    pass "the README's table lists the packages left to the system"
else
    fail "the README's table and SYSTEM_PACKAGES differ: $(diff <(echo "$table") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
fi

# The folder carries no library that the system provides through those packages: a newer system
# library (Mesa's, say) would be given the folder's older copy of one it shares.
for f in "$folder"/lib/*; do
    name=${f##*/}
    while read -r sys; do
        if system_library "$sys"; then
            fail "the folder carries $name, which the system has from $(dpkg -S "$(readlink -f "$sys")" 2>/dev/null | cut -d: -f1 || echo "a listed package")"
            break
        fi
    done < <(ldconfig -p | awk -v n="$name" '$1 == n && $2 ~ /x86-64/ {print $NF}')
done

# The folder ships no desktop entry and no file naming where it was made: an entry names the
# folder by its full path, and only desktop-entries, run where the user has put the folder, knows
# it.
shipped=$(find "$folder" -name '*.desktop')
[ -z "$shipped" ] && pass "the folder ships no desktop entry" || fail "the folder ships desktop entries: $shipped"
for made in "$folder" "$ROOT"; do
    named=$(grep -rlaF "$made" "$folder")
    [ -z "$named" ] && pass "no file of the folder names $made" || fail "files of the folder name $made: $named"
done

# desktop-entries, in a copy of the script in a folder of the given name, with a menu of its own.
# Each folder holds stand-ins for the programs that write down where they were started.
#   entries_in NAME [ARGS...] -> sets $dir, $menu, $status, $said
entries_in() {
    local name=$1
    shift
    dir=$scratch/$name
    menu=$scratch/menu-$((++menus))
    mkdir -p "$dir/desktop"
    cp "$folder/desktop-entries" "$dir/"
    for p in "${programs[@]}"; do
        printf '#!/bin/sh\npwd >"%s/started"\n' "$scratch" >"$dir/$p"
        chmod 755 "$dir/$p"
    done
    said=$(XDG_DATA_HOME=$menu "$dir/desktop-entries" "$@" 2>&1)
    status=$?
}
# What GLib reads from an entry: its working folder and its icon, one a line; nothing when it
# cannot load the entry.
glib_reads() {
    /usr/bin/python3 - "$1" <<'PY'
import sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
if info is not None:
    print(info.get_string("Path"))
    print(info.get_icon().get_file().get_path())
PY
}
# The entries in $menu are three valid ones for the folder $dir: desktop-file-validate finds
# nothing to say, and the installer's entry, launched as GNOME launches it (gio launch), starts
# the program in the folder, with the folder's icon.
check_entries() {
    local what=$1 e out read
    local written=("$menu"/applications/*.desktop)
    if [ ${#written[@]} -ne 3 ] || [ ! -e "${written[0]}" ]; then
        fail "$what: the menu has not three entries: $(ls "$menu/applications" 2>&1 | tr '\n' ' ')"
        return
    fi
    if ! out=$(desktop-file-validate "${written[@]}" 2>&1) || [ -n "$out" ]; then
        fail "$what: desktop-file-validate: $out"
        return
    fi
    e=$menu/applications/trivalon-install.desktop
    read=$(glib_reads "$e")
    if [ "$read" != "$dir"$'\n'"$dir/desktop/install.png" ]; then
        fail "$what: GLib reads the working folder and icon as [$read]: $(cat "$e")"
        return
    fi
    rm -f "$scratch/started"
    if ! out=$(gio launch "$e" 2>&1); then
        fail "$what: gio launch: $out"
        return
    fi
    for _ in $(seq 100); do [ -s "$scratch/started" ] && break; sleep 0.05; done
    if [ "$(cat "$scratch/started" 2>/dev/null)" = "$dir" ]; then
        pass "$what: three valid entries that start the program in the folder"
    else
        fail "$what: the installer's entry started [$(cat "$scratch/started" 2>/dev/null)]: $(cat "$e")"
    fi
}
scratch=$(mktemp -d)
menus=0

# Folder names users have: each gets entries in the folder and in the menu.
names=('Trivalon "Gold" $HOME %f \game'
       'Игры/Тривалон 100%'
       "it's a \`game\` (copy) #2; [x]=y"
       'Trivalon ends in a space '
       '%%')
for name in "${names[@]}"; do
    entries_in "$name"
    if [ "$status" -ne 0 ]; then
        fail "desktop-entries in a folder named $name failed: $said"
        continue
    fi
    check_entries "desktop-entries in a folder named $name"
    cmp -s "$dir/desktop/trivalon-install.desktop" "$menu/applications/trivalon-install.desktop" ||
        fail "desktop-entries in a folder named $name: the folder's entry differs from the menu's"
done

# Names that no valid entry can hold: not UTF-8 (Windows-1251), a line break at the end (which a
# shell's command substitution would drop, naming the sibling folder without it) or inside, a tab.
# Each is refused with a reason, and nothing is written, neither there nor in the sibling.
refused=($'\xd2\xf0\xe8\xe2\xe0\xeb\xee\xed' $'Trivalon\n' $'Tri\nvalon' $'Tri\tvalon')
for name in "${refused[@]}"; do
    shown=$(printf '%q' "$name")
    mkdir -p "$scratch/${name%$'\n'}"
    entries_in "$name"
    written=$(find "$dir" "$scratch/${name%$'\n'}" "$menu" -name '*.desktop' 2>/dev/null)
    if [ "$status" -eq 0 ]; then
        fail "desktop-entries in a folder named $shown reported success: $said"
    elif [ -n "$written" ]; then
        fail "desktop-entries in a folder named $shown wrote $written"
    elif ! grep -q 'cannot name' <<<"$said"; then
        fail "desktop-entries in a folder named $shown gave no reason: $said"
    else
        pass "desktop-entries refuses a folder named $shown and writes nothing"
    fi
done

# A folder that cannot be written (unpacked by root into /opt, a disc): the entries go into the
# menu alone; --here says it cannot. Root writes wherever permissions say no, so for root the
# folder is a read-only mount in a namespace of its own.
readonly_run() { # folder, menu, arguments...
    local d=$1 m=$2
    shift 2
    if [ "$(id -u)" -eq 0 ]; then
        unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift &&
                          XDG_DATA_HOME=$0 "$@"' "$m" "$d" "$d/desktop-entries" "$@"
    else
        chmod -R a-w "$d"
        XDG_DATA_HOME=$m "$d/desktop-entries" "$@"
        local s=$?
        chmod -R u+w "$d"
        return $s
    fi
}
dir=$scratch/'Только для чтения'
menu=$scratch/menu-readonly
mkdir -p "$dir/desktop"
cp "$folder/desktop-entries" "$dir/"
for p in "${programs[@]}"; do printf '#!/bin/sh\npwd >"%s/started"\n' "$scratch" >"$dir/$p"; chmod 755 "$dir/$p"; done
if ! unshare -m true 2>/dev/null && [ "$(id -u)" -eq 0 ]; then
    skip "desktop-entries in a read-only folder: this machine refuses a private mount namespace"
elif ! said=$(readonly_run "$dir" "$menu" 2>&1); then
    fail "desktop-entries in a read-only folder failed: $said"
else
    check_entries "desktop-entries in a read-only folder"
    [ -z "$(find "$dir" -name '*.desktop')" ] || fail "desktop-entries wrote into the read-only folder"
    if said=$(readonly_run "$dir" "$scratch/menu-readonly-here" --here 2>&1); then
        fail "desktop-entries --here in a read-only folder reported success: $said"
    else
        pass "desktop-entries --here in a read-only folder says it cannot: $said"
    fi
fi

# --remove takes the entries out of the menu again.
entries_in 'Trivalon'
XDG_DATA_HOME=$menu "$dir/desktop-entries" --remove >/dev/null
[ -z "$(ls "$menu/applications")" ] && pass "desktop-entries --remove empties the menu again" \
                                    || fail "desktop-entries --remove left $(ls "$menu/applications")"
rm -rf "$scratch"

for e in "$folder"/desktop/*.png; do
    [ "$(identify -format '%m %w' "$e" 2>/dev/null)" = "PNG 32" ] || fail "$(basename "$e") is not a 32-pixel PNG icon"
done

# --- With the system's Qt hidden -------------------------------------------------------------

# The namespace: root makes one directly; an ordinary user through a user namespace of its own.
ns=(unshare -m)
[ "$(id -u)" -eq 0 ] || ns=(unshare -r -m)
qtplugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
qtdir=$(dirname "$qtplugins")
libdir=$(dirname "$qtdir")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/empty"
mkdir "$work/emptydir"

if ! why=$("${ns[@]}" true 2>&1); then
    skip "the runs with the system's Qt hidden: this machine refuses a private mount namespace ($why)"
    exit $((failures > 0))
fi

# The libraries the folder must carry, as this machine sees the programs' and plugins' needs.
mapfile -t files < <(find "$folder/plugins" -name '*.so' | sort)
files=("${programs[@]/#/$folder/}" "${files[@]}")
carried=$(share_libraries "${files[@]}" | awk '$3 == "bundled" {print $1}')
missing=""
for name in $carried; do [ -e "$folder/lib/$name" ] || missing+=" $name"; done
[ -z "$missing" ] && pass "the folder carries every library the system does not provide" \
                  || fail "the folder lacks$missing"
carried=$( (echo "$carried"; ls "$folder/lib") | sort -u)

# mount needs some of the libraries that get covered, so a copy of it with its own libraries
# does the covering.
mkdir "$work/mount"
cp /usr/bin/mount "$work/mount/"
ldd /usr/bin/mount | awk '$2 == "=>" {print $3} $1 ~ /^\// {print $1}' | xargs -r cp -L -t "$work/mount/"

# One namespace for all the checks. Inside it the system's Qt plugins are an empty folder, and
# every Qt library of the system and every system copy of a library that the folder carries (or
# must carry) is an empty file. Then ldd of each program and plugin (a plugin is loaded into a program, whose
# search path is lib/), and the three programs started side by side in the folder, each with an
# empty environment apart from DISPLAY; the namespace lasts until they end.
(cd "$folder" && exec "${ns[@]}" bash -c '
    set -e
    work=$1 folder=$2 libdir=$3 qtdir=$4 carried=$5
    shift 5
    mount() { "$work"/mount/ld-linux-*.so.* --library-path "$work/mount" "$work/mount/mount" "$@"; }
    mount -t tmpfs -o size=1k none "$qtdir" 2>/dev/null || mount --bind "$work/emptydir" "$qtdir"
    declare -A covered=()
    for f in "$libdir"/libQt6*.so* $carried; do
        sys=$libdir/${f##*/}
        [ -e "$sys" ] || continue
        real=$(readlink -f "$sys")
        [ -s "$real" ] && [ -z "${covered[$real]:-}" ] || continue
        mount --bind "$work/empty" "$real"
        covered[$real]=1
    done
    for f; do
        echo "== $f"
        case "$f" in
            */plugins/*) env -i LD_LIBRARY_PATH="$folder/lib" ldd "$f" 2>&1 || true ;;
            *) env -i ldd "$f" 2>&1 || true ;;
        esac
    done >"$work/ldd"
    for p in Install Kovilan Author; do
        env -i DISPLAY="$DISPLAY" "./$p" >"$work/$p.log" 2>&1 &
        echo $! >"$work/$p.pid"
    done
    wait
' _ "$work" "$folder" "$libdir" "$qtdir" "$carried" "${files[@]}") >"$work/ns.log" 2>&1 &
nspid=$!
for _ in $(seq 600); do
    [ -s "$work/Author.pid" ] && break
    kill -0 "$nspid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -s "$work/Author.pid" ]; then
    skip "the runs with the system's Qt hidden: the system's Qt cannot be covered here: $(tr '\n' ' ' <"$work/ns.log")"
    wait "$nspid"
    exit $((failures > 0))
fi

# Every library the programs and the plugins need is found, the Qt ones in the folder.
for f in "${files[@]}"; do
    rel=${f#"$folder"/}
    deps=$(awk -v f="== $f" '/^== / {on = ($0 == f); next} on' "$work/ldd")
    if [ -z "$deps" ]; then
        fail "$rel: ldd said nothing"
    elif bad=$(grep -vE '=> /|^[[:space:]]*(/|linux-vdso)' <<<"$deps"); then
        fail "$rel: $(tr -s ' \t\n' ' ' <<<"$bad")"
    elif grep 'libQt6' <<<"$deps" | grep -vqF "=> $folder/lib/"; then
        fail "$rel finds Qt outside the folder: $(grep libQt6 <<<"$deps" | grep -vF "$folder/lib/" | tr -s ' \t\n' ' ')"
    else
        pass "$rel: ldd finds everything it needs, Qt in the folder"
    fi
done

# Each window appears; the program has mapped Qt, its libraries and its plugins from the folder
# alone, and runs in the folder.
for p in "${programs[@]}"; do
    pid=$(cat "$work/$p.pid")
    win=""
    for _ in $(seq 300); do
        win=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)
        [ -n "$win" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$win" ]; then
        fail "$p opened no window with the system's Qt hidden; it said: $(tr '\n' ' ' <"$work/$p.log")"
        continue
    fi
    maps=$(sed -n 's|^[^/]*\(/.*\)$|\1|p' "/proc/$pid/maps" | sort -u)
    outside=$(grep -E 'libQt6|/qt6/|/plugins/' <<<"$maps" | grep -vF "$folder/")
    for name in $carried; do
        outside+=$(grep -F "/$name" <<<"$maps" | grep -vF "$folder/")
    done
    # Every library mapped from outside the folder, those Qt opens itself (libXcursor) among
    # them, comes from the packages left to the system.
    unlisted=""
    while read -r lib; do
        system_library "$lib" || unlisted+=" $lib"
    done < <(grep -E '\.so(\.|$)' <<<"$maps" | grep -vF "$folder/")
    [ -z "$unlisted" ] || fail "$p maps libraries that no package of the README's table provides:$unlisted"
    cwd=$(readlink "/proc/$pid/cwd")
    if [ -n "$outside" ]; then
        fail "$p maps libraries from outside the folder: $(tr '\n' ' ' <<<"$outside")"
    elif ! grep -qxF "$folder/lib/libQt6Core.so.6" <<<"$maps" || ! grep -qxF "$folder/plugins/platforms/libqxcb.so" <<<"$maps"; then
        fail "$p does not map Qt and its X11 plugin from the folder: $(grep -E 'Qt6|plugins' <<<"$maps" | tr '\n' ' ')"
    elif [ "$cwd" != "$folder" ]; then
        fail "$p runs in $cwd, not in the folder"
    else
        pass "$p opens its window with the system's Qt hidden, Qt mapped from the folder alone"
    fi
done
for p in "${programs[@]}"; do kill "$(cat "$work/$p.pid")" 2>/dev/null; done
wait "$nspid"

exit $((failures > 0))
