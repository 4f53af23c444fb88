#!/bin/sh
# SPDX-License-Identifier: MIT
# The real program on a real X server, inside the fake zone: its window maps at the form's size,
# its display shows the reading, and closing it the way a window manager does ends the program
# with status 0.
#   glowdial_x11.sh GLOWDIAL XWINDOW LCDSHOWS   (GLOW_EMULATOR, if set, runs all three)
set -eu
glowdial=$1
xwindow=$2
lcdshows=$3
emulator=${GLOW_EMULATOR:-}

mkdir -p /sys/class/thermal/thermal_zone0
echo 48312 > /sys/class/thermal/thermal_zone0/temp

work=$(mktemp -d)
program=
trap 'kill $program "$xvfb" 2>/dev/null; wait $program "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; echo "Xvfb did not start"; exit 1; }
DISPLAY=":$(cat "$work/display")"
export DISPLAY
export XDG_RUNTIME_DIR="$work"

$emulator "$glowdial" &
program=$!

size=$($emulator "$xwindow" wait MainWindow)
[ "$size" = 400x199 ] || { echo "window is $size, not 400x199"; exit 1; }

sleep 2.5 # one tick on the real timer
$emulator "$xwindow" shot MainWindow "$work/shot.ppm"
$emulator "$lcdshows" "$work/shot.ppm" 48.312 || { cp "$work"/*.p?m . 2>/dev/null; exit 1; }
$emulator "$xwindow" close MainWindow
status=0
wait "$program" || status=$?
program=
[ "$status" = 0 ] || { echo "closing the window ended the program with status $status"; exit 1; }
echo "window mapped at $size, closed with status 0"
