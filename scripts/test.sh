#!/usr/bin/env bash
# Sets everything up, starts a private sound server and a virtual X display, runs every test
# (C++ through CTest, the module through pytest, then the C++ tests under ASan+UBSan, TSan and
# RealtimeSanitizer, then the Windows build under Wine), and stops what it started.
#
# Everything a run makes outside the clone lives in one temporary folder of its own (TMPDIR and
# HOME point into it), removed at the end, also after a failure or Ctrl-C. Last, it fails when
# the run left anything else in /tmp, the home folder or /etc (scripts/check_clean.sh).
#
#   WENDREL_TESTS="linux sanitizers windows"   the groups to run (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source scripts/lib.sh

bash scripts/check_clean.sh snapshot "$repo/build/check_clean.before"
on_exit "bash scripts/check_clean.sh compare '$repo/build/check_clean.before'"
use_run_dir

# Setup keeps the real HOME: pip's cache there makes the next setup faster.
bash scripts/setup.sh

private_home
export WENDREL_SOUND_DIR=${WENDREL_SOUND_DIR:-$repo/build/sound}
export WENDREL_XDISPLAY=${WENDREL_XDISPLAY:-auto}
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
