# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# Shared by the tests of the real program on Wayland: a headless labwc (the Raspberry Pi
# desktop's compositor) in a private runtime folder, and waiting for the program to end. Sourced
# with "set -eu"; the test's processes go in $program, $compositor and $load, ended on exit.

work=$(mktemp -d)
chmod 700 "$work"
program=
compositor=
load=
# shellcheck disable=SC2086 # one word a process
trap 'kill $program $compositor $load 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*"
    for log in "$work"/*.log; do echo "--- $log"; tail -20 "$log"; done
    exit 1
}

# A private runtime folder, so that nothing reaches a desktop this may run under.
export XDG_RUNTIME_DIR="$work"
unset DISPLAY WAYLAND_DISPLAY WAYLAND_SOCKET
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
# Qt picks its platform by itself, as on the desktop.
unset QT_QPA_PLATFORM

# Starts labwc and, as a desktop session has them, both its Wayland socket and its Xwayland
# display: Qt could run either way and must choose Wayland.
start_compositor() {
    rm -f "$work"/wayland-* "$work/xdisplay"
    labwc -s "sh -c 'echo \$DISPLAY >$work/xdisplay'" >"$work/labwc.log" 2>&1 &
    compositor=$!
    for _ in $(seq 100); do
        socket=$(find "$work" -maxdepth 1 -name 'wayland-*' -type s | head -n 1)
        [ -n "$socket" ] && break
        sleep 0.1
    done
    [ -n "$socket" ] || fail "labwc did not start"
    export WAYLAND_DISPLAY="${socket##*/}"
    for _ in $(seq 100); do
        [ -s "$work/xdisplay" ] && break
        sleep 0.1
    done
    [ -s "$work/xdisplay" ] || fail "labwc offered no Xwayland display"
    DISPLAY=$(cat "$work/xdisplay")
    export DISPLAY
}

# wait_window MATCH...: waits until the compositor has a window that matches, at most 15 s.
wait_window() {
    for _ in $(seq 150); do
        wlrctl toplevel find "$@" && return 0
        sleep 0.1
    done
    fail "no window $*"
}

# wait_ended PID [SECONDS]: waits until PID has ended, at most SECONDS (5), and sets status;
# fails if it is still running then. An end takes a fraction of a second, on two busy cores too:
# 5 s is a hang.
# shellcheck disable=SC2034 # status is the sourcing test's
wait_ended() {
    for _ in $(seq $((${2:-5} * 10))); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    ! kill -0 "$1" 2>/dev/null || return 1
    status=0
    wait "$1" || status=$?
}
