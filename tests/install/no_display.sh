#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# The program started where no display can be reached says so in one line and exits 1 (Qt alone
# would print several lines and abort): with no display named, and with one nobody serves (in
# English, under C.UTF-8; startup_language.sh tries the other locales).
#
#   no_display.sh STAFF_REGISTER
set -uo pipefail
program=$(realpath "$1")
work=$(mktemp -d /tmp/zr-nodisplay.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
for display in "" ":9876"; do
  code=0
  (cd "$work" && env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u LANGUAGE LC_ALL=C.UTF-8 DISPLAY="$display" HOME="$work" \
     XDG_RUNTIME_DIR="$work" "$program" >"$work/out" 2>"$work/err") || code=$?
  lines=$(wc -l <"$work/err")
  if [ "$code" -ne 1 ] || [ "$lines" -ne 1 ] || ! grep -q "could not connect to display" "$work/err" ||
     [ -s "$work/out" ]; then
    echo "FAIL: DISPLAY='$display': exit $code, $lines lines on stderr:" >&2
    sed 's/^/  /' "$work/err" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no display: one line, exit 1: $(cat "$work/err")"
exit "$status"
