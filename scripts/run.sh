#!/usr/bin/env bash
# Sets everything up and runs the engine's main job.
#
# On a machine with a display and sound devices of its own, it runs the example host
# (examples/host.py) on the default devices until Ctrl-C; arguments go to the host (see
# `bash scripts/run.sh --help`). On a machine without them (a fresh headless machine, CI), it runs
# the headless demo instead: a private sound server and X display, real hotkeys, recordings, and a
# report in reports/main_job.md.
#
#   bash scripts/run.sh [--demo | --host] [host options]
set -euo pipefail
cd "$(dirname "$0")/.."

mode=auto
case "${1:-}" in
  --demo) mode=demo; shift ;;
  --host) mode=host; shift ;;
esac

bash scripts/setup.sh

has_own_devices() {
  [ -n "${DISPLAY:-}" ] || return 1
  local probe rc=0
  probe=$(mktemp -d)
  APPDATA=$probe .venv/bin/python examples/host.py --check-devices >/dev/null 2>&1 || rc=$?
  rm -rf "$probe"
  return "$rc"
}

if [ "$mode" = auto ]; then
  if has_own_devices; then mode=host; else mode=demo; fi
fi

if [ "$mode" = demo ]; then
  echo "==> no display or no sound devices of this machine's own: running the headless demo"
  exec .venv/bin/python examples/headless_demo.py
fi
export APPDATA=${APPDATA:-$HOME/.local/share}
echo "==> running the engine on this machine's default devices (APPDATA=$APPDATA); Ctrl-C stops it"
exec .venv/bin/python examples/host.py "$@"
