# Shared by scripts/run, scripts/test and scripts/bench: install what is missing, then build.
# Sourced, not run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TRIVALON_BUILD:-$ROOT/build}

# Debian packages the build, the programs, the tests and the screenshots need: among them the
# desktops' pieces that the programs meet on people's machines (Qt's Wayland and GTK platform
# plugins, GNOME's compositor with Xwayland, a sound server and its event sounds, the desktops'
# fonts), and the tools that make and mount the file systems of the disks people install onto
# (FAT32 and exFAT sticks, NTFS partitions through ntfs-3g, btrfs, xfs).
PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libxcb1-dev libgl-dev
          xvfb openbox xdotool x11-utils x11-apps imagemagick fonts-dejavu-core
          dbus dbus-x11 at-spi2-core rsync libgif-dev
          qt6-wayland qt6-gtk-platformtheme mutter xwayland gsettings-desktop-schemas
          libcanberra-dev libcanberra-pulse sound-theme-freedesktop pulseaudio pulseaudio-utils sox
          fonts-cantarell fonts-noto-core desktop-file-utils
          dosfstools fusefat exfatprogs exfat-fuse ntfs-3g btrfs-progs xfsprogs)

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

# The libraries a distribution folder leaves to the system: the C library and the loader, the C++
# runtime (the graphics driver loads the system's newest into the same process), the graphics
# driver's front ends, the X11 and Wayland client libraries that the driver shares with the
# programs, fontconfig and FreeType (they read the system's font setup) and D-Bus (the session's
# bus). Everything these need is the system's too: a newer system library must not meet an older
# copy of its own dependency from the folder.
system_library() {
    case "$1" in
        ld-linux*|libc.so.*|libm.so.*|libdl.so.*|libpthread.so.*|librt.so.*|libresolv.so.*|libutil.so.*) ;;
        libstdc++.so.*|libgcc_s.so.*) ;;
        libGL.so.*|libEGL.so.*|libGLX.so.*|libOpenGL.so.*|libGLdispatch.so.*|libgbm.so.*|libdrm.so.*) ;;
        libX11.so.*|libX11-xcb.so.*|libxcb.so.*|libXau.so.*|libXdmcp.so.*) ;;
        libwayland-client.so.*|libwayland-cursor.so.*|libwayland-egl.so.*) ;;
        libfontconfig.so.*|libfreetype.so.*|libdbus-1.so.*) ;;
        *) return 1 ;;
    esac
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
        system_library "$name" || continue
        system[$name]=1
        while read -r dep _; do system[$dep]=1; done < <(ldd "${path_of[$name]}" | grep '=>')
    done
    for name in "${!path_of[@]}"; do
        echo "$name ${path_of[$name]} $([ -n "${system[$name]:-}" ] && echo system || echo bundled)"
    done | sort
}

# What the Windows build and its tests need: the mingw-w64 cross compiler, Debian's Qt host tools
# (moc, rcc, uic of the same Qt version), dpkg-dev to unpack Debian's source packages, Wine to run
# the programs, with its Tahoma and Marlett fonts, and zip for the archive.
WINDOWS_PACKAGES=(mingw-w64 qt6-base-dev-tools dpkg-dev wine wine64 fonts-wine zip)

# Where the Windows Qt and giflib are built once per machine, outside the clone.
windows_cache() {
    echo "${TRIVALON_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trivalon}"
}
