# Shared by scripts/run, scripts/test and scripts/bench: install what is missing, then build.
# Sourced, not run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TRIVALON_BUILD:-$ROOT/build}

# Debian packages the build, the programs, the tests and the screenshots need: among them the
# desktops' pieces that the programs meet on people's machines (Qt's Wayland and GTK platform
# plugins, GNOME's compositor with Xwayland, a sound server and its event sounds, the desktops'
# fonts), GLib's launcher and reader of desktop entries, debootstrap, which makes the minimal
# system the distribution folder is tried on, and the tools that make and mount the file systems of
# the disks people install onto (FAT32 and exFAT sticks, NTFS partitions through ntfs-3g, ext4,
# btrfs, xfs), strace with Python, which record and replay what the programs write for the
# crash-state test, and libfuse3 with its tools, for the recorder of block writes under a loop device.
PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libxcb1-dev libgl-dev
          xvfb openbox xdotool x11-utils x11-apps imagemagick fonts-dejavu-core
          dbus dbus-x11 at-spi2-core rsync
          qt6-wayland qt6-gtk-platformtheme mutter xwayland gsettings-desktop-schemas
          libcanberra-dev libcanberra-pulse sound-theme-freedesktop pulseaudio pulseaudio-utils sox
          fonts-cantarell fonts-noto-core desktop-file-utils libglib2.0-bin python3-gi debootstrap
          dosfstools fusefat exfatprogs exfat-fuse ntfs-3g btrfs-progs xfsprogs e2fsprogs
          python3 strace libfuse3-dev fuse3)

# The programs, as CMake and the distribution folder name them.
PROGRAMS=(Install Kovilan Author)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
    local missing=()
    local p
    for p in "${PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

# build [type [cmake options...]]: configures $BUILD and builds everything, tests included.
build() {
    configure "$@"
    cmake --build "$BUILD" --parallel "$(nproc)"
}

# build_programs [type [cmake options...]]: the same for the three programs alone.
build_programs() {
    configure "$@"
    cmake --build "$BUILD" --parallel "$(nproc)" --target "${PROGRAMS[@]}"
}

configure() {
    local type=${1:-RelWithDebInfo}
    shift || true
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
}

# The Debian packages a distribution folder leaves to the system, as the README's table "What the
# folder needs from the system" lists them (tests/tst_bundle.sh checks that the two agree): the C
# library and the loader, the C++ runtime (the graphics driver loads the system's newest into the
# same process), the graphics driver's front ends and the X11 and Wayland client libraries it
# shares with the programs (among them the xcb extensions Mesa uses), what Qt loads at run time
# without naming it (libXcursor for the cursor themes, the keyboard descriptions of xkb-data),
# fontconfig and FreeType (they read the system's font setup) with a Cyrillic font, D-Bus (the
# session's bus) and the libraries all these need in turn: a newer system library must not meet
# an older copy of its own dependency from the folder.
SYSTEM_PACKAGES=(libc6
                 libstdc++6 libgcc-s1
                 libegl1 libglx0 libopengl0 libglvnd0
                 libx11-6 libx11-xcb1 libxcb1 libxau6 libxdmcp6
                 libxcb-glx0 libxcb-randr0 libxcb-shm0 libxcb-sync1 libxcb-xfixes0
                 libwayland-client0 libwayland-cursor0 libwayland-egl1
                 libxcursor1 xkb-data
                 libfontconfig1 libfreetype6 fonts-dejavu-core
                 libdbus-1-3
                 zlib1g libpng16-16 libbrotli1 libexpat1 libffi8 libbsd0 libmd0 libsystemd0 libcap2
                 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1 libpcre2-8-0 libuuid1)

# system_package_closure: the listed packages and every installed package they depend on, one a
# line. On a machine that has the listed packages, Debian's dependencies guarantee all of these.
system_package_closure() {
    dpkg-query -W -f='${Package}\t${db:Status-Abbrev}\t${Pre-Depends}, ${Depends}\n' |
        awk -F'\t' -v want="${SYSTEM_PACKAGES[*]}" '
            $2 ~ /^ii/ { installed[$1] = 1; deps[$1] = deps[$1] "," $3 }
            END {
                n = split(want, stack, " ")
                for (i = 1; i <= n; i++) seen[stack[i]] = 1
                while (n > 0) {
                    p = stack[n--]
                    m = split(deps[p], d, /[,|]/)
                    for (j = 1; j <= m; j++) {
                        x = d[j]; sub(/\(.*\)/, "", x); gsub(/[ \t]/, "", x); sub(/:.*/, "", x)
                        if (x != "" && installed[x] && !seen[x]) { seen[x] = 1; stack[++n] = x }
                    }
                }
                for (p in seen) print p
            }' | sort
}

# Every file of those packages, gathered once per shell.
declare -gA SYSTEM_FILES=()
load_system_files() {
    [ ${#SYSTEM_FILES[@]} -eq 0 ] || return 0
    local f
    while read -r f; do
        [ -n "$f" ] && SYSTEM_FILES[$f]=1
    done < <(system_package_closure | xargs dpkg-query -L 2>/dev/null | grep '^/')
}

# system_library PATH: whether the library at PATH is the system's: a file of a listed package or
# of one they depend on (the package may name it under /lib or /usr/lib). ICU alone is carried
# although Mesa's LLVM brings the system's through libxml2: each ICU release has sonames of its
# own (libicuuc.so.72), so a system ICU of another release never meets the folder's copy, and a
# later Debian has no ICU 72 to leave it to.
system_library() {
    load_system_files
    local real
    case "${1##*/}" in libicu*) return 1 ;; esac
    real=$(readlink -f "$1")
    [ -n "${SYSTEM_FILES[$real]:-}" ] || [ -n "${SYSTEM_FILES[${real#/usr}]:-}" ]
}

# share_libraries FILE...: "name path system|bundled" for every library the files need (ldd
# follows every library's own needs), with where this machine has it. Fails on one it lacks.
share_libraries() {
    local -A path_of=() system=()
    local name path dep
    while read -r name _ path _; do
        [ "$path" != not ] || { echo "this machine lacks $name" >&2; return 1; }
        path_of[$name]=$path
    done < <(for f in "$@"; do ldd "$f"; done | grep '=>')
    for name in "${!path_of[@]}"; do
        system_library "${path_of[$name]}" || continue
        system[$name]=1
        while read -r dep _; do system[$dep]=1; done < <(ldd "${path_of[$name]}" | grep '=>')
    done
    for name in "${!path_of[@]}"; do
        echo "$name ${path_of[$name]} $([ -n "${system[$name]:-}" ] && echo system || echo bundled)"
    done | sort
}

# What the Windows build and its tests need: the mingw-w64 cross compiler, Debian's Qt host tools
# (moc, rcc, uic of the same Qt version), dpkg-dev to unpack Debian's source packages, Wine to run
# the programs, with its Tahoma and Marlett fonts, zip for the archive, and tesseract with its
# Russian data, which reads Author's credits back from the window as Wine draws them.
WINDOWS_PACKAGES=(mingw-w64 qt6-base-dev-tools dpkg-dev wine wine64 fonts-wine zip tesseract-ocr tesseract-ocr-rus)

# Where the Windows Qt is built once per machine, outside the clone.
windows_cache() {
    echo "${TRIVALON_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trivalon}"
}

# The Windows build: Qt for Windows from the cache (built there by scripts/windows-qt
# when missing), then the project cross-built into $WINDOWS_BUILD. Its tests run under Wine
# (scripts/wine-run), inside scripts/winesession.
WINDOWS_BUILD=${TRIVALON_WINDOWS_BUILD:-$ROOT/build-windows}

# windows_configure [type [cmake options...]]: sets WINDOWS_QT and configures $WINDOWS_BUILD.
windows_configure() {
    local type=${1:-Release}
    shift || true
    local what path
    while read -r what path; do
        case "$what" in
            qt) WINDOWS_QT=$path ;;
        esac
    done < <("$ROOT/scripts/windows-qt")
    [ -n "${WINDOWS_QT:-}" ] || { echo "scripts/windows-qt gave no Qt for Windows" >&2; return 1; }
    export WINDOWS_QT
    local toolchain=$WINDOWS_QT/lib/cmake/Qt6/qt.toolchain.cmake
    # CMake keeps the toolchain of a build folder's first configuration: a folder made against
    # another Qt for Windows (other build settings) is made again.
    if [ -f "$WINDOWS_BUILD/CMakeCache.txt" ] &&
            [ "$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$WINDOWS_BUILD/CMakeCache.txt")" != "$toolchain" ]; then
        rm -rf "$WINDOWS_BUILD"
    fi
    cmake -S "$ROOT" -B "$WINDOWS_BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$ROOT/scripts/wine-run" "$@" >/dev/null
}

# windows_build [type [cmake options...]]: everything, tests included.
windows_build() {
    windows_configure "$@"
    cmake --build "$WINDOWS_BUILD" --parallel "$(nproc)"
}

# The folders of the DLLs that a mingw-w64 program needs besides Qt's: the C++ runtime and the
# threads library.
mingw_runtime_dirs() {
    local dll
    for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
        dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)"
    done | sort -u
}
