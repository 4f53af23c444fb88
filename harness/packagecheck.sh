# shellcheck shell=bash disable=SC2016,SC2154 # ${...} in single quotes is dpkg-query's; the variables below are the sourcing test's
# SPDX-License-Identifier: MIT
# What the package tests share: running commands in a root with the fake thermal zone, and the
# checks of the installed programs. Sourced after harness/lib.sh, with these set:
#   work       a scratch folder of the test's own
#   root       the root the programs are installed in
#   share      a folder bound at /share in the root, holding fakezone.sh
#   run        the emulator that runs the root's programs (empty for this machine's own)
#   xwindow, lcdshows   this tree's X client and pixel check
#   label      what the messages name (a package file, a release and architecture)

fail() { echo "FAIL: $*"; exit 1; }
in_root() {
    glow_in_root "$root" --bind "$share" /share --setenv DEBIAN_FRONTEND noninteractive -- "$@"
}
# Runs a command in the root with thermal zone 0 reading 48312.
in_zone() {
    in_root sh /share/fakezone.sh sh -c \
        'mkdir -p /sys/class/thermal/thermal_zone0 && echo 48312 >/sys/class/thermal/thermal_zone0/temp && exec "$@"' \
        sh "$@"
}

xvfb=
start_xvfb() {
    [ -n "$xvfb" ] && return
    Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$work/display" 2>/dev/null &
    xvfb=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    display=":$(cat "$work/display")"
}
stop_xvfb() { [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true; }

check_glowline() {
    local line
    line=$(in_zone sh -c "cd /root && timeout 3 $run /usr/bin/glowline" | sed -n 1p) || true
    [ "$line" = "Temperature = 48.3 degres" ] || fail "$label: glowline printed '$line'"
}

check_glowdial_x11() {
    start_xvfb
    # shellcheck disable=SC2086 # run is a command and its arguments, or nothing
    in_zone env DISPLAY="$display" XDG_RUNTIME_DIR=/tmp $run /usr/bin/glowdial >"$work/glowdial.log" 2>&1 &
    local program=$! size status=0
    size=$(DISPLAY=$display "$xwindow" wait MainWindow) || { cat "$work/glowdial.log"; fail "$label: no window"; }
    [ "$size" = 400x199 ] || fail "$label: window is $size"
    sleep 3
    DISPLAY=$display "$xwindow" shot MainWindow "$work/x11.ppm"
    QT_QPA_PLATFORM=offscreen "$lcdshows" "$work/x11.ppm" 48.312 2>/dev/null \
        || fail "$label: the display does not read 48.312 under X11"
    DISPLAY=$display "$xwindow" close MainWindow
    wait "$program" || status=$?
    [ "$status" = 0 ] || { cat "$work/glowdial.log"; fail "$label: status $status after close"; }
    ! grep -i -E 'font|plugin' "$work/glowdial.log" || fail "$label: Qt complained"
}

# use_architecture ARCH: lets the root install ARCH's packages; run says how to start them.
use_architecture() {
    run=
    [ "$1" != "$(dpkg --print-architecture)" ] || return 0
    in_root dpkg --add-architecture "$1"
    run="$(glow_qemu "$1") -L /"
}

# install_emulator: the emulator in the root, where qemu-user puts it, when its programs are of
# another architecture: the static one of the root's release (qemu-user from
# Debian 13 on, Debian 12's qemu-user-static), unpacked into the cache once a week and copied in.
# Installing qemu-user took a core 4 s a root, most of it unpacking emulators of every
# architecture, and a package check makes some fifteen such roots.
install_emulator() {
    [ -n "$run" ] || return 0
    local qemu=${run%% *} codename emulators
    # shellcheck disable=SC1091 # the root's own, read in a subshell on purpose
    codename=$(. "$root/etc/os-release" && echo "$VERSION_CODENAME")
    emulators=$glow_cache/qemu-user-static-$codename
    mkdir -p "$glow_cache"
    (
        flock 9
        if [ -z "$(find "$emulators/.ready" -mtime -7 2>/dev/null)" ]; then
            glow_root rm -rf "$share/emulator"
            rm -rf "$emulators"
            mkdir -m 777 "$share/emulator"
            # (A package that depends on nothing holds static programs.)
            in_root sh -e -c 'cd /share/emulator
                apt-get download -q qemu-user
                if [ -n "$(dpkg-deb -f qemu-user_*.deb Depends)" ]; then rm qemu-user_*.deb; apt-get download -q qemu-user-static; fi
                [ -z "$(dpkg-deb -f qemu-user*.deb Depends)" ] || { echo "neither qemu-user nor qemu-user-static is static"; exit 1; }
                dpkg-deb -x qemu-user*.deb unpacked' >"$work/emulator.log" 2>&1 || { tail -20 "$work/emulator.log"; exit 1; }
            mkdir -p "$emulators"
            for name in qemu-arm qemu-aarch64; do
                found=$share/emulator/unpacked/usr/bin/$name
                [ ! -e "$found-static" ] || found=$found-static
                cp "$found" "$emulators/$name" || exit 1
            done
            glow_root rm -rf "$share/emulator"
            touch "$emulators/.ready"
        fi
        glow_root cp "$emulators/$qemu" "$root/usr/bin/$qemu"
    ) 9>"$emulators.lock" || fail "$label: no emulator of Debian $codename's"
}

# apt_on_armv6 APT_ARGUMENT...: `apt install APT_ARGUMENT...` with the processor query saying
# ARMv6 (a Pi 1 or Zero) to the maintainer scripts.
apt_on_armv6() {
    mkdir -p "$share/armv6"
    printf '#!/bin/sh\necho armv6l\n' >"$share/armv6/uname"
    chmod +x "$share/armv6/uname"
    # apt hands dpkg a PATH of its own (DPkg::Path): the stand-in goes first in that one.
    in_root apt install -y -q -o DPkg::Path=/share/armv6:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# check_refused_on_armv6 NAME ARCH APT_ARGUMENT...: on ARMv6, `apt install APT_ARGUMENT...` must
# stop before unpacking NAME, saying why.
check_refused_on_armv6() {
    local name=$1 arch=$2 status
    shift 2
    if apt_on_armv6 "$@" >"$work/armv6.log" 2>&1; then
        cat "$work/armv6.log"; fail "$label: $name installed on an ARMv6 processor"
    fi
    grep -q 'Raspberry Pi 1 or Zero' "$work/armv6.log" || { cat "$work/armv6.log"; fail "$label: no word on ARMv6"; }
    status=$(in_root dpkg-query -W -f='${db:Status-Status}' "$name:$arch" 2>/dev/null) || true
    [ -z "$status" ] || [ "$status" = not-installed ] || fail "$label: $name is $status after refusing"
    [ ! -e "$root/usr/bin/$name" ] || fail "$label: $name left /usr/bin/$name behind"
    # What apt unpacked for it goes as the message says, leaving dpkg with nothing half-done.
    grep -q 'sudo apt autoremove' "$work/armv6.log" || fail "$label: the message does not say how to clean up"
    in_root apt-get autoremove -y -q >"$work/autoremove.log" 2>&1 || { cat "$work/autoremove.log"; fail "$label: apt-get autoremove"; }
    [ -z "$(in_root dpkg --audit)" ] || fail "$label: dpkg --audit after apt autoremove: $(in_root dpkg --audit | sed -n 1,3p)"
    echo "ok: $label: $name refuses an ARMv6 processor:" \
        "$(sed -n -E '/this package needs/,/apt install/p' "$work/armv6.log" | tr -s '\n ' ' ')"
}

# install_unattended: unattended-upgrades in the root, as Debian ships it (its postinst turns on
# apt's daily lists and upgrades).
install_unattended() {
    in_root apt-get install -y -q --no-install-recommends unattended-upgrades >"$work/apt.log" 2>&1 \
        || { tail -30 "$work/apt.log"; fail "$label: unattended-upgrades does not install"; }
}

# unattended_day: a day of a Pi whose only upkeep is unattended-upgrades: the two commands of
# apt's daily timers (apt-daily, then apt-daily-upgrade), as if a day had passed since the last
# ones ran. Their output and unattended-upgrades' log are in $work/unattended.log.
unattended_day() {
    in_root sh -c 'rm -f /var/lib/apt/periodic/*-stamp
        /usr/lib/apt/apt.systemd.daily update && /usr/lib/apt/apt.systemd.daily install
        status=$?
        cat /var/log/unattended-upgrades/unattended-upgrades.log /var/log/unattended-upgrades/unattended-upgrades-dpkg.log 2>/dev/null
        rm -f /var/log/unattended-upgrades/unattended-upgrades*.log
        exit "$status"' >"$work/unattended.log" 2>&1 || { cat "$work/unattended.log"; fail "$label: apt's daily timers fail"; }
}

# fleet_block NAME FOLDER: the commands of the docs/fleet.md block marked "<!-- pi: NAME -->",
# with the test's server ($url/FOLDER) for the example's, and the first download of $www/FOLDER
# of release $fleet_release (12 unless set) for the example's name.
fleet_block() {
    local block
    block=$(awk -v mark="<!-- pi: $1 -->" '$0 == mark { found = 1; next }
        found && /^```sh$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' docs/fleet.md)
    [ -n "$block" ] || fail "docs/fleet.md has no block marked <!-- pi: $1 -->"
    sed -e "s|https://pis.example.org/glowdial|$url/$2|g" \
        -e "s|glowdial-archive-keyring_[0-9]*~deb12_all.deb|$(basename "$(glow_first_download "$www/$2" "${fleet_release:-12}")")|g" <<<"$block"
}
# run_block NAME FOLDER [reading]: that block in the root, from root's home, as root runs sudo
# (a stand-in that runs its command), answering apt's questions with yes, as the technician
# would; stopping at the first command that fails, but for a block that only reads (whose
# commands' status is a word of theirs: cloud-init status says 2 for done with warnings).
run_block() {
    fleet_block "$1" "$2" >"$share/block.sh"
    [ -x "$root/usr/local/bin/sudo" ] || {
        printf '#!/bin/sh\nexec "$@"\n' | glow_root tee "$root/usr/local/bin/sudo" >/dev/null
        glow_root chmod 755 "$root/usr/local/bin/sudo"
        echo 'APT::Get::Assume-Yes "true";' | glow_root tee "$root/etc/apt/apt.conf.d/90technician" >/dev/null
    }
    local errexit=-e
    [ "${3:-}" != reading ] || errexit=+e
    in_root env -u GNUPGHOME sh "$errexit" -c 'cd /root && . /share/block.sh' >"$work/block.log" 2>&1 \
        || { cat "$share/block.sh" "$work/block.log"; fail "$label: the block $1 of docs/fleet.md"; }
}
