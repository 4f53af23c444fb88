#!/bin/sh
# SPDX-License-Identifier: MIT
# Closing the window through the compositor ends the real program with status 0 within 5 s,
# again and again, with every processor kept busy: Qt's Wayland client, starved of processor
# time, could deadlock while it tore its connection down (one close in twenty hung on two busy
# cores), which Glowdial must not wait for.
#   glowdial_wayland_closes.sh GLOWDIAL [TIMES]
set -eu
glowdial=$1
times=${2:-40}

mkdir -p /sys/class/thermal/thermal_zone0
echo 48312 > /sys/class/thermal/thermal_zone0/temp

# shellcheck source=tests/labwc.sh # beside this file
. "$(dirname "$0")/labwc.sh"

start_compositor
# Three busy loops a processor, ended with the test.
for _ in $(seq $(($(nproc) * 3))); do
    sh -c 'while :; do :; done' &
    load="$load $!"
done
started=$(date +%s)
for time in $(seq "$times"); do
    "$glowdial" >"$work/glowdial.log" 2>&1 &
    program=$!
    wait_window app_id:glowdial
    wlrctl toplevel close app_id:glowdial || fail "close $time: wlrctl could not close the window"
    wait_ended "$program" || fail "close $time of $times: still running 5 s after its window was closed"
    program=
    [ "$status" = 0 ] || fail "close $time of $times ended the program with status $status"
done
echo "closed $times times, $(($(nproc) * 3)) busy loops beside it: ended each time with status 0 ($(($(date +%s) - started)) s)"
