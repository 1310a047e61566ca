#!/usr/bin/env bash
# Sets up the engine on a fresh Debian machine (as root, or with sudo) and builds it.
#
#   bash scripts/setup.sh            everything scripts/test.sh needs: the Debian packages, a Python 3.13
#                                    virtual environment in .venv with requirements-dev.txt and the module,
#                                    and the C++ tests and benchmarks in build/cpp
#   bash scripts/setup.sh --module   only what the main job (scripts/run.sh) needs: its Debian packages,
#                                    .venv with requirements.txt and the module
#
# A step whose inputs are unchanged since it last ran is skipped (stamps in .venv), so that a
# second run takes about a second.
#
#   WENDREL_WERROR=ON   treat build warnings as errors (CI sets it)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source scripts/lib.sh

scope=all
case "${1:-}" in
  "") ;;
  --module) scope=module ;;
  *)
    echo "usage: bash scripts/setup.sh [--module]" >&2
    exit 2
    ;;
esac
werror=${WENDREL_WERROR:-OFF}

packages=(
  build-essential cmake ninja-build pkg-config
  portaudio19-dev libasound2-dev libasound2-plugins libpulse-dev alsa-utils libsamplerate0-dev
  pulseaudio pulseaudio-utils
  nlohmann-json3-dev
  libx11-dev libxtst-dev libxi-dev xvfb xdotool x11-utils
  libsystemd-dev
  libebur128-dev
  espeak-ng sox
  libpipewire-0.3-dev
)
# The tests' own: GoogleTest, Google Benchmark, a private D-Bus for the portal's tests, RealtimeKit
# for the audio threads' priority as an unprivileged user, and the linter of the shell scripts.
[ "$scope" = all ] && packages+=(libgtest-dev libgmock-dev googletest libbenchmark-dev dbus-daemon dbus-bin rtkit shellcheck)
# A private PipeWire for the tests on that server (scripts/sound_server.sh): pipewire-pulse serves
# the PulseAudio clients, pw-cli, pw-dump and pw-loopback come with pipewire-bin.
[ "$scope" = all ] && packages+=(pipewire pipewire-bin wireplumber pipewire-pulse)
install_debian_packages "${packages[@]}"

find_python() {
  if command -v pyenv >/dev/null 2>&1 && pyenv prefix 3.13.0 >/dev/null 2>&1; then
    echo "$(pyenv prefix 3.13.0)/bin/python3.13"
  elif command -v python3.13 >/dev/null 2>&1; then
    command -v python3.13
  elif [ -x "${PYENV_ROOT:-$HOME/.pyenv}/versions/3.13.0/bin/python3.13" ]; then
    # pyenv installed but not on PATH (a login shell's profile was not read)
    echo "${PYENV_ROOT:-$HOME/.pyenv}/versions/3.13.0/bin/python3.13"
  else
    echo "error: Python 3.13 not found (pyenv 3.13.0, python3.13 on PATH, or ${PYENV_ROOT:-$HOME/.pyenv}/versions/3.13.0)" >&2
    return 1
  fi
}

# The module's build needs only these two; they install first, and the build runs while the rest
# installs.
build_requirements=$(grep -E '^(pybind11|scikit-build-core)\b' requirements.txt)

# make_venv PYTHON PACKAGE...: .venv, with pip and PACKAGE... venv's own way (ensurepip) compiles
# pip's files one after another as it installs them, which takes seconds; when PYTHON has a pip of
# its own, that pip installs the same bundled pip uncompiled, with the packages in the same go, and
# compileall compiles them on every core. Sets venv_has_packages when the packages are in.
venv_has_packages=false
make_venv() {
  local py=$1 wheel
  shift
  wheel=$("$py" -c 'import ensurepip, glob, os
print(*glob.glob(os.path.join(os.path.dirname(ensurepip.__file__), "_bundled", "pip-*.whl")))' 2>/dev/null) || true
  if [ -f "$wheel" ] && "$py" -m venv --without-pip .venv &&
    "$py" -m pip --python .venv/bin/python --disable-pip-version-check install -q --no-compile "$wheel" "$@" \
      >/dev/null 2>&1; then
    .venv/bin/python -m compileall -q -j0 .venv/lib/python*/site-packages >/dev/null
    venv_has_packages=true
  else
    rm -rf .venv
    "$py" -m venv .venv
  fi
}

if [ ! -x .venv/bin/python ]; then
  py=$(find_python)
  echo "==> creating .venv with $py"
  # shellcheck disable=SC2086
  make_venv "$py" $build_requirements
fi
export PATH="$repo/.venv/bin:$PATH"
pip=(.venv/bin/python -m pip --disable-pip-version-check)

# stamp_is NAME VALUE: whether .venv/.wendrel-NAME holds VALUE.
stamp_is() { [ "$(cat ".venv/.wendrel-$1" 2>/dev/null)" = "$2" ]; }
# Every file the module's build reads: the build files at the top and the folders of the layers,
# as git knows them (tracked, or new but not ignored), so that notes or scratch files beside them
# never cost a rebuild. Outside a git checkout, every file but those of the tests, examples,
# scripts, documents and builds.
module_inputs() {
  local top
  mapfile -t top < <(sed -nE 's/^wendrel_layer\(([A-Za-z0-9_]+).*/\1/p' CMakeLists.txt)
  top+=(CMakeLists.txt CMakePresets.json pyproject.toml cmake python)
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- "${top[@]}" | grep -zv -e '\.md$' -e '__pycache__/' || true
  else
    find . \( -path ./.git -o -path ./build -o -path ./.venv -o -path ./reports -o -path ./tests -o -path ./examples \
      -o -path ./scripts -o -path ./docs -o -path ./bench -o -path ./fuzz -o -path ./.ci -o -name __pycache__ \) -prune \
      -o -type f ! -name '*.md' ! -name 'requirements*.txt' -print0
  fi
}
module_sources_hash() {
  module_inputs | LC_ALL=C sort -zu | xargs -0r sha256sum -- | sha256sum | cut -d' ' -f1
}

requirements=requirements.txt
[ "$scope" = all ] && requirements="requirements-dev.txt"
python_key="$(.venv/bin/python -VV | tr -d '\n') $(cat requirements.txt requirements-dev.txt | sha256sum | cut -d' ' -f1)"
module_key="$(module_sources_hash) werror=$werror"
python_done=false
if stamp_is "python-$scope" "$python_key" || { [ "$scope" = module ] && stamp_is python-all "$python_key"; }; then
  python_done=true
fi

if ! $python_done; then
  echo "==> Python packages ($requirements)"
  # shellcheck disable=SC2086
  $venv_has_packages || "${pip[@]}" install -q --no-compile $build_requirements
fi

building=""
if ! stamp_is module "$module_key"; then
  echo "==> building the module (warnings as errors: $werror)"
  rm -rf build/wheel
  mkdir -p build/wheel
  # The build backend's build_wheel, called as pip wheel would call it, but without pip's start
  # and its separate step for the metadata: a second less before the compiler starts. In a
  # session of its own, so that it can be stopped as a whole when this script ends early.
  WENDREL_WERROR=$werror setsid .venv/bin/python -c 'import importlib, sys, tomllib
with open("pyproject.toml", "rb") as f:
    backend = tomllib.load(f)["build-system"]["build-backend"]
importlib.import_module(backend).build_wheel(sys.argv[1])' build/wheel >build/module-build.log 2>&1 &
  building=$!
  on_exit "kill -- -$building 2>/dev/null || true"
fi

if ! $python_done; then
  # Compiled as they install, while the module builds: uncompiled, numpy and matplotlib would
  # cost the demo and every test run seconds to import.
  "${pip[@]}" install -q -r "$requirements"
  echo "$python_key" >".venv/.wendrel-python-$scope"
fi

if [ -n "$building" ]; then
  if ! wait "$building"; then
    cat build/module-build.log >&2
    echo "error: the module did not build (log above, also in build/module-build.log)" >&2
    exit 1
  fi
  "${pip[@]}" install -q --no-cache-dir --no-deps --force-reinstall build/wheel/wendrel_engine_embeddable-*.whl
  rm -rf build/wheel
  echo "$module_key" >.venv/.wendrel-module
fi

if [ "$scope" = all ]; then
  echo "==> building the C++ tests and benchmarks"
  cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDREL_WERROR="$werror" \
    -DWENDREL_BUILD_MODULE=OFF -DWENDREL_BUILD_BENCH=ON >/dev/null
  cmake --build build/cpp
fi
if [ "$scope" = all ]; then
  echo "==> setup done: $repo/.venv, $repo/build/cpp"
elif ! $python_done || [ -n "$building" ]; then
  echo "==> setup done: $repo/.venv"
fi
