#!/usr/bin/env bash
# A private sound server, PulseAudio or PipeWire, with the devices the engine's device tests look for.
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
#   WENDREL_SOUND_SERVER  pulseaudio (default) or pipewire: a private session D-Bus, pipewire,
#                      wireplumber and pipewire-pulse, with the graph fixed at 256 frames / 48 kHz
#                      and the same sinks, socket, PCMs and variables, so that PulseAudio's clients
#                      (PortAudio through ALSA's pulse plugin, pactl, pacat) run unchanged on it
#   WENDREL_SOUND_MODULE_LOADING  no: clients may not load or unload modules (as some desktops set
#                      it); default yes (PulseAudio only: pipewire-pulse has no such switch)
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
#   WENDREL_SOUND_SERVER  which server runs there
#   PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE  (PipeWire only) the socket a native PipeWire client
#                       connects to; such a client needs no D-Bus
#
# pulse.pid holds the process that serves PULSE_SERVER (pulseaudio, or pipewire-pulse): a test
# that kills it sees the server die as a crash would, and `start` then starts everything anew.
# On PipeWire, pipewire.pid holds the graph's daemon itself.
#
# The daemon runs as the calling user. As root (CI containers) PulseAudio only warns unless it is
# asked for a system instance; --system=false keeps it a per-user server with its own runtime
# folder, and -n with an explicit script plus PULSE_CONFIG keep every system config file out.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${WENDREL_SOUND_DIR:-$repo/build/sound}"
server="${WENDREL_SOUND_SERVER:-pulseaudio}"
runtime="$dir/runtime"
socket="$runtime/native"
pidfile="$dir/pulse.pid"
clockfile="$dir/clock.pids"
sinks="wendrel_vmic wendrel_headset wendrel_mic_src"
# PipeWire's processes, in the order they start; each has NAME.pid and NAME.log in $dir.
pipewire_daemons="dbus pipewire wireplumber pulse"
case $server in
  pulseaudio | pipewire) ;;
  *)
    echo "sound_server.sh: WENDREL_SOUND_SERVER must be pulseaudio or pipewire, not '$server'" >&2
    exit 2
    ;;
esac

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
  if [ "$server" = pipewire ]; then
    export XDG_STATE_HOME="$dir/state"
    export PIPEWIRE_RUNTIME_DIR="$runtime"
    export PIPEWIRE_REMOTE=pipewire-0
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
    # Neither a desktop's X server (pipewire's bell module) nor its bus reaches the private one.
    unset DISPLAY WAYLAND_DISPLAY PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME WIREPLUMBER_CONFIG_DIR
  fi
}

print_env() {
  cat <<ENV
export PULSE_SERVER='unix:$socket'
export PULSE_CLIENTCONFIG='$dir/client.conf'
export PULSE_COOKIE='$dir/cookie'
export ALSA_CONFIG_PATH='$(alsa_conf):$dir/asoundrc'
export JACK_NO_START_SERVER=1
export WENDREL_SOUND_DIR='$dir'
export WENDREL_SOUND_SERVER='$server'
ENV
  if [ "$server" = pipewire ]; then
    cat <<ENV
export PIPEWIRE_RUNTIME_DIR='$runtime'
export PIPEWIRE_REMOTE=pipewire-0
ENV
  fi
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
  if [ "$server" = pipewire ]; then
    # Every one of them: without wireplumber nothing links, without the bus wireplumber stops.
    local name
    for name in $pipewire_daemons; do
      alive "$(cat "$dir/$name.pid" 2>/dev/null || echo none)" || return 1
    done
  fi
  (server_env; pactl info >/dev/null 2>&1)
}

write_config() {
  mkdir -p "$dir" "$runtime" "$dir/state" "$dir/home"
  chmod 700 "$runtime" "$dir/state" "$dir/home"
  write_alsa_config
  cat >"$dir/client.conf" <<CONF
autospawn = no
enable-shm = no
CONF
  if [ "$server" = pipewire ]; then write_pipewire_config; else write_pulseaudio_config; fi
}

write_pulseaudio_config() {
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
}

# pcm NAME DEVICE playback|capture DESCRIPTION: one PCM of the asoundrc on the server's DEVICE,
# one-way. PulseAudio refuses to record from a sink or play into a source by its name, but
# pipewire-pulse does either (a sink's name records its monitor): asym keeps a device that a test
# takes as output-only that on both servers.
pcm() {
  cat <<CONF
pcm.$1 {
  type asym
  $3.pcm { type pulse device "$2" }
  hint { show on description "$4" }
}
CONF
}

write_alsa_config() {
  {
    pcm wendrel_vmic wendrel_vmic playback "Wendrel test virtual microphone"
    pcm wendrel_headset wendrel_headset playback "Wendrel test headset"
    pcm wendrel_mic wendrel_mic_src.monitor capture "Wendrel test microphone"
    pcm wendrel_mic_feed wendrel_mic_src playback "Wendrel test microphone feed"
    pcm wendrel_vmic_monitor wendrel_vmic.monitor capture "Wendrel test virtual microphone monitor"
    pcm wendrel_headset_monitor wendrel_headset.monitor capture "Wendrel test headset monitor"
    cat <<CONF
pcm.!default {
  type pulse
}
ctl.!default {
  type pulse
}
CONF
  } >"$dir/asoundrc"
}

# Whole config files of our own rather than drop-ins over the system's: what /etc or a package
# update adds never reaches the test bed, and the arrays (modules, objects) hold exactly these.
# The graph runs at one rate and one quantum, 256 frames at 48 kHz, whatever a client asks for,
# so that delays measured on it compare across runs and machines; PipeWire 0.3.65 would raise the
# floor to 1024 frames inside a virtual machine (vm.overrides), which CI machines often are.
write_pipewire_config() {
  local rt='{ name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 } flags = [ ifexists nofail ] }'
  cat >"$dir/dbus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  cat >"$dir/pipewire.conf" <<CONF
context.properties = {
  core.daemon = true
  core.name = pipewire-0
  link.max-buffers = 16
  log.level = 2
  default.clock.rate = 48000
  default.clock.allowed-rates = [ 48000 ]
  default.clock.quantum = 256
  default.clock.min-quantum = 256
  default.clock.max-quantum = 256
  vm.overrides = { default.clock.min-quantum = 256 }
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  $rt
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-profiler }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-device-factory }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-access }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
  { name = libpipewire-module-session-manager }
]
context.objects = [
  { factory = spa-node-factory
    args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy priority.driver = 20000 } }
  { factory = spa-node-factory
    args = { factory.name = support.node.driver node.name = Freewheel-Driver priority.driver = 19000
             node.group = pipewire.freewheel node.freewheel = true } }
]
CONF
  cat >"$dir/pipewire-pulse.conf" <<CONF
context.properties = {
  log.level = 2
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  $rt
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-protocol-pulse args = { } }
]
pulse.properties = {
  server.address = [ "unix:$socket" ]
  pulse.min.quantum = 256/48000
  vm.overrides = { pulse.min.quantum = 256/48000 }
}
CONF
  # WirePlumber reads its Lua fragments from every config folder; ours, under the private
  # XDG_CONFIG_HOME, come last and keep it off the machine's own devices (a test bed must never
  # take a real sound card or a Bluetooth headset) and off the bus's Bluetooth service.
  local wp="$dir/home/.config/wireplumber"
  mkdir -p "$wp/main.lua.d"
  cat >"$wp/wireplumber.conf" <<CONF
context.properties = {
  log.level = 2
  wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  $rt
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
CONF
  cat >"$wp/main.lua.d/51-wendrel-test-bed.lua" <<CONF
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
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
  if [ "$server" = pipewire ]; then start_pipewire; else start_pulseaudio; fi
}

start_pulseaudio() {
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
    if ! alive "$(cat "$pidfile")"; then break; fi
    sleep 0.1
  done
  not_up
}

# not_up: the server did not come up; says so with its logs and stops what did start, since a
# daemon that runs without answering would outlive its caller, who gets no env to stop it.
not_up() {
  echo "sound_server.sh: the server did not come up; its log:" >&2
  local log
  for log in pulse.log dbus.log pipewire.log wireplumber.log; do
    [ -s "$dir/$log" ] || continue
    echo "--- $log" >&2
    cat "$dir/$log" >&2
  done
  stop_daemon
  exit 1
}

# daemon NAME COMMAND...: starts COMMAND in the background with its output in NAME.log, its PID
# in NAME.pid.
daemon() {
  local name=$1
  shift
  "$@" >"$dir/$name.log" 2>&1 </dev/null &
  echo $! >"$dir/$name.pid"
  disown
}

# wait_for NAME CHECK...: waits up to 10 s for CHECK to succeed while NAME's process lives.
wait_for() {
  local name=$1 _
  shift
  for _ in $(seq 200); do
    "$@" && return 0
    alive "$(cat "$dir/$name.pid")" || return 1
    sleep 0.05
  done
  return 1
}

pulse_answers() { pactl info >/dev/null 2>&1; }
# The null sinks exist once WirePlumber has made the default nodes known.
pipewire_linked() { [[ $(pactl info 2>/dev/null) == *"Default Sink: wendrel_headset"* ]]; }

# WirePlumber needs the bus; pipewire-pulse needs the graph and a session manager that links its
# streams; so they start in that order, each once the one before answers. The null sinks are
# pipewire-pulse's modules, as on PulseAudio, so a test unloads and loads them alike.
start_pipewire() {
  local sink
  daemon dbus dbus-daemon --nofork --nopidfile --config-file="$dir/dbus.conf"
  wait_for dbus test -S "$runtime/bus" || not_up
  daemon pipewire pipewire -c "$dir/pipewire.conf"
  wait_for pipewire test -S "$runtime/pipewire-0" || not_up
  daemon wireplumber wireplumber
  daemon pulse pipewire-pulse -c "$dir/pipewire-pulse.conf"
  wait_for pulse pulse_answers || not_up
  for sink in $sinks; do
    pactl load-module module-null-sink sink_name="$sink" rate=48000 \
      sink_properties=device.description="$sink" >/dev/null || not_up
  done
  pactl set-default-sink wendrel_headset || not_up
  pactl set-default-source wendrel_mic_src.monitor || not_up
  wait_for wireplumber pipewire_linked || not_up
  # Only the main thread, which carries the clients' audio between their sockets and the graph:
  # the data thread already runs at PipeWire's own, higher real-time priority.
  chrt --reset-on-fork --fifo --pid 5 "$(cat "$pidfile")" >/dev/null 2>&1 || true
  running || not_up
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

# alive PID: whether PID runs. A process that has ended stays a zombie until its parent reaps it,
# and ours have none but PID 1, which in a container may reap late or never; kill -0 would still
# see it.
alive() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# stop_process NAME PATTERN: stops the process of NAME.pid if its command line matches PATTERN
# (a PID file left from before a reboot may name another program now).
stop_process() {
  local file="$dir/$1.pid" pid
  [ -f "$file" ] || return 0
  pid="$(cat "$file")"
  if alive "$pid" && grep -qE "$2" "/proc/$pid/cmdline" 2>/dev/null; then
    kill -TERM "$pid"
    local _
    for _ in $(seq 100); do
      alive "$pid" || break
      sleep 0.05
    done
    ! alive "$pid" || kill -KILL "$pid"
  fi
  rm -f "$file"
}

# Whichever server ran: a folder keeps only one, and `stop` must not depend on the caller's
# WENDREL_SOUND_SERVER.
stop_daemon() {
  stop_clocks
  stop_process pulse 'pulseaudio|pipewire-pulse'
  stop_process wireplumber wireplumber
  stop_process pipewire pipewire
  stop_process dbus dbus-daemon
}

stop() {
  stop_daemon
  rm -rf "${runtime:?}" "${dir:?}/state" "${dir:?}/home"
  rm -f "$dir/daemon.conf" "$dir/client.conf" "$dir/default.pa" "$dir/asoundrc" "$dir/cookie" "$dir/pulse.log" \
    "$dir/dbus.conf" "$dir/pipewire.conf" "$dir/pipewire-pulse.conf" "$dir/dbus.log" "$dir/pipewire.log" \
    "$dir/wireplumber.log"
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
