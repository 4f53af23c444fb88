#!/bin/sh
# SPDX-License-Identifier: MIT
# The real program natively on Wayland, under a headless labwc (the Raspberry Pi desktop's
# compositor), inside the fake zone: its window appears with its title and the app id of its
# menu entry, Qt chooses its wayland platform although Xwayland is there too, its display shows
# the reading, and closing it through the compositor ends it with status 0. Then the faults: no
# compositor to connect to, and the compositor going away under it.
#   glowdial_wayland.sh GLOWDIAL LCDSHOWS   (GLOW_EMULATOR, if set, runs the program)
set -eu
glowdial=$1
lcdshows=$2
emulator=${GLOW_EMULATOR:-}

mkdir -p /sys/class/thermal/thermal_zone0
echo 48312 > /sys/class/thermal/thermal_zone0/temp

work=$(mktemp -d)
chmod 700 "$work"
program=
compositor=
trap 'kill $program $compositor 2>/dev/null || true; rm -rf "$work"' EXIT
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

# wait_ended PID SECONDS: waits until PID has ended, at most SECONDS; sets status. An end takes
# a fraction of a second, but a machine of two cores running other checks beside this one once
# took more than 5: the limits leave room for that and still catch a program that hangs.
wait_ended() {
    for _ in $(seq $(($2 * 10))); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$1" 2>/dev/null && fail "still running after $2 s"
    status=0
    wait "$1" || status=$?
}

start_compositor
$emulator "$glowdial" >"$work/glowdial.log" 2>&1 &
program=$!

found=
for _ in $(seq 100); do
    wlrctl toplevel find app_id:glowdial title:MainWindow && { found=yes; break; }
    sleep 0.1
done
[ -n "$found" ] || fail "no window with app id glowdial and title MainWindow"
grep -q libqwayland /proc/$program/maps || fail "Qt's wayland platform is not loaded"
! grep -q libqxcb /proc/$program/maps || fail "Qt went through X11"

sleep 2.5 # one tick on the real timer
grim "$work/shot.png" || fail "grim took no screenshot"
"$lcdshows" "$work/shot.png" 48.312 >"$work/lcdshows.log" 2>&1 \
    || { cp "$work/shot.png" "$work/expected.png" . 2>/dev/null; fail "the display does not read 48.312"; }

wlrctl toplevel close app_id:glowdial || fail "wlrctl could not close the window"
wait_ended "$program" 15
program=
[ "$status" = 0 ] || fail "closing the window ended the program with status $status"
echo "window app_id:glowdial title:MainWindow on wayland, $(cat "$work/lcdshows.log"), closed with status 0"

# The compositor goes away under the program: it must end, by itself and without crashing.
$emulator "$glowdial" >"$work/glowdial.log" 2>&1 &
program=$!
for _ in $(seq 100); do
    wlrctl toplevel find app_id:glowdial && break
    sleep 0.1
done
kill "$compositor"
wait "$compositor" || true
compositor=
wait_ended "$program" 15
program=
# 129 to 191 is a death by signal: a crash, not an exit.
# shellcheck disable=SC2015 # fail unless both hold
[ "$status" != 0 ] && { [ "$status" -le 128 ] || [ "$status" -ge 192 ]; } \
    || fail "with the compositor gone the program ended with status $status"
echo "compositor gone: ended with status $status ($(head -n 1 "$work/glowdial.log"))"

# No compositor at all, and no X display to fall back to: Qt says so and the program fails, at
# once.
unset DISPLAY
WAYLAND_DISPLAY=wayland-absent $emulator "$glowdial" >"$work/glowdial.log" 2>&1 &
program=$!
wait_ended "$program" 15
program=
[ "$status" != 0 ] || fail "without a compositor the program ended with status 0"
grep -q -i wayland "$work/glowdial.log" || fail "without a compositor Qt said nothing of wayland"
echo "no compositor: status $status ($(grep -i -m 1 wayland "$work/glowdial.log"))"
