# Shared by tools/quickstart.sh and the CI stages in tools/ci.d: install Debian packages that
# are missing (as root, or through sudo).
need() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  (( ${#missing[@]} )) || return 0
  local sudo=""
  [[ $(id -u) == 0 ]] || sudo=sudo
  echo "installing: ${missing[*]}" >&2
  if [[ ! -e /tmp/.hidctl-apt-updated ]]; then
    $sudo apt-get update -qq && touch /tmp/.hidctl-apt-updated
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
# Debian's tshark, with wireshark-common's question (may users who are not root capture?)
# answered "no" before the install, so that it never waits for an answer.
need_tshark() {
  if ! dpkg-query -W -f='${Status}' tshark 2>/dev/null | grep -q 'install ok installed'; then
    local sudo=""
    [[ $(id -u) == 0 ]] || sudo=sudo
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
  fi
  need tshark
}
jobs=$(nproc 2>/dev/null || echo 2)
