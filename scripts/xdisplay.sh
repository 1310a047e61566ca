#!/usr/bin/env bash
# A private virtual X display for the hotkey tests and the headless demo.
#   start | stop | env
#   WENDREL_XDISPLAY  display to use (default :91); "auto" lets the X server pick a free number
#   WENDREL_X_DIR     state folder (default build/x)
set -euo pipefail
cd "$(dirname "$0")/.."
display=${WENDREL_XDISPLAY:-:91}
state=${WENDREL_X_DIR:-$PWD/build/x}
pidfile=$state/xvfb.pid
displayfile=$state/display

case "${1:-}" in
  start)
    mkdir -p "$state"
    if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then exit 0; fi
    if [ "$display" = auto ]; then
      # The server writes the number it chose once it accepts clients, so two users never meet.
      : >"$displayfile"
      Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$displayfile" >"$state/xvfb.log" 2>&1 &
      echo $! >"$pidfile"
      for _ in $(seq 100); do
        [ -s "$displayfile" ] && exit 0
        kill -0 "$(cat "$pidfile")" 2>/dev/null || break
        sleep 0.05
      done
    else
      Xvfb "$display" -nolisten tcp -screen 0 1024x768x24 >"$state/xvfb.log" 2>&1 &
      echo $! >"$pidfile"
      for _ in $(seq 50); do
        DISPLAY=$display xdpyinfo >/dev/null 2>&1 && exit 0
        sleep 0.1
      done
    fi
    echo "error: Xvfb did not start on $display (see $state/xvfb.log)" >&2
    exit 1
    ;;
  stop)
    if [ -f "$pidfile" ]; then
      kill "$(cat "$pidfile")" 2>/dev/null || true
      rm -f "$pidfile"
    fi
    rm -f "$displayfile" "$state/xvfb.log"
    rmdir "$state" 2>/dev/null || true
    ;;
  env)
    if [ "$display" = auto ]; then
      [ -s "$displayfile" ] || { echo "error: no display started in $state" >&2; exit 1; }
      echo "export DISPLAY=:$(head -n1 "$displayfile")"
    else
      echo "export DISPLAY=$display"
    fi
    ;;
  *)
    echo "usage: $0 start|stop|env" >&2
    exit 2
    ;;
esac
