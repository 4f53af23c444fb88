#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command with a private, empty /sys/class/thermal that it may fill with a fake thermal
# zone. The tmpfs lives in a mount namespace of its own (user namespace included, so no root is
# needed), which leaves the machine's real /sys untouched. strictatime lets a test see when the
# zone was read.
set -e
if [ "${1-}" != --inside ]; then
    exec unshare --map-root-user --mount sh "$0" --inside "$@"
fi
shift
mount -t tmpfs -o strictatime,mode=0755 fakezone /sys/class/thermal
exec "$@"
