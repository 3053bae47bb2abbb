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

entries=("$folder"/desktop/*.desktop)
if [ ${#entries[@]} -eq 3 ] && [ -e "${entries[0]}" ]; then
    if out=$(desktop-file-validate "${entries[@]}" 2>&1) && [ -z "$out" ]; then
        pass "the three desktop entries are valid"
    else
        fail "desktop-file-validate: $out"
    fi
    for e in "${entries[@]}"; do
        grep -qxF "Path=$folder" "$e" || fail "$(basename "$e") does not start its program in the folder"
    done
    for p in "${programs[@]}"; do
        grep -qF "Exec=\"$folder/$p\"" "$folder"/desktop/*.desktop || fail "no desktop entry starts $p"
    done
else
    fail "the folder does not carry three desktop entries: ${entries[*]}"
fi
# The script writes valid entries wherever the folder stands, whatever its path holds, and puts
# them in the user's menu and takes them out again.
# The program an entry's Exec names: the value's backslashes undoubled, then its one quoted
# argument unquoted, %% read as %.
exec_program() {
    sed -n 's/^Exec=//p' "$1" | sed 's/\\\\/\\/g; s/^"//; s/"$//; s/\\\([\\"`$]\)/\1/g; s/%%/%/g'
}
odd=$(mktemp -d)/'Trivalon "Gold" $HOME %f \game'
mkdir -p "$odd"
cp "$folder/desktop-entries" "$odd/"
if XDG_DATA_HOME="$odd/data" "$odd/desktop-entries" >/dev/null && out=$(desktop-file-validate "$odd"/desktop/*.desktop 2>&1) &&
   [ -z "$out" ] && [ "$(ls "$odd/data/applications" | wc -l)" = 3 ] &&
   [ "$(exec_program "$odd/desktop/trivalon-install.desktop")" = "$odd/Install" ]; then
    pass "desktop-entries writes valid entries for a folder named $(basename "$odd")"
else
    fail "desktop-entries in a folder named $(basename "$odd"): $out $(cat "$odd"/desktop/trivalon-install.desktop)"
fi
XDG_DATA_HOME="$odd/data" "$odd/desktop-entries" --remove >/dev/null
[ -z "$(ls "$odd/data/applications")" ] && pass "desktop-entries --remove empties the menu again" \
                                        || fail "desktop-entries --remove left $(ls "$odd/data/applications")"
rm -rf "$(dirname "$odd")"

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
