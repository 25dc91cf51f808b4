# Shared by tools/quickstart.sh and the CI stages in tools/ci.d: install Debian packages that
# are missing (as root, or through sudo), by group of the one list tools/deps.txt.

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
    # Debian's tshark: wireshark-common's question (may users who are not root capture?)
    # answered "no" before the install, so that it never waits for an answer. Under the
    # system's turn: debconf's database is locked while another run installs.
    if [[ " ${missing[*]} " == *" tshark "* ]]; then
      echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
    fi
    if [[ ! -e /tmp/.hidctl-apt-updated ]]; then
      $sudo apt-get update -qq && touch /tmp/.hidctl-apt-updated
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  )
}
# need answers tshark's question itself; need_tshark stays for scripts that still call it.
need_tshark() { need tshark; }

# The list: GROUP: PACKAGE... # description, one group on one or more lines.
deps_file=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/deps.txt

# Prints the packages of groups $@ (one a line, in the list's order, each once); fails on a
# group the list does not have.
deps_packages() {
  local want line group p found
  local -A seen=()
  for want in "$@"; do
    found=0
    while IFS= read -r line; do
      line=${line%%#*}
      [[ $line == *:* ]] || continue
      group=${line%%:*}
      group=${group//[[:space:]]/}
      [[ $group == "$want" ]] || continue
      found=1
      for p in ${line#*:}; do
        [[ -n ${seen[$p]:-} ]] && continue
        seen[$p]=1
        echo "$p"
      done
    done <"$deps_file"
    (( found )) || { echo "tools/deps.txt has no group '$want'" >&2; return 1; }
  done
}

# Installs what is missing of groups $@ of tools/deps.txt: `need_groups build tool wireshark`.
need_groups() {
  local packages
  packages=$(deps_packages "$@") || return 1
  # shellcheck disable=SC2086 # one package a word
  need $packages
}
jobs=$(nproc 2>/dev/null || echo 2)
