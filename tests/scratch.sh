#!/bin/sh
# SPDX-License-Identifier: MIT
# Throwaway roots go to /dev/shm only while there is room for them: roots given out together are
# counted against the tmpfs's free space, the memory available and the control group's limit, a
# root's share for as long as it is there, and a tmpfs that refuses programs (noexec, stacked
# over the machine's) is no place for them. Each case runs in mount and user namespaces of its
# own, with a small tmpfs of its own at /dev/shm, a /proc/meminfo of its own and a control group
# limit of its own, so that the machine it runs on decides nothing.
#   scratch.sh LIB.SH
set -eu
lib=$1
if ! unshare -rm true 2>/dev/null; then
    echo "no user and mount namespaces here: the test cannot run"
    # A machine that cannot run it passes no check: where CI runs, that is a failure.
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
cache=$(mktemp -d)
trap 'rm -rf "$cache"' EXIT
status=0
# given SIZE OPTIONS MEMORY GROUP STEPS: what glow_scratch prints at each step of STEPS (words:
# "take" asks for a folder, "take:N" one for N roots, "take:whole" one counted whole; "fill:MIB" writes MIB MiB into the last folder taken; "drop" removes
# the first one still there; "age" makes every share an hour old; "orphan" asks for one from a
# script that then ends), as "shm" or "disk". /dev/shm is a tmpfs of SIZE mounted with OPTIONS
# ("UNDER/OVER": another one mounted with OVER stacked over it); MEMORY is what /proc/meminfo says
# is available, GROUP the control group's limit ("-" for none; 1 GiB of it used), both in GiB.
given() {
    # shellcheck disable=SC2016 # the inner shell's own arguments
    XDG_CACHE_HOME=$cache unshare -rm bash -c '
        set -e
        lib=$1 size=$2 options=$3 memory=$4 group=$5
        shift 5
        under=${options%%/*}
        mount -t tmpfs -o "size=$size${under:+,$under}" glowdial-test /dev/shm
        case "$options" in */*) mount -t tmpfs -o "size=$size,${options#*/}" glowdial-test-over /dev/shm ;; esac
        fake=$(mktemp -d -p /dev/shm .fake.XXXXXX)
        printf "MemTotal: %d kB\nMemAvailable: %d kB\n" $((memory * 2 * 1048576)) $((memory * 1048576)) >"$fake/meminfo"
        mount --bind "$fake/meminfo" /proc/meminfo
        # The machine s control groups, hidden; a limit of the case s own where it has one.
        mount -t tmpfs glowdial-test-cgroup /sys/fs/cgroup
        if [ "$group" != - ]; then
            own=$(sed -n "s/^0:://p" /proc/self/cgroup)
            mkdir -p "/sys/fs/cgroup$own"
            echo $((group * 1073741824)) >"/sys/fs/cgroup$own/memory.max"
            echo 1073741824 >"/sys/fs/cgroup$own/memory.current"
        fi
        . "$lib"
        folders=()
        for step; do
            case "$step" in
                take) folders+=("$(glow_scratch)"); echo "${folders[-1]}" ;;
                take:whole) folders+=("$(glow_scratch tmp.XXXXXX 1 whole)"); echo "${folders[-1]}" ;;
                take:*) folders+=("$(glow_scratch tmp.XXXXXX "${step#take:}")"); echo "${folders[-1]}" ;;
                fill:*) head -c "$((${step#fill:} * 1048576))" /dev/zero >"${folders[-1]}/filler" ;;
                drop) rm -rf "${folders[0]}"; folders=("${folders[@]:1}") ;;
                age) touch -d "1 hour ago" /dev/shm/glowdial-*/.shares/* ;;
                orphan) bash -c ". \"\$1\" && glow_scratch" sh "$lib" ;;
            esac
        done | sed "s|^/dev/shm/.*|shm|; s|^$XDG_CACHE_HOME/.*|disk|" | tr "\n" " "' \
        sh "$lib" "$@"
}
# check WHAT SIZE OPTIONS MEMORY GROUP EXPECTED STEP...
check() {
    what=$1 size=$2 options=$3 memory=$4 group=$5 expected=$6
    shift 6
    got=$(given "$size" "$options" "$memory" "$group" "$@")
    if [ "$got" = "$expected" ]; then echo "ok: $what: $got"; else echo "FAIL: $what: $got, not $expected"; status=1; fi
}
# Each root's share is 1.5 GiB, and 4 GiB of memory stay free beside the roots.
check "room for two roots beside the checks, given out at once" 64g "" 7 - "shm shm disk " take take take
check "no room for one" 64g "" 5 - "disk " take
check "a share lasts as long as its root, however old" 64g "" 7 - "shm shm disk " take take age take
check "a root removed gives its share back" 64g "" 7 - "shm shm shm " take take drop take
check "a root counts what it holds once, not beside its share" 64g "" 7 - "shm shm " take fill:1200 take
check "a script that has ended holds no share" 64g "" 7 - "shm shm shm " orphan take take
check "6 GiB of memory available: room for one" 64g "" 6 - "shm disk " take take
check "a folder for three roots takes three shares" 64g "" 8 - "disk shm " take:3 take
check "a folder for two roots leaves room for one more" 64g "" 9 - "shm shm disk " take:2 take take
check "a control group of 7 GiB with 1 GiB used: room for one" 64g "" 64 7 "shm disk " take take
# The tmpfs's own size bounds what it holds, the memory's margin aside: a tmpfs of half the
# memory took no folder of five roots, as the repository tests ask for.
check "a tmpfs of 8 GiB takes a folder for five roots, then nothing" 8g "" 64 - "shm disk " take:5 take
check "a tmpfs of 5 GiB: room for three" 5g "" 64 - "shm shm shm disk " take take take take
check "what a root holds past its share counts in the tmpfs too" 5g "" 64 - "shm shm disk " take fill:3000 take take
# A folder that must not be read (another check's du inside piuparts' chroot fails piuparts):
# what it holds counts in the tmpfs, and its whole share beside it.
check "a folder counted whole, never read, keeps its whole share" 5g "" 64 - "shm shm disk " take:whole fill:1000 take take
check "a noexec tmpfs stacked over one that takes programs" 8g "/noexec" 64 - "disk " take
check "one that takes programs stacked over a noexec tmpfs" 8g "noexec/exec" 64 - "shm " take
exit "$status"
