#!/usr/bin/env bash
# Sets everything up, starts a private sound server and a virtual X display, runs every test
# (C++ through CTest, the module through pytest, then the C++ tests under ASan+UBSan, TSan and
# RealtimeSanitizer, then the Windows build under Wine), and stops what it started.
#
#   WENDREL_TESTS="linux sanitizers windows"   the groups to run (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source scripts/lib.sh

bash scripts/setup.sh

export WENDREL_SOUND_DIR=${WENDREL_SOUND_DIR:-$repo/build/sound}
start_test_services

groups=" ${WENDREL_TESTS:-linux sanitizers windows} "

if [[ $groups == *" linux "* ]]; then
  echo "==> C++ tests"
  # Tests on the sound server share its sinks, so they run one at a time after the others.
  (cd build/cpp && ctest --output-on-failure -j"$(nproc)" -E SoundServer && ctest --output-on-failure -R SoundServer)

  echo "==> module tests"
  .venv/bin/python -m pytest tests/py -q -p no:cacheprovider
fi

if [[ $groups == *" sanitizers "* ]]; then
  echo "==> C++ tests under the sanitizers"
  bash scripts/sanitizers.sh
fi

if [[ $groups == *" windows "* ]]; then
  echo "==> Windows build and tests under Wine"
  bash scripts/windows_test.sh
fi
