#!/usr/bin/env bash
# Sets up what the engine's main job needs (scripts/setup.sh --module) and runs it.
#
#   bash scripts/run.sh                  on a machine with a display and sound devices of its own: the
#                                        example host (examples/host.py) on the default devices, until
#                                        Ctrl-C; on a machine without them (fresh headless machine, CI):
#                                        the headless demo, which writes reports/main_job.md
#   bash scripts/run.sh HOST-OPTION...   the example host with these options, on any machine, e.g.
#                                        --list-devices, --vmic NAME --headset NAME --mic NAME, --help
#   bash scripts/run.sh --demo [--out DIR]   the headless demo, on any machine
#
#   WENDREL_SKIP_SETUP=1   use .venv as it is (the tests of this script set it)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

mode=auto
why="as asked"
case "${1:-}" in
  --demo) mode=demo; shift ;;
  --host) mode=host; shift ;;
  -h | --help)
    usage
    echo
    echo "The example host's options:"
    # Its options need nothing but Python, so they are shown before anything is set up.
    py=.venv/bin/python
    [ -x "$py" ] || py=python3
    exec "$py" examples/host.py --help
    ;;
esac
if [ "$mode" = auto ] && (($#)); then mode=host; fi

[ "${WENDREL_SKIP_SETUP:-}" = 1 ] || bash scripts/setup.sh --module

# Only a display and sound devices of this machine's own count; a private test sound server does
# not. Both are looked at, so that the line says which of them is missing.
if [ "$mode" = auto ]; then
  missing=()
  [ -n "${DISPLAY:-}" ] || missing+=("no display (DISPLAY is not set)")
  # The check's first line says which devices are missing, or why the engine did not load.
  if ! devices=$(.venv/bin/python examples/host.py --check-devices 2>&1); then
    missing+=("${devices%%$'\n'*}")
  fi
  if ((${#missing[@]} == 0)); then
    mode=host
  else
    mode=demo
    why=${missing[0]}
    if ((${#missing[@]} > 1)); then why+="; ${missing[1]}"; fi
  fi
fi

if [ "$mode" = demo ]; then
  # Everything the demo makes outside the clone (sound server, X display, recordings, the
  # caches of PulseAudio's clients and matplotlib) lives in one folder that goes at the end.
  use_run_dir
  private_home
  out=reports
  args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    case ${args[i]} in
      --out) out=${args[i + 1]:-} ;;
      --out=*) out=${args[i]#--out=} ;;
    esac
  done
  echo "==> $why: running the headless demo, with a private sound server and X display and a"
  echo "    temporary data folder; about half a minute, then the report in $out/main_job.md"
  .venv/bin/python examples/headless_demo.py "$@"
  exit
fi

# The host's data folder, as it will resolve it: --appdata DIR, else APPDATA.
appdata=${APPDATA:-$HOME/.local/share}
listing=
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --appdata) appdata=${args[i + 1]:-} ;;
    --appdata=*) appdata=${args[i]#--appdata=} ;;
    # The host lists when given both.
    --list-devices) listing="listing the audio devices" ;;
    --check-devices) [ -n "$listing" ] || listing="looking for an input and an output device of this machine's own" ;;
  esac
done
if [ -n "$listing" ]; then
  echo "==> $listing (the engine is loaded on a temporary data folder)"
else
  export APPDATA=${APPDATA:-$HOME/.local/share}
  echo "==> running the engine through examples/host.py with the data folder $(realpath -m "$appdata")/Wendrel; Ctrl-C stops it"
fi
exec .venv/bin/python examples/host.py "$@"
