#!/usr/bin/env bash
# Sets up everything the engine needs on a fresh Debian machine (as root, or with sudo), then
# builds it: Debian packages, a Python 3.13 virtual environment in .venv with the module
# installed, and the C++ build with its tests in build/cpp.
#
#   WENDREL_WERROR=ON   treat build warnings as errors (CI sets it)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source scripts/lib.sh

packages=(
  build-essential cmake ninja-build pkg-config
  portaudio19-dev libasound2-dev libasound2-plugins alsa-utils libsamplerate0-dev
  pulseaudio pulseaudio-utils
  nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  libx11-dev libxtst-dev libxi-dev xvfb xdotool x11-utils
  libsystemd-dev dbus-daemon dbus-bin
  espeak-ng sox
)
install_debian_packages "${packages[@]}"

find_python() {
  if command -v pyenv >/dev/null 2>&1 && pyenv prefix 3.13.0 >/dev/null 2>&1; then
    echo "$(pyenv prefix 3.13.0)/bin/python3.13"
  elif command -v python3.13 >/dev/null 2>&1; then
    command -v python3.13
  else
    echo "error: Python 3.13 not found (pyenv 3.13.0 or python3.13 on PATH)" >&2
    return 1
  fi
}

if [ ! -x .venv/bin/python ]; then
  py=$(find_python)
  echo "==> creating .venv with $py"
  "$py" -m venv .venv
fi
export PATH="$repo/.venv/bin:$PATH"
echo "==> Python packages"
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-dev.txt

werror=${WENDREL_WERROR:-OFF}
echo "==> building and installing the module (warnings as errors: $werror)"
WENDREL_WERROR=$werror .venv/bin/python -m pip install -q --no-build-isolation .

echo "==> building the C++ tests"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDREL_WERROR="$werror" \
  -DWENDREL_BUILD_MODULE=OFF -DWENDREL_BUILD_BENCH=ON >/dev/null
cmake --build build/cpp
echo "==> setup done: $repo/.venv, $repo/build/cpp"
