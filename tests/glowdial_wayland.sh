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

# shellcheck source=tests/labwc.sh # beside this file
. "$(dirname "$0")/labwc.sh"

start_compositor
$emulator "$glowdial" >"$work/glowdial.log" 2>&1 &
program=$!

wait_window app_id:glowdial title:MainWindow
grep -q libqwayland /proc/$program/maps || fail "Qt's wayland platform is not loaded"
! grep -q libqxcb /proc/$program/maps || fail "Qt went through X11"

sleep 2.5 # one tick on the real timer
grim "$work/shot.png" || fail "grim took no screenshot"
"$lcdshows" "$work/shot.png" 48.312 >"$work/lcdshows.log" 2>&1 \
    || { cp "$work/shot.png" "$work/expected.png" . 2>/dev/null; fail "the display does not read 48.312"; }

wlrctl toplevel close app_id:glowdial || fail "wlrctl could not close the window"
wait_ended "$program" || fail "still running 5 s after its window was closed"
program=
[ "$status" = 0 ] || fail "closing the window ended the program with status $status"
echo "window app_id:glowdial title:MainWindow on wayland, $(cat "$work/lcdshows.log"), closed with status 0"

# The compositor goes away under the program: it must end, by itself and without crashing.
$emulator "$glowdial" >"$work/glowdial.log" 2>&1 &
program=$!
wait_window app_id:glowdial
kill "$compositor"
wait "$compositor" || true
compositor=
wait_ended "$program" || fail "still running 5 s after the compositor went away"
program=
# 129 to 191 is a death by signal: a crash, not an exit.
# shellcheck disable=SC2015 # fail unless both hold
[ "$status" != 0 ] && { [ "$status" -le 128 ] || [ "$status" -ge 192 ]; } \
    || fail "with the compositor gone the program ended with status $status"
echo "compositor gone: ended with status $status ($(head -n 1 "$work/glowdial.log"))"

# No compositor at all, and no X display to fall back to: Qt says so and the program fails, at
# once (the wait holds its start too, which takes seconds under emulation).
unset DISPLAY
WAYLAND_DISPLAY=wayland-absent $emulator "$glowdial" >"$work/glowdial.log" 2>&1 &
program=$!
wait_ended "$program" 15 || fail "without a compositor, still running after 15 s"
program=
[ "$status" != 0 ] || fail "without a compositor the program ended with status 0"
grep -q -i wayland "$work/glowdial.log" || fail "without a compositor Qt said nothing of wayland"
echo "no compositor: status $status ($(grep -i -m 1 wayland "$work/glowdial.log"))"
