# Shell functions shared by the project's scripts; source it, do not run it.

# The command prefix for root's work: empty as root, sudo otherwise.
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"

# Seconds to wait for the package locks that another apt-get, dpkg or unattended upgrade holds.
apt_lock_wait=300

# apt_get ARG...: apt-get as root. A lock held by another package manager is waited for (up to
# apt_lock_wait seconds) instead of failing: dpkg's locks by apt-get itself, the lock of the
# package lists, which `apt-get update` does not wait for, by trying again.
apt_get() {
  local deadline=$((SECONDS + apt_lock_wait)) out rc said=""
  while :; do
    rc=0
    out=$($sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$apt_lock_wait" "$@" 2>&1) || rc=$?
    if ((rc == 0)); then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    if ! grep -qE "Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock directory" <<<"$out" ||
      ((SECONDS >= deadline)); then
      printf '%s\n' "$out" >&2
      return "$rc"
    fi
    [ -n "$said" ] || echo "==> another package manager holds apt's lock; waiting for it (at most ${apt_lock_wait} s)"
    said=1
    sleep 3
  done
}

# install_debian_packages PACKAGE...: installs those that are missing, with apt-get.
install_debian_packages() {
  local missing
  missing=$({ dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true; } |
    awk '$NF == "installed" {print $1}' | sort | comm -13 - <(printf '%s\n' "$@" | sort) | tr '\n' ' ')
  [ -n "${missing// /}" ] || return 0
  echo "==> installing Debian packages: $missing"
  apt_get update -qq
  # shellcheck disable=SC2086
  apt_get install -y -qq --no-install-recommends $missing >/dev/null
}

# on_exit COMMAND: runs COMMAND (with eval) when the script exits, also after a failure, Ctrl-C
# or SIGTERM; the last registered runs first. A command that fails makes the exit status 1 when it
# was 0 (so a check can be an exit step); the others still run.
_exit_steps=()
on_exit() {
  _exit_steps=("$1" "${_exit_steps[@]}")
  trap _run_exit_steps EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
_run_exit_steps() {
  local status=$? step
  trap - EXIT INT TERM
  for step in "${_exit_steps[@]}"; do
    eval "$step" || { ((status)) || status=1; }
  done
  exit "$status"
}

# use_run_dir: one folder for everything this run makes outside the clone, unique to the run and
# removed when the script exits: TMPDIR points into it (temporary files of the tests, the
# compilers and pip), and private_home puts a HOME there. A script started by another one that
# has a run folder uses that one. Exports WENDREL_RUN_DIR and TMPDIR.
use_run_dir() {
  if [ -n "${WENDREL_RUN_DIR:-}" ] && [ -d "$WENDREL_RUN_DIR" ]; then
    export TMPDIR=$WENDREL_RUN_DIR/tmp
    mkdir -p "$TMPDIR"
    return 0
  fi
  WENDREL_RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-run.XXXXXXXX")
  export WENDREL_RUN_DIR
  on_exit "rm -rf '$WENDREL_RUN_DIR'"
  export TMPDIR=$WENDREL_RUN_DIR/tmp
  mkdir -p "$TMPDIR"
}

# private_home: HOME and the XDG folders inside the run folder (use_run_dir first). What
# PulseAudio's clients (cookie, runtime link), Wine (menu entries, MIME types), matplotlib and
# fontconfig (caches) keep under HOME then goes with the run folder.
private_home() {
  export HOME=$WENDREL_RUN_DIR/home
  export XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache XDG_DATA_HOME=$HOME/.local/share
  export XDG_STATE_HOME=$HOME/.local/state XDG_RUNTIME_DIR=$WENDREL_RUN_DIR/runtime
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
}

# start_test_services: the private sound server and virtual X display (their state folders and
# display come from WENDREL_SOUND_DIR, WENDREL_X_DIR, WENDREL_XDISPLAY), their variables
# exported, both stopped when the calling script exits.
start_test_services() {
  echo "==> starting the private sound server and virtual display"
  start_sound_server
  on_exit "bash scripts/xdisplay.sh stop >/dev/null 2>&1 || true"
  bash scripts/xdisplay.sh start
  eval "$(bash scripts/xdisplay.sh env)"
}

# start_sound_server: the private sound server alone (state folder from WENDREL_SOUND_DIR), its
# variables exported, stopped when the calling script exits.
start_sound_server() {
  on_exit "bash scripts/sound_server.sh stop >/dev/null 2>&1 || true"
  bash scripts/sound_server.sh start
  eval "$(bash scripts/sound_server.sh env)"
}
