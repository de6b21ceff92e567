# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# Sourced by the end-to-end scripts. `e2e_in_xvfb "$0" "$@"` runs the calling script again inside
# a virtual X server of its own and exits with its code (`e2e_in_xvfb bash "$0" ...` for a script
# started through bash); inside that server it returns at once.
# Exits 77 (skipped) when xvfb-run or xdotool is missing. Also gives the scripts wait_for and
# the program's visible windows.
e2e_in_xvfb() {
    [ -z "${ZR_E2E_INSIDE:-}" ] || return 0
    command -v xvfb-run >/dev/null && command -v xdotool >/dev/null || exit 77
    export ZR_E2E_INSIDE=1
    # A random first display number keeps parallel runs from racing for the same one.
    # Under AddressSanitizer, libxkbcommon-x11 (loaded by Qt's X11 platform) calls strndup on
    # a buffer without terminator, which strict string checks take for an overflow; that check
    # is left to the tests that run without a display.
    [ -n "${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
    # The server resets whenever its last client leaves, and refuses connections while it does:
    # -noreset keeps it up between one client and the next. A run whose program still could not
    # reach the X server of its display (exit 3) is repeated on a fresh one.
    local attempt code
    for attempt in 1 2 3; do
        code=0
        xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1280x1024x24 -noreset" "$@" ||
            code=$?
        [ "$code" -eq 3 ] || exit "$code"
        echo "the program found no X server; again" >&2
    done
    exit 1
}

# Waits for a condition (a command) to hold: up to ~30 s, generous for a loaded machine
# (E2E_WAIT_TENTHS tenths of a second when set, for tests on a slow network file system).
wait_for() {
    local i
    for i in $(seq 1 "${E2E_WAIT_TENTHS:-300}"); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

visible_windows() { xdotool search --onlyvisible --class staff-register 2>/dev/null || true; }
window_count_is() { [ "$(visible_windows | wc -l)" -eq "$1" ]; }

# Waits for the start window of the program started as $pid (its output in $log): sets entry to
# that window; exit 3 when the program found no X server, a failure (fail) when no window came.
wait_for_start_window() {
    started() { window_count_is 1 || ! kill -0 "$pid" 2>/dev/null; }
    if ! wait_for started || ! window_count_is 1; then
        grep -q "could not connect to display" "$log" && exit 3
        fail "the start window did not appear"
    fi
    entry=$(visible_windows | head -1)
}
