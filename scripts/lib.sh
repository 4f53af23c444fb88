# SPDX-License-Identifier: MIT
# Shared by the scripts in this folder: installs the Debian packages a step needs when they are
# missing, with sudo when not root.

glow_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# glow_need_packages PACKAGE...: installs those that are not installed yet.
glow_need_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$package")
    done
    [ "${#missing[@]}" = 0 ] && return 0
    echo "Installing ${missing[*]}"
    glow_root apt-get update -q
    glow_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${missing[@]}"
}

# glow_qt_major [MAJOR]: the Qt major to build with, 6 unless the system has only Qt 5
# (Raspberry Pi OS Bullseye).
glow_qt_major() {
    if [ -n "${1:-}" ]; then
        echo "$1"
    elif apt-cache show qt6-base-dev >/dev/null 2>&1; then
        echo 6
    else
        echo 5
    fi
}

# glow_qt_packages MAJOR: what building Glowdial with that Qt major needs.
glow_qt_packages() {
    case "$1" in
        6) echo qt6-base-dev ;;
        5) echo qtbase5-dev qtbase5-dev-tools ;;
        *) echo "Qt major must be 5 or 6, not $1" >&2; return 1 ;;
    esac
}
