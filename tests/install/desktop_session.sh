# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# Sourced by the scripts that run the program on a virtual desktop (tests/install/*.sh and
# docs/screenshots/take.sh), inside the X server: waiting, failing with the program's log, the
# window manager, a window's frame, and the processes to end on exit.
#
# Set `log` to the program's log file before fail is called. desktop_cleanup runs on exit: it ends
# the processes in `desktop_pids` and removes `desktop_work` when set.
desktop_pids=()
desktop_work=
desktop_cleanup() {
  local p
  for p in "${desktop_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "$desktop_work" ] || rm -rf "$desktop_work"
}
trap desktop_cleanup EXIT

# Waits up to ~30 s (a loaded machine starts the program slowly) for a command to succeed.
wait_for() {
  for _ in $(seq 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Exit 3 when the program never reached the X server (the caller runs again on a fresh one).
fail() {
  grep -qs "could not connect to display" "${log:-}" && exit 3
  echo "FAIL: $*" >&2
  [ -z "${log:-}" ] || sed 's/^/  program: /' "$log" >&2 2>/dev/null || true
  exit 1
}

start_openbox() {  # log file
  openbox >"$1" 2>&1 &
  desktop_pids+=($!)
  wait_for xprop -root _NET_SUPPORTING_WM_CHECK || fail "openbox did not start"
  sleep 1  # it names itself before it manages windows: a window mapped meanwhile stays unmapped
}

# Prints "left top width height" of the window's outer frame (its client area when unframed).
frame_of() {
  local X Y WIDTH HEIGHT extents l=0 r=0 t=0 b=0 info
  # xwininfo: the client area's absolute position, framed or not.
  info=$(xwininfo -id "$1")
  X=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  Y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  WIDTH=$(sed -n 's/^ *Width: *//p' <<<"$info")
  HEIGHT=$(sed -n 's/^ *Height: *//p' <<<"$info")
  extents=$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ' ')
  [ -z "$extents" ] || IFS=, read -r l r t b <<<"$extents"
  echo "$((X - l)) $((Y - t)) $((WIDTH + l + r)) $((HEIGHT + t + b))"
}
