# Shell functions shared by the project's scripts; source it, do not run it.

# The command prefix for root's work: empty as root, sudo otherwise.
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"

# install_debian_packages PACKAGE...: installs those that are missing, with apt-get.
install_debian_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "==> installing Debian packages: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# start_test_services: the private sound server and virtual X display (their state folders and
# display come from WENDREL_SOUND_DIR, WENDREL_X_DIR, WENDREL_XDISPLAY), their variables
# exported, both stopped when the calling script exits.
start_test_services() {
  stop_test_services() {
    bash scripts/sound_server.sh stop >/dev/null 2>&1 || true
    bash scripts/xdisplay.sh stop >/dev/null 2>&1 || true
  }
  trap stop_test_services EXIT
  echo "==> starting the private sound server and virtual display"
  bash scripts/sound_server.sh start
  eval "$(bash scripts/sound_server.sh env)"
  bash scripts/xdisplay.sh start
  eval "$(bash scripts/xdisplay.sh env)"
}
