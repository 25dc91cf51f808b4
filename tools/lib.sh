# Shared by tools/quickstart.sh and the CI stages in tools/ci.d: install Debian packages that
# are missing (as root, or through sudo).

# What the suite installs into the system (Debian packages, its own packages in the packaging
# stage) is one for the whole machine: runs in several checkouts at once take turns for it.
# hold_system takes the turn until the calling shell exits.
hold_system() {
  exec 9>>/tmp/.hidctl-system.lock
  flock 9
}

# True when Debian package $1 is installed.
installed() { [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]; }

need() {
  local missing=() p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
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
# Debian's tshark, with wireshark-common's question (may users who are not root capture?)
# answered "no" before the install, so that it never waits for an answer.
need_tshark() {
  if ! installed tshark; then
    local sudo=""
    [[ $(id -u) == 0 ]] || sudo=sudo
    # Under the system's turn: debconf's database is locked while another run installs.
    (
      hold_system
      echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
    )
  fi
  need tshark
}
jobs=$(nproc 2>/dev/null || echo 2)
