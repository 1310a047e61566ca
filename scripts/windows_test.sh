#!/usr/bin/env bash
# Builds the engine core, its Windows layers and the C++ tests for Windows x64 with mingw-w64, and
# runs the tests under Wine, whose audio driver plays into a private PulseAudio sound server.
# Installs the Debian packages it needs (as root, or with sudo), and PortAudio for Windows (MME and
# WASAPI) and libebur128 from Debian's source packages into build/windows-deps, where later runs
# find them; the sources are fetched with a private apt configuration, so nothing under /etc
# changes. Exits non-zero when anything fails.
#
#   WENDREL_WERROR=ON|OFF    warnings as errors (default ON)
#   WENDREL_SOUND_DIR        the sound server's folder (default build/windows-sound)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$repo/build/windows-x64
deps=$repo/build/windows-deps
werror=${WENDREL_WERROR:-ON}
source scripts/lib.sh

packages=(
  cmake ninja-build
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  wine64 dpkg-dev
  googletest nlohmann-json3-dev
  pulseaudio pulseaudio-utils
)

# apt-get source needs source entries. The machine's own apt configuration is left as it is: a
# private one, in a temporary folder, mirrors the machine's binary entries (same archives,
# releases and components) as source entries, with package lists of its own.
fetch_debian_source() {
  local package=$1 dest=$2 apt
  apt=$(mktemp -d)
  mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >>"$apt/sources/deb-src.sources"
    echo >>"$apt/sources/deb-src.sources"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt/sources/deb-src.list"
  done
  local opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources"
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Dir::Cache::pkgcache=
    -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User="$(id -un)")
  local status=0
  { apt-get "${opts[@]}" update -qq && (cd "$dest" && apt-get "${opts[@]}" source -qq "$package"); } \
    >"$dest/fetch.log" 2>&1 || status=$?
  rm -rf "$apt"
  if ((status)); then
    cat "$dest/fetch.log" >&2
    return 1
  fi
}

# The unpacked source's folder of a package under build/windows-deps/src/PACKAGE, or nothing.
unpacked_source() {
  local d
  for d in "$deps/src/$1/$1"-*/; do
    [ -d "$d" ] && { echo "$d"; return 0; }
  done
  return 0
}

# The source of a Debian package, fetched at the first run.
debian_source() {
  local package=$1 src
  src=$(unpacked_source "$package")
  if [ -z "$src" ]; then
    echo "==> fetching $package's Debian source package" >&2
    rm -rf "${deps:?}/src/$package"
    mkdir -p "$deps/src/$package"
    if ! fetch_debian_source "$package" "$deps/src/$package"; then
      # A mirror that lacks the Debian changes of a release may still hold the upstream tarball,
      # which is all the Windows build needs.
      local orig
      for orig in "$deps/src/$package/${package}_"*.orig.tar.*; do
        [ -f "$orig" ] || continue
        echo "==> unpacking the upstream source $(basename "$orig") alone" >&2
        tar -xf "$orig" -C "$deps/src/$package"
      done
    fi
    src=$(unpacked_source "$package")
    [ -n "$src" ] || { echo "error: no $package-* folder in $deps/src/$package after the fetch" >&2; return 1; }
  fi
  echo "$src"
}

# Rebuilt only when the recipe changes; delete build/windows-deps to fetch the source again.
build_portaudio() {
  local stamp recipe
  recipe=$(cat cmake/portaudio-windows/CMakeLists.txt cmake/mingw-w64-x86_64.cmake | sha256sum | cut -d' ' -f1)
  stamp=$deps/portaudio/recipe.sha256
  if [ -f "$deps/portaudio/lib/libportaudio.a" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$recipe" ]; then
    echo "==> PortAudio for Windows: cached in $deps/portaudio"
    return 0
  fi
  local src
  src=$(debian_source portaudio19)
  echo "==> building PortAudio for Windows (MME, WASAPI) from $src"
  rm -rf "$deps/portaudio-build" "$deps/portaudio"
  cmake -S cmake/portaudio-windows -B "$deps/portaudio-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DPORTAUDIO_SOURCE_DIR="$src" -DCMAKE_INSTALL_PREFIX="$deps/portaudio" >/dev/null
  cmake --build "$deps/portaudio-build" >/dev/null
  cmake --install "$deps/portaudio-build" >/dev/null
  echo "$recipe" >"$stamp"
}

# libebur128, the slots' loudness measure, the same way.
build_ebur128() {
  local stamp recipe src
  recipe=$(cat cmake/ebur128-windows/CMakeLists.txt cmake/mingw-w64-x86_64.cmake | sha256sum | cut -d' ' -f1)
  stamp=$deps/ebur128/recipe.sha256
  if [ -f "$deps/ebur128/lib/libebur128.a" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$recipe" ]; then
    echo "==> libebur128 for Windows: cached in $deps/ebur128"
    return 0
  fi
  src=$(debian_source libebur128)
  echo "==> building libebur128 for Windows from $src"
  rm -rf "$deps/ebur128-build" "$deps/ebur128"
  cmake -S cmake/ebur128-windows -B "$deps/ebur128-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DEBUR128_SOURCE_DIR="$src" -DCMAKE_INSTALL_PREFIX="$deps/ebur128" >/dev/null
  cmake --build "$deps/ebur128-build" >/dev/null
  cmake --install "$deps/ebur128-build" >/dev/null
  echo "$recipe" >"$stamp"
}

wine_dir() {
  local d
  for d in /usr/lib/wine /usr/lib64/wine; do
    [ -x "$d/wineserver" ] && { echo "$d"; return; }
  done
  dirname "$(command -v wineserver)"
}

# prefix_processes PATTERN: "pid command" of the processes whose WINEPREFIX is this run's prefix and
# whose command line matches PATTERN (an extended regular expression).
prefix_processes() {
  local pid cmd
  for pid in $(pgrep -f -- "$1" || true); do
    [ "$pid" -ne $$ ] || continue
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's/ *$//') || continue
    echo "$pid $cmd"
  done
}

install_debian_packages "${packages[@]}"
# Temporary files and HOME (where Wine would add menu entries and MIME types) in the caller's run
# folder, or in one of its own.
use_run_dir
private_home
build_portaudio
build_ebur128

echo "==> configuring and building (preset windows-x64, warnings as errors: $werror)"
cmake --preset windows-x64 -DWENDREL_WERROR="$werror" >/dev/null
cmake --build --preset windows-x64

# A private Wine prefix, no X display (the tests need none), no Wine chatter, no Mono or Gecko
# (nothing here needs .NET or HTML, and looking for them slows the prefix's creation), and no menu
# entries or file associations for the desktop.
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export DISPLAY=
unset WAYLAND_DISPLAY
wine=$(wine_dir)
export WENDREL_SOUND_DIR=${WENDREL_SOUND_DIR:-$repo/build/windows-sound}
mkdir -p "$WINEPREFIX"
# A Wine process still at work in this prefix (another run in this clone, or one killed before it
# could stop its server) would share the prefix's registry and sound devices with these tests.
if leftover=$(prefix_processes '\.exe( |$)|wineserver') && [ -n "$leftover" ]; then
  echo "error: Wine processes of an earlier run still use $WINEPREFIX; stop them first:" >&2
  echo "$leftover" >&2
  exit 1
fi
# Upstream's wineserver keeps its socket in /tmp/.wine-<uid>/server-<device>-<inode of the prefix>,
# whatever TMPDIR says; once it has stopped, that folder goes, and the parent too when no other
# prefix uses it. (Debian's keeps it in TMPDIR, the run folder, under the name the prefix's file
# `wineserver` gives.)
read -r prefix_device prefix_inode < <(stat -c '%d %i' "$WINEPREFIX")
wine_socket_dir=$(printf '/tmp/.wine-%d/server-%x-%x' "$(id -u)" "$prefix_device" "$prefix_inode")
on_exit "rm -rf '$wine_socket_dir'; rmdir '$(dirname "$wine_socket_dir")' 2>/dev/null || true"
on_exit "bash scripts/sound_server.sh stop >/dev/null 2>&1 || true"
on_exit "'$wine/wineserver' -k >/dev/null 2>&1 || true"

echo "==> starting the private sound server and Wine"
bash scripts/sound_server.sh start
eval "$(bash scripts/sound_server.sh env)"
# One server for every test process, instead of one started and torn down per test. Its
# background services start with the first Wine process and inherit its output: started here on
# /dev/null, they never hold CTest's pipes open. That first process boots the prefix by itself (and
# makes it when it is missing); a boot asked for on top (`wineboot -i`) starts a second service
# manager, which answers no service start, and every test process then waits 3 s for COM's RpcSs
# service before its audio driver loads: in a prefix made by an earlier run, the sound tests' device
# listings overran their deadline.
"$wine/wineserver" -p
"$wine/wine64" cmd /c exit >/dev/null 2>&1
managers=$(prefix_processes 'services\.exe$')
if [ "$(grep -c . <<<"$managers")" -ne 1 ]; then
  echo "error: the Wine prefix runs $(grep -c . <<<"$managers") service managers, not one:" >&2
  echo "$managers" >&2
  exit 1
fi

echo "==> C++ tests under Wine"
# A test whose Wine process fails to start under load (no output, 0.00 s) gets one more run; a
# test that fails twice fails the script.
junit=()
[ -z "${WENDREL_RESULTS_DIR:-}" ] || junit=(--output-junit "$WENDREL_RESULTS_DIR/windows.xml")
ctest --preset windows-x64 -j"$(nproc)" --repeat until-pass:2 "${junit[@]}"
