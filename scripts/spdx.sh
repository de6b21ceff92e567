#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# The licence lines every source file begins with, in its comment form:
#
#   // SPDX-License-Identifier: Apache-2.0          (C and C++)
#   // Copyright The staff-register authors
#
#   # SPDX-License-Identifier: Apache-2.0           (CMake, shell, Python, bash completion)
#   # Copyright The staff-register authors
#
# after a first #! line (and a Python coding line) where the file has one.
#
#   scripts/spdx.sh           adds them to every tracked source file that lacks them; run it again
#                             after a merge, it changes only such files
#   scripts/spdx.sh --check   names the files without them and exits 1 when there is one
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") check="" ;;
  --check) check=1 ;;
  *) echo "usage: scripts/spdx.sh [--check]" >&2; exit 2 ;;
esac
spdx="SPDX-License-Identifier: Apache-2.0"
owner="Copyright The staff-register authors"

# The first lines of a file, read without a process per file: top[0] to top[3].
top=()
read_top() {
  top=("" "" "" "")
  { IFS= read -r 'top[0]'; IFS= read -r 'top[1]'; IFS= read -r 'top[2]'; IFS= read -r 'top[3]'; } \
    <"$1" 2>/dev/null || true
}

# The comment leader of a source file; nothing for a file that is not source (pictures, corpora,
# texts, desktop entries, data).
leader() {
  local base=${1##*/}
  case $base in
    *.cpp | *.h | *.c | *.cc | *.hpp) l="//" ;;
    CMakeLists.txt | *.cmake | *.sh | *.bash | *.py | *.bash-completion.in) l="#" ;;
    *.*) l="" ;;
    *) if [[ ${top[0]} == "#!"* ]]; then l="#"; else l=""; fi ;;  # a script without an extension
  esac
}

# How many first lines stay above the licence lines: a #! line, then a Python coding line.
kept() {
  n=0
  if [[ ${top[0]} == "#!"* ]]; then
    n=1
    if [[ ${top[1]} =~ ^#.*coding[:=] ]]; then n=2; fi
  elif [[ ${top[0]} =~ ^#.*coding[:=] ]]; then
    n=1
  fi
}

missing=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  [[ $file != fuzz/corpus/* ]] || continue  # inputs of the fuzz targets, whatever they look like
  read_top "$file"
  leader "$file"
  [ -n "$l" ] || continue
  kept
  if [ "${top[n]}" = "$l $spdx" ] && [ "${top[n + 1]}" = "$l $owner" ]; then
    continue
  fi
  if [ -n "$check" ]; then
    echo "$file: does not begin with \"$l $spdx\" and \"$l $owner\""
    missing=$((missing + 1))
    continue
  fi
  tmp=$(mktemp "$file.spdx.XXXXXX")
  {
    head -n "$n" "$file"
    printf '%s\n%s\n' "$l $spdx" "$l $owner"
    # A blank line between the licence and what follows, unless a blank line follows already.
    [ -z "${top[n]}" ] || echo
    tail -n "+$((n + 1))" "$file"
  } >"$tmp"
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
  echo "spdx: $file"
done < <(git ls-files -z)
if [ -n "$check" ] && [ "$missing" -gt 0 ]; then
  echo "$missing source files without the licence lines: scripts/spdx.sh adds them" >&2
  exit 1
fi
exit 0
