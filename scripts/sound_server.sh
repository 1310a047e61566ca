#!/usr/bin/env bash
# A private PulseAudio sound server with the devices the engine's device tests look for.
#
# Usage: scripts/sound_server.sh start|stop|env|status
#   start   starts the server (does nothing when it already runs) and writes the ALSA config
#   stop    stops the server and removes every file it made
#   env     prints the export lines a test run needs, e.g. eval "$(scripts/sound_server.sh env)"
#   status  exits 0 when the server answers
#
# Input variables:
#   WENDREL_SOUND_DIR  folder for the server's state, config, socket and log
#                      (default: <repo>/build/sound). Give each parallel user its own.
#   WENDREL_SOUND_MODULE_LOADING  no: clients may not load or unload modules (as some desktops set
#                      it); default yes
#
# Variables printed by `env` (all point into WENDREL_SOUND_DIR, nothing outside it is read):
#   PULSE_SERVER        the server's own socket, so clients never reach a desktop server
#   PULSE_CLIENTCONFIG  a client.conf that forbids autospawning another server
#   PULSE_COOKIE        the cookie file (the socket accepts anonymous clients anyway)
#   ALSA_CONFIG_PATH    the stock alsa.conf followed by our asoundrc, which defines the PCMs
#                         wendrel_vmic     playback into the null sink wendrel_vmic (virtual microphone)
#                         wendrel_headset  playback into the null sink wendrel_headset (headset)
#                         wendrel_mic      capture from wendrel_mic_src.monitor (the test microphone:
#                                          whatever is played into the sink wendrel_mic_src)
#                         wendrel_mic_feed playback into wendrel_mic_src, so a test can speak into the
#                                          test microphone through the device layer itself
#                         wendrel_vmic_monitor, wendrel_headset_monitor
#                                          capture of what was played into those two sinks
#                         default          the server's default sink and source
#   JACK_NO_START_SERVER  so that PortAudio's JACK probe never spawns jackd
#   WENDREL_SOUND_DIR   the state folder itself (tests use it to find the server)
#
# The daemon runs as the calling user. As root (CI containers) PulseAudio only warns unless it is
# asked for a system instance; --system=false keeps it a per-user server with its own runtime
# folder, and -n with an explicit script plus PULSE_CONFIG keep every system config file out.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${WENDREL_SOUND_DIR:-$repo/build/sound}"
runtime="$dir/runtime"
socket="$runtime/native"
pidfile="$dir/pulse.pid"
clockfile="$dir/clock.pids"
sinks="wendrel_vmic wendrel_headset wendrel_mic_src"

server_env() {
  # PulseAudio keeps a cookie and settings under HOME; a private one keeps the user's untouched.
  export HOME="$dir/home"
  export XDG_CONFIG_HOME="$dir/home/.config"
  export XDG_RUNTIME_DIR="$runtime"
  export PULSE_RUNTIME_PATH="$runtime"
  export PULSE_STATE_PATH="$dir/state"
  export PULSE_CONFIG="$dir/daemon.conf"
  export PULSE_CLIENTCONFIG="$dir/client.conf"
  export PULSE_COOKIE="$dir/cookie"
  export PULSE_SERVER="unix:$socket"
}

print_env() {
  cat <<ENV
export PULSE_SERVER='unix:$socket'
export PULSE_CLIENTCONFIG='$dir/client.conf'
export PULSE_COOKIE='$dir/cookie'
export ALSA_CONFIG_PATH='$(alsa_conf):$dir/asoundrc'
export JACK_NO_START_SERVER=1
export WENDREL_SOUND_DIR='$dir'
ENV
}

alsa_conf() {
  local c
  for c in /usr/share/alsa/alsa.conf /etc/alsa/alsa.conf; do
    [ -f "$c" ] && { echo "$c"; return; }
  done
  echo "sound_server.sh: no alsa.conf found" >&2
  exit 1
}

running() {
  [ -S "$socket" ] || return 1
  (server_env; pactl info >/dev/null 2>&1)
}

write_config() {
  mkdir -p "$dir" "$runtime" "$dir/state" "$dir/home"
  chmod 700 "$runtime" "$dir/state" "$dir/home"
  cat >"$dir/daemon.conf" <<CONF
daemonize = no
allow-module-loading = ${WENDREL_SOUND_MODULE_LOADING:-yes}
exit-idle-time = -1
high-priority = yes
realtime-scheduling = yes
flat-volumes = no
enable-shm = no
default-sample-rate = 48000
alternate-sample-rate = 48000
default-sample-format = float32le
default-sample-channels = 2
CONF
  cat >"$dir/client.conf" <<CONF
autospawn = no
enable-shm = no
CONF
  cat >"$dir/default.pa" <<CONF
load-module module-native-protocol-unix socket=$socket auth-anonymous=1 auth-cookie-enabled=0
load-module module-null-sink sink_name=wendrel_vmic rate=48000 sink_properties=device.description=wendrel_vmic
load-module module-null-sink sink_name=wendrel_headset rate=48000 sink_properties=device.description=wendrel_headset
load-module module-null-sink sink_name=wendrel_mic_src rate=48000 sink_properties=device.description=wendrel_mic_src
set-default-sink wendrel_headset
set-default-source wendrel_mic_src.monitor
suspend-sink wendrel_vmic 1
suspend-sink wendrel_headset 1
suspend-sink wendrel_mic_src 1
CONF
  cat >"$dir/asoundrc" <<CONF
pcm.wendrel_vmic {
  type pulse
  device "wendrel_vmic"
  hint { show on description "Wendrel test virtual microphone" }
}
pcm.wendrel_headset {
  type pulse
  device "wendrel_headset"
  hint { show on description "Wendrel test headset" }
}
pcm.wendrel_mic {
  type pulse
  device "wendrel_mic_src.monitor"
  hint { show on description "Wendrel test microphone" }
}
pcm.wendrel_mic_feed {
  type pulse
  device "wendrel_mic_src"
  hint { show on description "Wendrel test microphone feed" }
}
pcm.wendrel_vmic_monitor {
  type pulse
  device "wendrel_vmic.monitor"
  hint { show on description "Wendrel test virtual microphone monitor" }
}
pcm.wendrel_headset_monitor {
  type pulse
  device "wendrel_headset.monitor"
  hint { show on description "Wendrel test headset monitor" }
}
pcm.!default {
  type pulse
}
ctl.!default {
  type pulse
}
CONF
}

# A desktop's sound server runs real-time (PipeWire's data thread, PulseAudio's I/O threads), so a
# test of dropouts on a busy machine must not measure a server that a busy machine starves.
# PulseAudio's own realtime-scheduling raises only its I/O threads, while its main thread carries
# every client's audio between the sockets and them (and PulseAudio resets the priority it was
# started with): where the caller may (root, an rtprio limit), every thread of the running daemon
# is made SCHED_FIFO, above the engine's audio threads as a desktop server is.
make_realtime() {
  chrt --all-tasks --reset-on-fork --fifo --pid 5 "$1" >/dev/null 2>&1 || true
}

start() {
  # A Unix socket's path holds at most 107 bytes; PulseAudio would cut a longer one short and
  # make its folder at the cut.
  if ((${#socket} > 107)); then
    echo "sound_server.sh: the socket path $socket is longer than a Unix socket allows (107 bytes); use a shorter WENDREL_SOUND_DIR or TMPDIR" >&2
    return 1
  fi
  if running; then return 0; fi
  stop_daemon
  write_config
  server_env
  pulseaudio -n -F "$dir/default.pa" --system=false --disallow-exit --exit-idle-time=-1 \
    --daemonize=no --use-pid-file=no --log-target="file:$dir/pulse.log" >/dev/null 2>&1 </dev/null &
  echo $! >"$pidfile"
  disown
  local _
  for _ in $(seq 100); do
    if running; then
      make_realtime "$(cat "$pidfile")"
      start_clocks
      return 0
    fi
    if ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "sound_server.sh: the server did not come up; its log:" >&2
  cat "$dir/pulse.log" >&2 || true
  # A daemon that runs without answering would outlive its caller, who gets no env to stop it.
  stop_daemon
  exit 1
}

# A null sink renders in blocks as long as the lowest latency any of its clients asks for, and
# two seconds when none asks; a drain (the end of every blocking play) then waits for the block.
# One quiet low-latency reader per sink keeps the sinks clocked like real hardware. The sinks are
# made suspended and resume once their readers are there: a sink that ran without them would
# first finish a two-second block, and no client would hear a sound before it ends.
start_clocks() {
  local sink
  : >"$clockfile"
  for sink in $sinks; do
    pacat --record --raw --latency-msec=10 --device="$sink.monitor" >/dev/null 2>&1 </dev/null &
    echo $! >>"$clockfile"
    disown
  done
  for _ in $(seq 100); do
    (($( (server_env; pactl list short source-outputs) | wc -l) >= 3)) && break
    sleep 0.01
  done
  for sink in $sinks; do
    if ! (server_env; pactl suspend-sink "$sink" 0); then
      echo "sound_server.sh: the sink $sink did not resume" >&2
      stop_daemon
      exit 1
    fi
  done
}

stop_clocks() {
  [ -f "$clockfile" ] || return 0
  local pid
  while read -r pid; do
    [ -n "$pid" ] || continue
    if grep -q pacat "/proc/$pid/cmdline" 2>/dev/null; then kill -TERM "$pid" 2>/dev/null || true; fi
  done <"$clockfile"
  rm -f "$clockfile"
}

stop_daemon() {
  stop_clocks
  [ -f "$pidfile" ] || return 0
  local pid
  pid="$(cat "$pidfile")"
  if kill -0 "$pid" 2>/dev/null && grep -q pulseaudio "/proc/$pid/cmdline" 2>/dev/null; then
    kill -TERM "$pid"
    local _
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  fi
  rm -f "$pidfile"
}

stop() {
  stop_daemon
  rm -rf "${runtime:?}" "${dir:?}/state" "${dir:?}/home"
  rm -f "$dir/daemon.conf" "$dir/client.conf" "$dir/default.pa" "$dir/asoundrc" "$dir/cookie" "$dir/pulse.log"
  rmdir "$dir" 2>/dev/null || true
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  env) print_env ;;
  status) running ;;
  *)
    echo "usage: $0 start|stop|env|status" >&2
    exit 2
    ;;
esac
