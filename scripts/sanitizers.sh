#!/usr/bin/env bash
# Builds the core and the C++ tests (the stress test among them) under each sanitizer preset of
# CMakePresets.json and runs them on a private sound server and virtual display (and the tests of
# PipeWire's own streams again on a private PipeWire):
#   asan   AddressSanitizer + UndefinedBehaviorSanitizer (leaks included)
#   tsan   ThreadSanitizer
#   rtsan  RealtimeSanitizer, built with clang's compile-time check of the real-time callbacks
# Exits non-zero on any failed test, any sanitizer report or any build warning.
#
#   bash scripts/sanitizers.sh [preset ...]      (default: asan tsan rtsan)
#
# Installs what is missing with apt-get (clang 22 comes from Debian 12's security suite; llvm-22
# brings llvm-symbolizer-22, the symbolizer its runtimes run, without which LeakSanitizer's
# built-in suppressions match nothing).
#
# The only suppressions are in tests/sanitizers/tsan.supp, for uninstrumented third-party
# libraries. ASan unwinds allocations fully (fast_unwind_on_malloc=0): glibc's dlerror buffer of
# an unloaded ALSA plugin then matches LeakSanitizer's built-in suppression for it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source scripts/lib.sh
presets=("$@")
((${#presets[@]})) || presets=(asan tsan rtsan)

packages=(
  build-essential cmake ninja-build pkg-config gdb
  clang-22 libclang-rt-22-dev llvm-22
  portaudio19-dev libasound2-dev libasound2-plugins libpulse-dev alsa-utils libsamplerate0-dev pulseaudio pulseaudio-utils
  nlohmann-json3-dev libgtest-dev libgmock-dev googletest
  libx11-dev libxtst-dev libxi-dev xvfb xdotool x11-utils
  libsystemd-dev libebur128-dev
  libpipewire-0.3-dev pipewire pipewire-bin wireplumber pipewire-pulse
)
for p in clang-22 libclang-rt-22-dev llvm-22; do
  debian_package_hints[$p]="comes from Debian 12's security suite (bookworm-security), which apt must list"
done
install_debian_packages "${packages[@]}"

# Temporary files and HOME in the caller's run folder, or in one of its own.
use_run_dir
private_home

# A server and display of their own, so that a test run beside this one is never disturbed.
export WENDREL_SOUND_DIR=${WENDREL_SOUND_DIR:-$repo/build/sound-sanitizers}
export WENDREL_X_DIR=${WENDREL_X_DIR:-$repo/build/x-sanitizers}
export WENDREL_XDISPLAY=${WENDREL_XDISPLAY:-auto}
start_test_services
# And a PipeWire of their own for the tests of PipeWire's own streams, which skip on PulseAudio.
pipewire_dir=$repo/build/sound-sanitizers-pipewire
on_exit "WENDREL_SOUND_SERVER=pipewire WENDREL_SOUND_DIR='$pipewire_dir' bash scripts/sound_server.sh stop >/dev/null 2>&1 || true"
pipewire_env=$(export WENDREL_SOUND_SERVER=pipewire WENDREL_SOUND_DIR=$pipewire_dir &&
  bash scripts/sound_server.sh start >&2 && bash scripts/sound_server.sh env)

jobs=$(nproc)
# junit NAME: sets junit to CTest's option for a JUnit file NAME.xml in WENDREL_RESULTS_DIR, when
# the caller keeps results (scripts/test.sh counts the tests with them).
junit() {
  junit=()
  [ -z "${WENDREL_RESULTS_DIR:-}" ] || junit=(--output-junit "$WENDREL_RESULTS_DIR/$1.xml")
}
failed=()
for preset in "${presets[@]}"; do
  echo "==> $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"

  # Reports go to files as well as failing their test: the PortAudio backend silences stderr
  # while PortAudio probes the devices, and a report written then would otherwise be lost.
  logs="$repo/build/$preset/sanitizer-reports"
  rm -rf "$logs"
  mkdir -p "$logs"
  # Not for rtsan: its own test provokes two reports on purpose, in child processes.
  if [ "$preset" != rtsan ]; then export WENDREL_SANITIZER_OPTIONS="log_path=$logs/report"; fi

  echo "==> $preset: tests"
  status=0
  # Tests on the sound server share its sinks, so they run one at a time after the others.
  junit "$preset-main"
  ctest --preset "$preset" -j"$jobs" -E SoundServer "${junit[@]}" || status=1
  junit "$preset-sound-server"
  ctest --preset "$preset" -R SoundServer "${junit[@]}" || status=1
  junit "$preset-pipewire"
  (eval "$pipewire_env" && ctest --preset "$preset" -R '^PipeWireDevices[.]' "${junit[@]}") || status=1
  unset WENDREL_SANITIZER_OPTIONS

  reports=$(grep -lE "ERROR: |WARNING: ThreadSanitizer|runtime error: " "$logs"/* 2>/dev/null || true)
  if [ -n "$reports" ]; then
    echo "==> $preset: sanitizer reports"
    for r in $reports; do cat "$r"; done
    status=1
  fi
  ((status == 0)) || failed+=("$preset")
done

if ((${#failed[@]})); then
  echo "==> FAILED under: ${failed[*]}" >&2
  exit 1
fi
echo "==> every sanitizer run is clean: ${presets[*]}"
