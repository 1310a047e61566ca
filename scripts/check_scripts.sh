#!/usr/bin/env bash
# Checks the project's shell scripts: shellcheck over scripts/ and .ci/ (each finding fixed, or
# silenced where it stands with the reason), no reader that stops early at the end of a pipe, and
# the tests of the scripts' install path and leftover check (tests/scripts), which run each
# script's package step against stand-ins for dpkg-query, apt-cache and apt-get that find every
# package missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
install_debian_packages shellcheck

files=(scripts/*.sh .ci/run)
status=0
echo "==> shellcheck ${files[*]}"
shellcheck -x "${files[@]}" || status=1

# Under pipefail, `producer | grep -q` and `producer | head` fail whenever the reader stops before
# the producer has written everything: the producer dies of SIGPIPE and the pipe reads as false,
# however the reader decided. Read the whole output into a variable and look at that.
# (This file is left out: the pattern below would find itself.)
lint=()
for f in "${files[@]}"; do [ "$f" = scripts/check_scripts.sh ] || lint+=("$f"); done
early_readers='[|][[:space:]]*(grep[[:space:]]+-[A-Za-z]*[qm]|head|sed[[:space:]]+-[A-Za-z]*[[:space:]]*q)([[:space:]]|$)'
if awk -v re="$early_readers" '!/^[[:space:]]*#/ && $0 ~ re {print FILENAME ":" FNR ": " $0; found = 1} END {exit !found}' \
  "${lint[@]}"; then
  echo "error: a pipe above ends in a reader that stops early; under pipefail the writer's SIGPIPE fails it" >&2
  status=1
fi

echo "==> tests of the scripts"
results=()
[ -z "${WENDREL_RESULTS_DIR:-}" ] || results=(--junitxml="$WENDREL_RESULTS_DIR/scripts.xml")
.venv/bin/python -m pytest tests/scripts -q -p no:cacheprovider "${results[@]}" || status=1
exit "$status"
