#!/usr/bin/env bash
# Sets everything up, starts a private sound server and a virtual X display, runs every test, and
# stops what it started. The stages, each run whatever happened in the ones before it (only a
# failed setup leaves nothing to test):
#   scripts     shellcheck over scripts/ and .ci/, and the tests of the scripts' install path
#   C++         the C++ tests through CTest, then those on the sound server one at a time
#   module      the module through pytest
#   module-pipewire   the module's tests again, on a private PipeWire (pipewire-pulse) in place of
#               PulseAudio, as most Linux desktops run it
#   asan tsan rtsan   the C++ tests under ASan+UBSan, TSan and RealtimeSanitizer
#   windows     the Windows build under Wine
#   leftovers   nothing left behind in /tmp, the home folder or /etc (scripts/check_clean.sh)
# It ends with one table (stage, tests passed / failed / skipped, time, log file) and exits
# non-zero when any stage failed. Each stage's output is shown and kept in build/test-logs.
#
# Everything a run makes outside the clone lives in one temporary folder of its own (TMPDIR and
# HOME point into it), removed at the end, also after a failure or Ctrl-C. As root the run sees a
# /tmp of its own (a private mount namespace), so the leftover check judges only what this run made.
#
#   WENDREL_TESTS="linux sanitizers windows"   the groups to run (default: all of them; "linux" is
#                                               the scripts, C++ and module stages)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source scripts/lib.sh

enter_private_tmp "$0" "$@"

groups=" ${WENDREL_TESTS:-linux sanitizers windows} "
logs=$repo/build/test-logs
results=$repo/build/test-results
rm -rf "$logs" "$results"
mkdir -p "$logs" "$results"

# One row of the summary per stage: name, status (passed, FAILED, not run), seconds, log file.
rows=()

# stage NAME COMMAND...: runs COMMAND with its output shown and kept in the stage's log; JUnit
# files that it writes into $WENDREL_RESULTS_DIR give the counts.
stage() {
  local name=$1 status=0 start=$SECONDS
  shift
  local log=$logs/$name.log
  export WENDREL_RESULTS_DIR=$results/$name
  mkdir -p "$WENDREL_RESULTS_DIR"
  echo "==> stage $name"
  set +e
  ("$@") 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  set -e
  unset WENDREL_RESULTS_DIR
  rows+=("$name	$( ((status == 0)) && echo passed || echo FAILED)	$((SECONDS - start))	$log")
  return 0
}

not_run() { rows+=("$1	not run	0	-"); }

# counts DIR: "passed failed skipped" summed over the JUnit files in DIR, or "- - -" without any.
counts() {
  local files=("$1"/*.xml)
  [ -f "${files[0]}" ] || { echo "- - -"; return; }
  # CTest spreads a tag's attributes over several lines; pytest writes one line.
  cat "${files[@]}" | tr '\n\t' '  ' | grep -o '<testsuite [^>]*>' | awk '
    function attr(name,   m) { return match($0, " " name "=\"[0-9]+\"") ? substr($0, RSTART + length(name) + 3, RLENGTH - length(name) - 4) + 0 : 0 }
    { tests += attr("tests"); failed += attr("failures") + attr("errors"); skipped += attr("skipped") + attr("disabled") }
    END { print tests - failed - skipped, failed, skipped }'
}

# failures DIR: one line per failed test in the JUnit files in DIR (its name and the start of its
# message), so that the end of a run's output says what failed without the stage's log.
failures() {
  local files=("$1"/*.xml)
  [ -f "${files[0]}" ] || return 0
  cat "${files[@]}" | tr '\n\t' '  ' | { grep -oE '<testcase [^>]*>[[:space:]]*<(failure|error)[^>]*' || true; } | awk '
    function attr(name) { return match($0, " " name "=\"[^\"]*\"") ? substr($0, RSTART + length(name) + 3, RLENGTH - length(name) - 4) : "" }
    # The first 30 only; the rest are read and left out (a reader that stopped early would fail
    # the writer under pipefail).
    ++shown > 30 { next }
    { cls = attr("classname"); name = attr("name"); message = attr("message")
      gsub(/&#10;/, " ", message); gsub(/&gt;/, ">", message); gsub(/&lt;/, "<", message)
      gsub(/&quot;/, "\"", message); gsub(/&apos;/, "'\''", message); gsub(/&amp;/, "\\&", message)
      message = substr(message, 1, 240)
      printf "    %s%s\n      %s\n", (cls == "" || cls == name ? "" : cls "::"), name, message }'
}

summary() {
  local row name status seconds log passed failed skipped any_failed=0
  echo
  echo "==> summary"
  printf '%-15s %-8s %7s %7s %8s %7s  %s\n' stage result passed failed skipped time log
  for row in "${rows[@]}"; do
    IFS=$'\t' read -r name status seconds log <<<"$row"
    read -r passed failed skipped <<<"$(counts "$results/$name")"
    printf '%-15s %-8s %7s %7s %8s %6ss  %s\n' "$name" "$status" "$passed" "$failed" "$skipped" "$seconds" "$log"
    [ "$status" != FAILED ] || any_failed=1
  done
  for row in "${rows[@]}"; do
    IFS=$'\t' read -r name status seconds log <<<"$row"
    [ "$status" = FAILED ] || continue
    local listed
    listed=$(failures "$results/$name")
    [ -z "$listed" ] || printf 'failed in %s:\n%s\n' "$name" "$listed"
  done
  return "$any_failed"
}

leftovers() {
  local start=$SECONDS status=0
  bash scripts/check_clean.sh compare "$repo/build/check_clean.before" 2>&1 | tee "$logs/leftovers.log" ||
    status=$?
  rows+=("leftovers	$( ((status == 0)) && echo passed || echo FAILED)	$((SECONDS - start))	$logs/leftovers.log")
}

# Last of all, after the services and the run folder have gone: the leftover check, then the table.
on_exit summary
on_exit leftovers
bash scripts/check_clean.sh snapshot "$repo/build/check_clean.before"
use_run_dir

# Setup keeps the real HOME: pip's cache there makes the next setup faster.
stage setup bash scripts/setup.sh
if [[ ${rows[-1]} != *"	passed	"* ]]; then
  for name in scripts C++ module module-pipewire asan tsan rtsan windows; do not_run "$name"; done
  exit 1
fi

private_home
export WENDREL_SOUND_DIR=${WENDREL_SOUND_DIR:-$repo/build/sound}
export WENDREL_XDISPLAY=${WENDREL_XDISPLAY:-auto}
start_test_services

cpp_tests() {
  # Tests on the sound server share its sinks, so they run one at a time after the others.
  local status=0
  (cd build/cpp && ctest --output-on-failure -j"$(nproc)" -E SoundServer --output-junit "$WENDREL_RESULTS_DIR/main.xml") ||
    status=1
  (cd build/cpp && ctest --output-on-failure -R SoundServer --output-junit "$WENDREL_RESULTS_DIR/sound-server.xml") ||
    status=1
  return "$status"
}

# The same tests on a PipeWire server of their own; the PulseAudio one keeps running meanwhile.
pipewire_dir=$repo/build/sound-pipewire
module_on_pipewire() {
  export WENDREL_SOUND_SERVER=pipewire WENDREL_SOUND_DIR=$pipewire_dir
  bash scripts/sound_server.sh start || return 1
  eval "$(bash scripts/sound_server.sh env)"
  local status=0
  .venv/bin/python -m pytest tests/py -q -p no:cacheprovider --junitxml="$WENDREL_RESULTS_DIR/pytest.xml" || status=1
  # PipeWire's own streams, which need a PipeWire server: the C++ stage skips them.
  build/cpp/wendrel_tests --gtest_filter='PipeWireDevices.*' --gtest_output="xml:$WENDREL_RESULTS_DIR/pipewire_devices.xml" || status=1
  bash scripts/sound_server.sh stop
  return "$status"
}

if [[ $groups == *" linux "* ]]; then
  stage scripts bash scripts/check_scripts.sh
  stage C++ cpp_tests
  stage module .venv/bin/python -m pytest tests/py -q -p no:cacheprovider --junitxml="$results/module/pytest.xml"
  on_exit "WENDREL_SOUND_DIR='$pipewire_dir' bash scripts/sound_server.sh stop >/dev/null 2>&1 || true"
  stage module-pipewire module_on_pipewire
else
  for name in scripts C++ module module-pipewire; do not_run "$name"; done
fi

for preset in asan tsan rtsan; do
  if [[ $groups == *" sanitizers "* ]]; then
    stage "$preset" bash scripts/sanitizers.sh "$preset"
  else
    not_run "$preset"
  fi
done

if [[ $groups == *" windows "* ]]; then
  stage windows bash scripts/windows_test.sh
else
  not_run windows
fi

for row in "${rows[@]}"; do
  [[ $row != *"	FAILED	"* ]] || exit 1
done
