#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs each Debian package given with `apt install ./FILE.deb` into a fresh minimal Debian 12
# root (debootstrap, no recommends), so that it gets only what its Depends bring, then starts the
# installed program there against a fake thermal zone: glowline must print its line, glowdial must
# map its window under Xvfb and end with status 0 when the window is closed. armhf packages go
# into an amd64 root with armhf added as a foreign architecture and run under qemu-arm.
#   tests/debian_packages.sh XWINDOW PACKAGE.deb...      (as root)
set -euo pipefail
xwindow=$(realpath "$1")
shift

cache=${XDG_CACHE_HOME:-$HOME/.cache}/glowdial
rootfs=$cache/bookworm-minbase.tar
work=$(mktemp -d)
xvfb=
trap '[ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT

# A pristine root, made once a week and kept as a tarball.
if [ -z "$(find "$rootfs" -mtime -7 2>/dev/null)" ]; then
    mkdir -p "$cache"
    debootstrap --variant=minbase bookworm "$work/bootstrap" >"$work/debootstrap.log" 2>&1 \
        || { tail -20 "$work/debootstrap.log"; exit 1; }
    tar -C "$work/bootstrap" -cf "$rootfs.new" . && mv "$rootfs.new" "$rootfs"
    rm -rf "$work/bootstrap"
fi

# in_root ROOT COMMAND...: runs COMMAND chrooted in ROOT with /proc and /dev, in a mount namespace
# of its own so that nothing stays mounted.
in_root() {
    unshare --mount --fork sh -c \
        'mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec chroot "$0" "$@"' "$@"
}

fresh_root() {
    root=$work/root
    rm -rf "$root"
    mkdir "$root"
    tar -C "$root" -xf "$rootfs"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mkdir -p "$root/sys/class/thermal/thermal_zone0"
    echo 48312 >"$root/sys/class/thermal/thermal_zone0/temp"
}

start_xvfb() {
    [ -n "$xvfb" ] && return
    Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$work/display" 2>/dev/null &
    xvfb=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    display=":$(cat "$work/display")"
}

fail() { echo "FAIL: $*"; exit 1; }

check_glowline() {
    local line
    line=$(in_root "$root" sh -c "cd /tmp && timeout 3 $run /usr/bin/glowline" | head -n 1) || true
    [ "$line" = "Temperature = 48.3 degres" ] || fail "$deb: glowline printed '$line'"
    ! in_root "$root" dpkg-query -W 'libqt*' >/dev/null 2>&1 || fail "$deb pulled in Qt"
}

check_glowdial() {
    start_xvfb
    in_root "$root" env DISPLAY="$display" XDG_RUNTIME_DIR=/tmp $run /usr/bin/glowdial \
        >"$work/glowdial.log" 2>&1 &
    local program=$! size status=0
    size=$(DISPLAY=$display "$xwindow" wait MainWindow) || { cat "$work/glowdial.log"; fail "$deb: no window"; }
    [ "$size" = 400x199 ] || fail "$deb: window is $size"
    sleep 3
    if command -v import >/dev/null; then
        DISPLAY=$display import -window root -crop 400x199+0+0 "${deb%.deb}-installed.png"
    fi
    DISPLAY=$display "$xwindow" close MainWindow
    wait "$program" || status=$?
    [ "$status" = 0 ] || { cat "$work/glowdial.log"; fail "$deb: status $status after close"; }
    ! grep -i -E 'font|plugin' "$work/glowdial.log" || fail "$deb: Qt complained"
}

for deb in "$@"; do
    deb=$(realpath "$deb")
    name=$(dpkg-deb -f "$deb" Package)
    arch=$(dpkg-deb -f "$deb" Architecture)
    started=$(date +%s)
    fresh_root
    cp "$deb" "$root/tmp/"
    run=
    extra=()
    if [ "$arch" != "$(dpkg --print-architecture)" ]; then
        in_root "$root" dpkg --add-architecture "$arch"
        run="qemu-$( [ "$arch" = armhf ] && echo arm || echo "$arch") -L /"
        extra=(qemu-user)
    fi
    in_root "$root" apt-get update -q >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update"; }
    in_root "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "/tmp/$(basename "$deb")" "${extra[@]}" >"$work/apt.log" 2>&1 \
        || { tail -30 "$work/apt.log"; fail "$deb does not install"; }
    "check_$name"
    echo "ok: $(basename "$deb") installs into a minimal Debian 12 and runs ($(($(date +%s) - started)) s)"
done
