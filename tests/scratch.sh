#!/bin/sh
# SPDX-License-Identifier: MIT
# Throwaway roots go to /dev/shm only while there is room for them: roots given out together are
# counted against the tmpfs's free space, and a tmpfs that refuses programs (noexec, stacked over
# the machine's) is no place for them. Each case runs in mount and user namespaces of its own,
# with a small tmpfs of its own at /dev/shm.
#   scratch.sh LIB.SH
set -eu
lib=$1
if ! unshare -rm true 2>/dev/null; then
    echo "no user and mount namespaces here: skipped"
    exit 77
fi
cache=$(mktemp -d)
trap 'rm -rf "$cache"' EXIT
status=0
# given SIZE UNDER OVER COUNT: where COUNT roots asked for at once go, with /dev/shm a tmpfs of
# SIZE mounted with the options UNDER, and another one with OVER stacked over it unless OVER is -.
given() {
    # shellcheck disable=SC2016 # the inner shell's own arguments
    XDG_CACHE_HOME=$cache unshare -rm bash -c '
        mount -t tmpfs -o "size=$2${3:+,$3}" glowdial-test /dev/shm
        [ "$4" = - ] || mount -t tmpfs -o "size=$2${4:+,$4}" glowdial-test-over /dev/shm
        . "$1"
        for _ in $(seq "$5"); do glow_scratch; done | sed "s|^/dev/shm/.*|shm|; s|^$XDG_CACHE_HOME/.*|disk|" | tr "\n" " "' \
        sh "$lib" "$@"
}
# check WHAT SIZE UNDER OVER COUNT EXPECTED
check() {
    what=$1
    expected=$6
    shift
    got=$(given "$1" "$2" "$3" "$4")
    if [ "$got" = "$expected" ]; then echo "ok: $what: $got"; else echo "FAIL: $what: $got, not $expected"; status=1; fi
}
check "room for two roots beside the checks, given out at once" 8g "" - 3 "shm shm disk "
check "no room for one" 5g "" - 1 "disk "
check "a noexec tmpfs stacked over one that takes programs" 8g "" noexec 1 "disk "
check "one that takes programs stacked over a noexec tmpfs" 8g noexec exec 1 "shm "
exit "$status"
