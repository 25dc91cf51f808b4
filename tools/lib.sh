# Shared by tools/quickstart.sh and the CI stages in tools/ci.d: install Debian packages that
# are missing (as root, or through sudo).

# What the suite installs into the system (Debian packages, its own packages in the packaging
# stage) is one for the whole machine: runs in several checkouts at once take turns for it.
# hold_system takes the turn until the calling shell exits.
hold_system() {
  exec 9>>/tmp/.hidctl-system.lock
  flock 9
}

need() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  (( ${#missing[@]} )) || return 0
  local sudo=""
  [[ $(id -u) == 0 ]] || sudo=sudo
  echo "installing: ${missing[*]}" >&2
  (
    hold_system
    if [[ ! -e /tmp/.hidctl-apt-updated ]]; then
      $sudo apt-get update -qq && touch /tmp/.hidctl-apt-updated
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  )
}
jobs=$(nproc 2>/dev/null || echo 2)
