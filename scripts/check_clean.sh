#!/usr/bin/env bash
# Fails when a run left something in /tmp, the home folder or /etc that the README does not list
# under "What the scripts leave outside the clone". scripts/test.sh runs it around itself.
#
#   bash scripts/check_clean.sh snapshot FILE    lists what is there now into FILE
#   bash scripts/check_clean.sh compare FILE     lists again and names every new entry the README
#                                                does not list; exit status 1 when there is one
#   bash scripts/check_clean.sh run COMMAND...   snapshot, COMMAND, compare (exit status of the
#                                                command when it failed, else of the comparison),
#                                                with a /tmp of the run's own where it can have one
#
# Looked at: the entries of /tmp and of /tmp/.X11-unix, those of the home folder and everything
# under its .config, .cache and .local, and everything under /etc. New files under /etc are
# accepted only while dpkg installed packages during the run (their own files and what their
# installation scripts write). scripts/test.sh and `run` give the run a private /tmp when they
# can (see enter_private_tmp in lib.sh), so that only what the run itself made there counts;
# without one, and in the home folder and /etc always, whatever else writes there during the run
# counts as well.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/lib.sh
source "$repo/scripts/lib.sh"

# The README's list: the first `code` of each item between the two check_clean markers; a
# trailing / stands for the folder and everything in it, ~ for the home folder.
allowed() {
  local home=$1
  # shellcheck disable=SC2016 # the backquotes are Markdown's, not the shell's
  sed -n '/<!-- check_clean: allowed -->/,/<!-- \/check_clean -->/p' "$repo/README.md" |
    sed -nE 's/^- [^`]*`([~/][^`]*)`.*/\1/p' | sed "s|^~|$home|"
}

dpkg_state() { stat -c '%Y %s' /var/lib/dpkg/status 2>/dev/null || echo none; }

listing() {
  local home=$1 prune=() p d
  while IFS= read -r p; do
    [[ $p == */ ]] && prune+=(-o -path "${p%/}")
  done < <(allowed "$home")
  {
    find /tmp /tmp/.X11-unix -mindepth 1 -maxdepth 1 2>/dev/null || true
    find "$home" -mindepth 1 -maxdepth 1 2>/dev/null || true
    for d in "$home/.config" "$home/.cache" "$home/.local"; do
      [ -d "$d" ] || continue
      find "$d" -mindepth 1 \( -false "${prune[@]}" \) -prune -o -print 2>/dev/null || true
    done
    find /etc -mindepth 1 2>/dev/null || true
  } | LC_ALL=C sort -u
}

snapshot() {
  local file=$1
  mkdir -p "$(dirname "$file")"
  {
    echo "#home $HOME"
    echo "#dpkg $(dpkg_state)"
    listing "$HOME"
  } >"$file"
}

compare() {
  local file=$1 home dpkg_before new p owned=() left=()
  home=$(sed -n 's/^#home //p' "$file")
  dpkg_before=$(sed -n 's/^#dpkg //p' "$file")
  new=$(LC_ALL=C comm -13 <(grep -v '^#' "$file") <(listing "$home"))
  mapfile -t patterns < <(allowed "$home")
  while IFS= read -r p; do
    [ -n "$p" ] || continue
    local ok=false pat
    for pat in "${patterns[@]}"; do
      if [[ $p == "${pat%/}" || ($pat == */ && $p == "$pat"*) ]]; then ok=true; break; fi
    done
    $ok && continue
    if [[ $p == /etc/* ]] && [ "$(dpkg_state)" != "$dpkg_before" ]; then
      owned+=("$p")
      continue
    fi
    # A new folder stands for everything in it.
    local inside=false l
    for l in "${left[@]}"; do [[ $p == "$l"/* ]] && { inside=true; break; }; done
    $inside || left+=("$p")
  done <<<"$new"
  rm -f "$file"
  if ((${#owned[@]})); then
    echo "==> check_clean: dpkg installed packages during the run; their new entries under /etc: ${#owned[@]}"
  fi
  if ((${#left[@]})); then
    echo "==> check_clean: left behind in /tmp, the home folder or /etc (not listed in the README):" >&2
    printf '      %s\n' "${left[@]}" >&2
    return 1
  fi
  echo "==> check_clean: nothing left behind in /tmp, the home folder or /etc"
}

case "${1:-}" in
  snapshot) snapshot "${2:?snapshot needs a file}" ;;
  compare) compare "${2:?compare needs a file}" ;;
  run)
    shift
    (($#)) || { echo "usage: $0 run COMMAND..." >&2; exit 2; }
    enter_private_tmp "$0" run "$@"
    file=$repo/build/check_clean.$$
    snapshot "$file"
    status=0
    "$@" || status=$?
    compare "$file" || { ((status)) || status=1; }
    exit "$status"
    ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
