#!/usr/bin/env bash
# The Windows distribution folder as a user gets it: the zip unpacked into a new folder, run under
# a Wine prefix whose search path holds nothing but that folder (no Qt, no mingw-w64 runtime), each
# window an X window of its own. Each program opens its window; Install, started in the unpacked
# folder and pressed with the keyboard, installs that folder into its own "Trivalon" subfolder.
#
#   tests/tst_bundle_windows.sh ZIP     (inside scripts/xsession)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zip=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
check() { # check NAME COMMAND...
    if "${@:2}"; then passed=$((passed + 1)); echo "PASS   : $1"; else failed=$((failed + 1)); echo "FAIL!  : $1"; fi
}

unzip -q "$zip" -d "$work"
folder=$work/Trivalon-windows

# Waits for a visible X window with the title, up to 60 s (Wine starts slowly), and prints its id.
window_of() {
    local id
    for _ in $(seq 600); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}

run_in_wine() {
    TRIVALON_WINE_BARE=1 TRIVALON_WINE_DESKTOP=0 "$root/scripts/winesession" bash -c "$1"
}

# Each program from the folder, with nothing on the path: its window opens.
check "the programs open their windows with nothing on the path" run_in_wine '
    set -e
    cd "'"$folder"'"
    declare -A title=([Install]="Установка программы \"TRIVALON\"" [Kovilan]="Энциклопедия. Kovilan. Ввод пароля" [Author]="Автор")
    for p in Install Kovilan Author; do
        wine "$p.exe" >/dev/null 2>&1 &
        pid=$!
        ok=0
        for _ in $(seq 600); do
            xdotool search --onlyvisible --name "^${title[$p]}\$" >/dev/null 2>&1 && { ok=1; break; }
            kill -0 $pid 2>/dev/null || break
            sleep 0.1
        done
        wineserver -k || true
        wait $pid 2>/dev/null || true
        [ $ok = 1 ] || { echo "$p.exe opened no window" >&2; exit 1; }
    done
'

# Install, started in the unpacked folder: Tab to "Установить", Space; the folder is installed into
# its own Trivalon subfolder, less the four files, the source untouched. Wine's heap checks are
# on, and tell nothing of the shipped program: no memory used after it was freed, not even as the
# copy's threads end.
check "Install installs the unpacked folder" run_in_wine '
    set -e
    cd "'"$folder"'"
    heap=$(mktemp)
    WINEDEBUG=-all,warn+heap wine Install.exe >/dev/null 2>"$heap" &
    pid=$!
    win=
    for _ in $(seq 600); do
        win=$(xdotool search --onlyvisible --name "^Установка программы \"TRIVALON\"\$" 2>/dev/null | head -n 1 || true)
        [ -n "$win" ] && break
        sleep 0.1
    done
    [ -n "$win" ] || exit 1
    xdotool windowactivate --sync "$win" 2>/dev/null || true
    sleep 1
    xdotool key --window "$win" Tab Tab space
    for _ in $(seq 600); do
        [ -f Trivalon/Kovilan.exe ] && [ ! -e Trivalon/name.txt ] && break
        sleep 0.1
    done
    sleep 1
    wineserver -k || true
    wait $pid 2>/dev/null || true
    [ -f Trivalon/Kovilan.exe ] && [ -f Trivalon/readme.txt ]
    for f in file.bin data.bin konec.bin name.txt; do [ ! -e Trivalon/$f ] && [ -f $f ]; done
    cmp -s readme.txt Trivalon/readme.txt
    if grep -aE "^[0-9a-f]+:(warn|err):heap:" "$heap" >&2; then exit 1; fi
    rm -f "$heap"
'

echo "Totals: $passed passed, $failed failed"
[ "$failed" = 0 ]
