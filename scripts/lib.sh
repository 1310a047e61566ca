# shellcheck shell=bash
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

# Why a package may have no installation candidate, for the error that names it; a script adds
# its own (debian_package_hints[NAME]=TEXT) before it calls install_debian_packages.
declare -A debian_package_hints=()

# missing_debian_packages PACKAGE...: prints those of PACKAGE... that are not installed, one a line.
# dpkg-query's whole answer is read before it is looked at: a reader that stops at its first match
# (grep -q, head) would kill the writer with SIGPIPE, and under pipefail that reads as a failure.
missing_debian_packages() {
  local status
  status=$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null) || true
  comm -13 <(awk '$NF == "installed" {print $1}' <<<"$status" | LC_ALL=C sort -u) \
    <(printf '%s\n' "$@" | LC_ALL=C sort -u)
}

# packages_without_candidate PACKAGE...: prints those of PACKAGE... that apt cannot install (no
# such package in the lists, or "Candidate: (none)"), one a line.
packages_without_candidate() {
  local policy
  policy=$(apt-cache policy "$@" 2>/dev/null) || true
  comm -13 <(awk '/^[^ ].*:$/ {name = substr($0, 1, length($0) - 1)}
      /^ +Candidate: / && $2 != "(none)" {print name}' <<<"$policy" | LC_ALL=C sort -u) \
    <(printf '%s\n' "$@" | LC_ALL=C sort -u)
}

# install_debian_packages PACKAGE...: installs those that are missing, with apt-get; fails with the
# names of those that apt has no candidate for. WENDREL_PACKAGES_ONLY=1 ends the script right after
# this step (the tests of the install path use it).
install_debian_packages() {
  local missing=() unavailable=() p
  mapfile -t missing < <(missing_debian_packages "$@")
  if ((${#missing[@]})); then
    echo "==> installing Debian packages: ${missing[*]}"
    apt_get update -qq
    mapfile -t unavailable < <(packages_without_candidate "${missing[@]}")
    if ((${#unavailable[@]})); then
      echo "error: apt has no installation candidate for: ${unavailable[*]}" >&2
      for p in "${unavailable[@]}"; do
        [ -z "${debian_package_hints[$p]:-}" ] || echo "  $p: ${debian_package_hints[$p]}" >&2
      done
      echo "  (this machine's apt sources: apt-cache policy; the project expects Debian 12 with its updates and security suites)" >&2
      exit 1
    fi
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if [ "${WENDREL_PACKAGES_ONLY:-}" = 1 ]; then exit 0; fi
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

# enter_private_tmp SCRIPT ARG...: runs SCRIPT ARG... again in a mount namespace of its own, with
# an empty /tmp (a tmpfs) that goes with it, so that what is in /tmp at the end is what this run
# put there, and other programs' files appearing meanwhile in the machine's /tmp are never seen.
# A clone that lies under /tmp stays reachable at its own path; a TMPDIR under /tmp is made anew. As root only (in a user namespace
# the package step could not use sudo), and where the kernel allows it; elsewhere it says so and
# the run shares the machine's /tmp. Returns when already inside (the calling script goes on).
enter_private_tmp() {
  local script=$1
  shift
  if [ "${WENDREL_IN_PRIVATE_TMP:-}" = "$$" ]; then
    unset WENDREL_IN_PRIVATE_TMP
    return 0
  fi
  local mount_tmp='mount -t tmpfs -o mode=1777 wendrel-tmp /tmp'
  if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private sh -c "$mount_tmp" 2>/dev/null; then
    # The new process keeps this one's PID (exec all the way down), which marks it as inside.
    export WENDREL_IN_PRIVATE_TMP=$$
    # shellcheck disable=SC2016 # the inner shell expands $PWD and "$@", not this one
    exec unshare --mount --propagation private -- bash -c '
      exec 3<.
      '"$mount_tmp"' || exit 1
      case $PWD/ in
        /tmp/*) mkdir -p "$PWD" && mount --no-canonicalize --bind /proc/self/fd/3 "$PWD" || exit 1 ;;
      esac
      exec 3<&-
      case ${TMPDIR:-}/ in
        /tmp/?*) mkdir -p "$TMPDIR" || exit 1 ;;
      esac
      cd "$PWD" && exec "$@"' bash bash "$script" "$@"
  fi
  echo "==> /tmp is the machine's own (a private one needs root and a mount namespace): files that other programs put there during the run count as left behind"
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
  # shellcheck disable=SC2174 # only the runtime folder itself must be private; its parent is the run folder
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
