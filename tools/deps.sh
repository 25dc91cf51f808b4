#!/usr/bin/env bash
# The one list of Debian packages, tools/deps.txt, and what is made from it or must agree with it.
#
# usage: deps.sh packages GROUP...   the packages of those groups, one a line
#        deps.sh readme [ROOT]       writes the marked install lines of README.md (and of any
#                                    docs/*.md that has marks) from the list
#        deps.sh check [ROOT]        fails when the list is malformed (a package in two groups,
#                                    a group without a description), a marked line differs from
#                                    what `readme` writes, or tools/quickstart.sh or a stage of
#                                    tools/ci.d installs a package by name, names a group the
#                                    list lacks, or configures the project without the groups
#                                    that configure needs
#        deps.sh apt                 fails when a package of the list is neither installed nor
#                                    in apt's package lists
# ROOT is the source tree (default: the one this script is in).
#
# Marks in a Markdown file, each an HTML comment on a line of its own:
#   <!-- deps: groups -->             the lines up to <!-- deps: end --> are every group of the
#                                     list, its description and its packages
#   <!-- deps: install GROUP... -->   on a line before a block's fence (other comment lines may
#                                     come between): the block's first `apt-get install` command
#                                     installs those groups; what stands before the packages
#                                     (`sudo apt-get update && sudo apt-get install -y`) is kept
#
# A stage installs what it needs with one line at its top, after `source tools/lib.sh`:
#   need_groups build tool GROUP...
# build and tool for any configure of the project (the emulator requires CLI11 and
# nlohmann-json), tests for one with the tests on (-DHIDCTL_TESTS is ON by default), fuzz for a
# clang build; then the stage's own group(s).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

width=96 # the longest line written into a Markdown file

fail=0
problem() {
  echo "deps: $*" >&2
  fail=1
}

# The list, parsed: group names in order, with their packages and description.
groups=()
declare -A packages_of description_of group_of_package
read_list() {
  local file=$1 line body group desc p n=0
  groups=()
  packages_of=()
  description_of=()
  group_of_package=()
  while IFS= read -r line; do
    n=$((n + 1))
    body=${line%%#*}
    [[ $body =~ ^[[:space:]]*$ ]] && continue
    desc=""
    [[ $line == *#* ]] && desc=${line#*#}
    desc=${desc# }
    if [[ ! $body =~ ^([a-z0-9][a-z0-9-]*):(.*)$ ]]; then
      problem "$file:$n: not GROUP: PACKAGE... # description"
      continue
    fi
    group=${BASH_REMATCH[1]}
    body=${BASH_REMATCH[2]}
    if [[ -z ${packages_of[$group]+set} ]]; then
      groups+=("$group")
      packages_of[$group]=""
      description_of[$group]=$desc
      [[ -n $desc ]] || problem "$file:$n: group $group has no description (# ... after its packages)"
    fi
    for p in $body; do
      if [[ -n ${group_of_package[$p]:-} ]]; then
        problem "$file:$n: $p is in group ${group_of_package[$p]} already"
        continue
      fi
      group_of_package[$p]=$group
      packages_of[$group]+=" $p"
    done
    [[ -n ${packages_of[$group]} ]] || problem "$file:$n: group $group names no package"
  done <"$file"
}

# Words $4... as lines of at most $width characters: the first line starts with $1, the others
# with $2, and every line but the last ends with $3. A line holds one word at least.
wrap() {
  local line=$1 indent=$2 cont=$3 word words=0
  shift 3
  for word in "$@"; do
    if ((words)) && ((${#line} + 1 + ${#word} + ${#cont} > width)); then
      printf '%s%s\n' "$line" "$cont"
      line="$indent$word"
    else
      line+=" $word"
    fi
    words=1
  done
  printf '%s\n' "$line"
}

# The groups' lines: "- **name** (description): `package` `package` ...".
group_lines() {
  local group p
  local -a words desc
  for group in "${groups[@]}"; do
    words=()
    for p in ${packages_of[$group]}; do words+=("\`$p\`"); done
    read -ra desc <<<"${description_of[$group]}"
    desc[0]="(${desc[0]}"
    desc[-1]+="):"
    wrap "- **$group**" "  " "" "${desc[@]}" "${words[@]}"
  done
}

# File $1 with its marked lines as the list makes them, on standard output.
render() {
  local file=$1 label=$2 i=0 n line head mark_re install_re end found named
  local -a lines groups_named pkgs
  mapfile -t lines <"$file"
  n=${#lines[@]}
  install_re='^<!-- deps: install ([a-z0-9 -]+) -->$'
  mark_re='^(.*apt-get install( -[^ ]+)*)( |$)'
  while ((i < n)); do
    line=${lines[i]}
    if [[ $line == '<!-- deps: groups -->' ]]; then
      printf '%s\n' "$line"
      group_lines
      end=$i
      while ((end < n)) && [[ ${lines[end]} != '<!-- deps: end -->' ]]; do end=$((end + 1)); done
      if ((end == n)); then
        problem "$label:$((i + 1)): <!-- deps: groups --> without <!-- deps: end -->"
        return 1
      fi
      i=$end
      continue
    fi
    if [[ $line =~ $install_re ]]; then
      read -ra groups_named <<<"${BASH_REMATCH[1]}"
      if ! named=$(deps_packages "${groups_named[@]}" 2>&1); then
        problem "$label:$((i + 1)): $named"
        return 1
      fi
      read -ra pkgs <<<"${named//$'\n'/ }"
      printf '%s\n' "$line"
      i=$((i + 1))
      while ((i < n)) && [[ ${lines[i]} == '<!--'* ]]; do printf '%s\n' "${lines[i]}"; i=$((i + 1)); done
      if ((i == n)) || [[ ${lines[i]} != '```'* ]]; then
        problem "$label:$((i + 1)): a deps install mark is not followed by a block"
        return 1
      fi
      printf '%s\n' "${lines[i]}"
      i=$((i + 1))
      found=0
      while ((i < n)) && [[ ${lines[i]} != '```'* ]]; do
        if ((!found)) && [[ ${lines[i]} =~ $mark_re ]]; then
          head=${BASH_REMATCH[1]}
          while ((i < n)) && [[ ${lines[i]} == *'\' ]]; do i=$((i + 1)); done
          i=$((i + 1))
          wrap "$head" "  " " \\" "${pkgs[@]}"
          found=1
          continue
        fi
        printf '%s\n' "${lines[i]}"
        i=$((i + 1))
      done
      ((found)) || { problem "$label: the block after a deps install mark has no apt-get install line"; return 1; }
      continue
    fi
    printf '%s\n' "$line"
    i=$((i + 1))
  done
}

# The Markdown files with marks under root $1.
marked_files() {
  local root=$1 f
  for f in "$root"/README.md "$root"/docs/*.md; do
    [[ -f $f ]] && grep -q '^<!-- deps: ' "$f" && echo "$f"
  done
  return 0
}

# A script's commands: continuation lines joined, comment lines and trailing comments dropped.
commands_of() {
  sed -e ':a' -e '/\\$/{N;s/\\\n//;ba' -e '}' "$1" |
    sed -e '/^[[:space:]]*#/d' -e 's/[[:space:]]#[[:space:]].*$//'
}

# Checks how script $1 (named $2) installs: through need_groups alone, with known groups and the
# groups its configures of the project need.
check_script() {
  local script=$1 label=$2 line g
  local -A named=()
  local configures=0 with_tests=0 with_clang=0
  while IFS= read -r line; do
    if [[ $line =~ ^[[:space:]]*(need|need_tshark)([[:space:]]|$) ]]; then
      problem "$label: installs by package name ('${line#"${line%%[![:space:]]*}"}'): name groups of tools/deps.txt with need_groups"
    fi
    if [[ $line =~ ^[[:space:]]*need_groups([[:space:]].*)?$ ]]; then
      for g in ${BASH_REMATCH[1]}; do
        named[$g]=1
        [[ -n ${packages_of[$g]+set} ]] || problem "$label: need_groups names '$g', which tools/deps.txt has no group of"
      done
    fi
    if [[ $line =~ cmake[[:space:]].*-S[[:space:]]+\.([[:space:]]|$) ]]; then
      configures=1
      [[ $line == *-DHIDCTL_TESTS=OFF* ]] || with_tests=1
      [[ $line == *-DCMAKE_CXX_COMPILER=clang++* ]] && with_clang=1
    fi
  done < <(commands_of "$script")
  if ((configures)); then
    for g in build tool; do
      [[ -n ${named[$g]:-} ]] || problem "$label: configures the project without need_groups $g"
    done
    ((with_tests)) && [[ -z ${named[tests]:-} ]] &&
      problem "$label: configures the project with the tests on without need_groups tests"
    ((with_clang)) && [[ -z ${named[fuzz]:-} ]] &&
      problem "$label: builds with clang without need_groups fuzz"
  fi
  return 0
}

cmd=${1:-}
shift || true
case $cmd in
  packages)
    (($#)) || { echo "usage: $0 packages GROUP..." >&2; exit 2; }
    deps_packages "$@"
    ;;
  readme | check)
    root=${1:-$(dirname "$here")}
    deps_file=$root/tools/deps.txt
    read_list "$deps_file"
    ((fail == 0)) || exit 1
    while IFS= read -r f; do
      label=${f#"$root"/}
      out=$(render "$f" "$label") || exit 1
      if [[ $cmd == readme ]]; then
        [[ $out == "$(<"$f")" ]] || { printf '%s\n' "$out" >"$f"; echo "deps: wrote $label"; }
      elif [[ $out != "$(<"$f")" ]]; then
        problem "$label: its install lines are not the ones tools/deps.txt makes (bash tools/deps.sh readme writes them):"
        diff <(printf '%s\n' "$out") "$f" | sed 's/^/  /' >&2 || true
      fi
    done < <(marked_files "$root")
    if [[ $cmd == check ]]; then
      [[ -n $(marked_files "$root") ]] || problem "README.md: no <!-- deps: --> marks"
      check_script "$root/tools/quickstart.sh" tools/quickstart.sh
      for stage in "$root"/tools/ci.d/*.sh; do
        check_script "$stage" "tools/ci.d/${stage##*/}"
      done
      ((fail == 0)) && echo "deps: tools/deps.txt, the marked install lines, tools/quickstart.sh and tools/ci.d agree"
    fi
    exit $fail
    ;;
  apt)
    read_list "$deps_file"
    for g in "${groups[@]}"; do
      for p in ${packages_of[$g]}; do
        installed "$p" && continue
        apt-cache show --no-all-versions "$p" >/dev/null 2>&1 ||
          problem "$p (group $g) is neither installed nor in apt's package lists (apt-get update?)"
      done
    done
    ((fail == 0)) && echo "deps: every package of tools/deps.txt is known to apt"
    exit $fail
    ;;
  *)
    sed -n '3,14s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
esac
