# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# Sourced by the end-to-end scripts that act as a clerk at the real program.
#
# e2e_arguments parses [--keys BIND_KEYS] STAFF_REGISTER ZDB [SCREENSHOT_DIR] into keys, program,
# zdb and shots (keys defaults to the e2e_bind_keys helper built beside ZDB's build tree).
#
# e2e_bind_characters gives every character outside ASCII in its texts a key of its own, before
# the program reads the keyboard map, with the e2e_bind_keys helper; e2e_type then types a text:
# ASCII runs with `xdotool type`, the bound characters by their keys, which leaves the map as it is
# while the program runs.
#
# e2e_workspace makes $work, a copy of the program there beside a new register $db (a portable
# copy), its output going to $log; at exit the program ($pid), the window manager ($wm) and what
# the script's on_exit ends go, and $work with them. fail says why, shows the log and the records,
# runs the script's on_fail and exits 1. e2e_openbox_for_shots starts openbox when pictures are
# asked for, so that they look as the README's others.
#
# e2e_start_program starts the copy in $work as $pid and waits for its start window, $entry.
#
# The rest works on the program started as $pid over the register $db: its windows, clicks in a
# window's client area, the list's rows, the records as `zdb dump --csv` gives them.
declare -A key_of=()

e2e_arguments() {
  keys=
  if [ "${1:-}" = "--keys" ]; then
    keys=$(realpath "$2")
    shift 2
  fi
  program=$(realpath "$1")
  zdb=$(realpath "$2")
  shots=${3:+$(realpath -m "$3")}
  [ -n "$keys" ] || keys=$(realpath -m "$(dirname "$zdb")/../tests/e2e/e2e_bind_keys")
  [ -x "$keys" ] || keys=
}

e2e_bind_characters() {  # helper (may be empty), texts...
  local keys=$1 text ch i
  shift
  if [ -z "$keys" ]; then
    echo "no e2e_bind_keys helper: xdotool remaps keys while typing, which a slow program may miss" >&2
    return 0
  fi
  local chars=() codes=()
  for text in "$@"; do
    while IFS= read -r ch; do
      if [ -z "${key_of[$ch]:-}" ]; then
        key_of[$ch]=pending
        chars+=("$ch")
      fi
    done < <(LC_ALL=C.UTF-8 grep -o '[^ -~]' <<<"$text")
  done
  [ "${#chars[@]}" -gt 0 ] || return 0
  mapfile -t codes < <("$keys" "${chars[@]}") || return 1
  [ "${#codes[@]}" -eq "${#chars[@]}" ] || return 1
  for i in "${!chars[@]}"; do key_of[${chars[$i]}]=${codes[$i]}; done
}

e2e_type() {  # text
  local text=$1 run= ch
  while IFS= read -r ch; do
    if [ -n "${key_of[$ch]:-}" ]; then
      [ -z "$run" ] || xdotool type --delay 60 "$run"
      run=
      xdotool key --delay 60 "${key_of[$ch]}"
    else
      run+=$ch
    fi
  done < <(LC_ALL=C.UTF-8 grep -o . <<<"$text")
  [ -z "$run" ] || xdotool type --delay 60 "$run"
}

# wait_for and window_count_is come from xvfb.sh, which every script sources after this file.
windows() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true; }
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }
# The y of a list row's middle (1-based) in the list window's client area.
row_y() { echo $((16 + 29 + ($1 - 1) * 22 + 11)); }
# "name,gender,age,birth" of every record, one per line.
records() { "$zdb" dump "$db" --csv --wait 2000 | tr -d '\r' | tail -n +2 | cut -d, -f4-; }
records_are() { [ "$(records | tr '\n' ';')" = "$1" ]; }

on_exit() { :; }
on_fail() { :; }
e2e_cleanup() {
  on_exit
  [ -z "${pid:-}" ] || kill "$pid" 2>/dev/null || true
  [ -z "${wm:-}" ] || kill "$wm" 2>/dev/null || true
  rm -rf "$work"
}
e2e_workspace() {  # tag
  work=$(mktemp -d "/tmp/zr-$1.XXXXXX")
  pid=
  wm=
  trap e2e_cleanup EXIT
  log="$work/program.log"
  cp "$program" "$work/staff-register"
  db="$work/员工表.zdb"
  "$zdb" create "$db" 姓名:text:32 性别:text:8 年龄:int 出生日期:datetime >/dev/null
}
fail() {
  echo "FAIL: $*" >&2
  [ -f "$log" ] && sed 's/^/  program: /' "$log" >&2
  "$zdb" dump "$db" --wait 2000 >&2 || true
  on_fail
  exit 1
}
e2e_openbox_for_shots() {
  [ -n "$shots" ] && command -v openbox >/dev/null || return 0
  openbox >"$work/openbox.log" 2>&1 &
  wm=$!
  wait_for xprop -root _NET_SUPPORTING_WM_CHECK || fail "openbox did not start"
  sleep 1  # it names itself before it manages windows
}
e2e_start_program() {
  if [ -n "${ASAN_OPTIONS:-}" ]; then export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"; fi
  (cd "$work" && exec ./staff-register >"$log" 2>&1) &
  pid=$!
  if ! wait_for window_count_is 1; then
    grep -q "could not connect to display" "$log" && exit 3
    fail "the start window did not appear"
  fi
  entry=$(windows | head -1)
}
