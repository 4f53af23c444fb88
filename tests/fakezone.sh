#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command with a private, empty /sys/class/thermal that it may fill with a fake thermal
# zone. The tmpfs lives in a mount namespace of its own, which leaves the machine's real /sys
# untouched: with a user namespace, so that no root is needed, or, for root where user namespaces
# are refused (a container, a test runner), a mount namespace alone. strictatime lets a test see
# when the zone was read.
# GLOW_OTHER_USERS_FILE names a file of another user, for the tests of files that are not ours:
# only root can make one (and removes it after); anyone else has root's own.
set -e
if [ "${1-}" != --inside ]; then
    made=$(mktemp)
    trap 'rm -f "$made"' EXIT
    other=$made
    [ "$(id -u)" = 0 ] && chown 65534:65534 "$made" 2>/dev/null || other=/etc/passwd
    namespaces="--map-root-user --mount"
    # shellcheck disable=SC2086 # one word an option
    if [ "$(id -u)" = 0 ] && ! unshare $namespaces true 2>/dev/null; then namespaces=--mount; fi
    # shellcheck disable=SC2086 # one word an option
    GLOW_OTHER_USERS_FILE=$other unshare $namespaces sh "$0" --inside "$@"
    exit
fi
shift
mount -t tmpfs -o strictatime,mode=0755 fakezone /sys/class/thermal
exec "$@"
