#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs each Debian package given with plain `apt install ./FILE.deb` into a fresh minimal
# root of the Debian release it was built for (its version says which: ~deb12, ~deb13, ...), so that
# it gets what its Depends and Recommends bring and nothing else, then starts the installed
# program there against a fake thermal zone: glowline must print its line; glowdial must show
# the reading in its window under Xvfb and, where the release has labwc, natively under a headless labwc, and end
# with status 0 when the window is closed. A package of another architecture goes into a root of
# this machine's with that architecture added, its programs run under qemu. On an ARMv6 processor
# (a Pi 1 or Zero), the armhf glowline installs and runs (on qemu's ARM1176 when it is the static
# one), the transitional glowline-static brings it, and the armhf glowdial refuses to install,
# leaving nothing behind.
# Our own, beside piuparts: piuparts installs and purges, but runs nothing of what it installs.
#   harness/debian_packages.sh XWINDOW LCDSHOWS PACKAGE.deb...      (as root)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=harness/lib.sh
. "$here/lib.sh"
xwindow=$(realpath "$1")
lcdshows=$(realpath "$2")
shift 2

# Its roots are thrown away: in memory where there is room.
work=$(glow_scratch)
share=$work/share
root=$work/root
trap 'stop_xvfb; glow_root rm -rf "$work"' EXIT
# shellcheck source=harness/packagecheck.sh
. "$here/packagecheck.sh"

# The programs inside must be built for the package's architecture.
check_machine() {
    local program expected
    case "$arch" in
        amd64) expected=x86-64 ;;
        armhf) expected='ARM, EABI5' ;;
        arm64) expected='ARM aarch64' ;;
        *) fail "$deb: no expected machine for $arch" ;;
    esac
    program=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/bin/$name" | file -b -)
    # shellcheck disable=SC2053 # the expected text may hold a pattern
    [[ "$program" == *$expected* ]] || fail "$deb holds $program"
}

# The armhf glowline is for the Pi 1 and Zero too: it installs on an ARMv6 processor, and the
# static one runs on its processor. APT_ARGUMENT... are what apt installs.
install_on_armv6() {
    apt_on_armv6 "$@" >"$work/apt.log" 2>&1 \
        || { tail -30 "$work/apt.log"; fail "$file does not install on an ARMv6 processor"; }
    if grep -q 'statically linked' < <(file -b "$root/usr/bin/glowline"); then
        run="qemu-arm -cpu arm1176"
    fi
    echo "ok: $file installs on an ARMv6 processor${run:+, and runs under $run}"
}

check_glowline_alone() {
    check_glowline
    ! in_root dpkg-query -W 'libqt*' >/dev/null 2>&1 || fail "$file pulled in Qt"
}

check_glowdial_wayland() {
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        labwc grim wlrctl >"$work/apt.log" 2>&1 || { tail -30 "$work/apt.log"; fail "labwc does not install"; }
    cp "$here/../tests/glowdial_wayland.sh" "$here/../tests/labwc.sh" "$share/"
    # The screenshot is judged out here, by this tree's own build.
    # shellcheck disable=SC2016 # the stand-in's own $1
    printf '#!/bin/sh\ncp "$1" /share/wayland.png\n' >"$share/keepshot"
    chmod +x "$share/keepshot"
    in_root env GLOW_EMULATOR="$run" sh /share/fakezone.sh sh /share/glowdial_wayland.sh \
        /usr/bin/glowdial /share/keepshot >"$work/wayland.log" 2>&1 \
        || { cat "$work/wayland.log"; fail "$file: not right under labwc"; }
    QT_QPA_PLATFORM=offscreen "$lcdshows" "$share/wayland.png" 48.312 2>/dev/null \
        || fail "$file: the display does not read 48.312 under Wayland"
}

check_glowdial() {
    check_glowdial_x11
    [ "$(glow_release_field "$release" wayland)" != yes ] || check_glowdial_wayland
}

for deb in "$@"; do
    deb=$(realpath "$deb")
    file=$(basename "$deb")
    label=$file
    name=$(dpkg-deb -f "$deb" Package)
    arch=$(dpkg-deb -f "$deb" Architecture)
    version=$(dpkg-deb -f "$deb" Version)
    release=${version##*~deb}
    started=$(date +%s)
    [ "$name" = glowline-static ] || check_machine
    glow_fresh_root "$release" "$root"
    rm -rf "$share"
    mkdir -p "$share"
    cp "$deb" "$here/../tests/fakezone.sh" "$share/"
    use_architecture "$arch"
    in_root apt-get update -q >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update"; }
    install_emulator
    if [ "$name" = glowline-static ]; then
        # The transitional package brings the glowline of its version, given beside it.
        cp "$(dirname "$deb")/glowline_${version}_$arch.deb" "$share/"
        install_on_armv6 "/share/$file" "/share/glowline_${version}_$arch.deb"
    elif [ "$arch$name" = armhfglowline ]; then
        install_on_armv6 "/share/$file"
    else
        [ "$arch" != armhf ] || check_refused_on_armv6 "$name" "$arch" "/share/$file"
        in_root apt install -y -q "/share/$file" >"$work/apt.log" 2>&1 \
            || { tail -30 "$work/apt.log"; fail "$file does not install"; }
    fi
    if [ "$name" = glowdial ]; then check_glowdial; else check_glowline_alone; fi
    echo "ok: $file installs into a minimal Debian $release and runs ($(($(date +%s) - started)) s)"
done
