#!/usr/bin/env bash
# A private virtual X display for the hotkey tests.
#   start | stop | env      WENDREL_XDISPLAY (default :91), state in WENDREL_SOUND_DIR's sibling build/x
set -euo pipefail
cd "$(dirname "$0")/.."
display=${WENDREL_XDISPLAY:-:91}
state=${WENDREL_X_DIR:-$PWD/build/x}
pidfile=$state/xvfb.pid

case "${1:-}" in
  start)
    mkdir -p "$state"
    if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then exit 0; fi
    Xvfb "$display" -nolisten tcp -screen 0 1024x768x24 >"$state/xvfb.log" 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 50); do
      DISPLAY=$display xdpyinfo >/dev/null 2>&1 && exit 0
      sleep 0.1
    done
    echo "error: Xvfb did not start on $display (see $state/xvfb.log)" >&2
    exit 1
    ;;
  stop)
    if [ -f "$pidfile" ]; then
      kill "$(cat "$pidfile")" 2>/dev/null || true
      rm -f "$pidfile"
    fi
    ;;
  env)
    echo "export DISPLAY=$display"
    ;;
  *)
    echo "usage: $0 start|stop|env" >&2
    exit 2
    ;;
esac
