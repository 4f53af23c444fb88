#!/bin/bash
# SPDX-License-Identifier: MIT
# The file releases is the one place the releases served are named: a release added there is
# built, checked and published everywhere, and each reader takes its columns as written. Run on
# a copy of the tree with one more release.
#   releases.sh TOP
set -eu
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# The table as written: numbers rising, names once, every column one of its words.
awk '!/^#/ && NF {
        if (NF != 4) print "line " NR ": " NF " columns, not 4"
        if ($1 !~ /^[0-9]+$/ || $1 <= last) print "line " NR ": " $1 " does not follow " last
        if (seen[$2]++) print "line " NR ": " $2 " twice"
        if ($3 != "stable" && $3 != "testing") print "line " NR ": kind " $3
        if ($4 != "yes" && $4 != "no") print "line " NR ": wayland " $4
        last = $1 }' "$top/releases" >"$work/wrong"
[ ! -s "$work/wrong" ] || fail "the file releases: $(cat "$work/wrong")"

# A copy of what reads it, with Debian 15 after the newest.
mkdir -p "$work/tree/scripts" "$work/tree/harness" "$work/tree/publisher"
cp "$top/Makefile" "$top/releases" "$work/tree/"
cp "$top/scripts/lib.sh" "$top/scripts/cpu-seconds" "$work/tree/scripts/"
cp "$top/harness/lib.sh" "$work/tree/harness/"
cp -r "$top/publisher/glowrepo" "$work/tree/publisher/"
cp -r "$top/keyring" "$work/tree/keyring"
newest=$(awk '!/^#/ && NF { n = $1; name = $2 } END { print n " " name }' "$top/releases")
echo "15       duke      testing  yes" >>"$work/tree/releases"
cd "$work/tree"

make --no-print-directory list >"$work/checks"
for check in repository-15 piuparts-15 lintian-15 autopkgtest-15 arm1176-15 install-15-armhf install-15-arm64 \
    suite-15 "release-upgrade-15"; do
    grep -qx -- "$check" "$work/checks" || fail "make list has no $check"
done
make --no-print-directory list-needs >"$work/needs"
for need in packages-15 previous-15 keyring-15; do
    grep -qx -- "$need" "$work/needs" || fail "make list-needs has no $need"
done
# 1.0.0 was not built for it: a Pi of 15 upgrades from the newest release's packages before it.
make -n previous-15 >"$work/previous" 2>&1
grep -q -- "--release ${newest% *} " "$work/previous" || fail "previous-15 does not build Debian ${newest% *}'s packages: $(cat "$work/previous")"
! grep -q glow_previous_packages "$work/previous" || fail "previous-15 builds 1.0.0 for a release it never served"
make -n release-upgrade-15 >"$work/upgrade" 2>&1
grep -q -- "--release-upgrade 15" "$work/upgrade" || fail "release-upgrade-15 does not upgrade to 15: $(cat "$work/upgrade")"

# The shell libraries.
# shellcheck source=/dev/null
. harness/lib.sh
[ "$(glow_codename 15)" = duke ] || fail "glow_codename 15 is '$(glow_codename 15)'"
[ "$(glow_release_before 15)" = "${newest% *}" ] || fail "the release before 15 is '$(glow_release_before 15)'"
[ "$(glow_releases kind testing | tail -n 1)" = 15 ] || fail "glow_releases kind testing leaves 15 out"
[ "$(glow_release_words)" = "$(glow_releases | sed '$!s/$/,/' | paste -sd' ' | sed 's/,\([^,]*\)$/ and\1/')" ] \
    || fail "glow_release_words says '$(glow_release_words)'"
if glow_codename 99 2>"$work/said"; then fail "glow_codename 99 names a release"; fi
grep -q "must be one of .* 15, not 99" "$work/said" || fail "glow_codename 99 says: $(cat "$work/said")"
# A testing release has no VERSION_ID: the machine's release is read from its codename.
if ! unshare -rm true 2>/dev/null; then
    # A machine that cannot run it passes no check: where CI runs, that is a failure.
    [ -z "${CI:-}" ] || fail "no user and mount namespaces here: a release of kind testing is not tried"
else
    printf 'PRETTY_NAME="Debian GNU/Linux duke/sid"\nNAME="Debian GNU/Linux"\nVERSION_CODENAME=duke\nID=debian\n' >"$work/os-release"
    # shellcheck disable=SC2016 # $1 is the inner shell's
    found=$(unshare -rm bash -c 'mount --bind "$1" /etc/os-release && . scripts/lib.sh && glow_host_release' sh "$work/os-release") || true
    [ "$found" = 15 ] || fail "on a machine of duke with no VERSION_ID, glow_host_release says '$found'"
fi

# The publisher.
found=$(PYTHONPATH=publisher python3 -c 'from glowrepo.releases import RELEASES; print(list(RELEASES.items())[-2:])')
[ "$found" = "[(${newest% *}, '${newest#* }'), (15, 'duke')]" ] || fail "the publisher's releases end with $found"

# The keyring package's maintainer scripts: the releases it names and the one it upgrades from.
if [ -e /usr/share/dpkg/pkg-info.mk ]; then
    cp releases keyring/debian/releases
    printf 'glowdial-archive-keyring (3~deb15) duke; urgency=medium\n\n  * Key: A\n\n -- T <t@glowdial.invalid>  Mon, 01 Jan 2035 00:00:00 +0000\n' \
        >keyring/debian/changelog
    # shellcheck disable=SC2016 # $(...) is make's
    (cd keyring && make --no-print-directory -f debian/rules --eval 'shown: ; @echo $(release) $(previous) $(served)' shown) \
        >"$work/rules" 2>&1 || true
    served=$(awk '!/^#/ && NF { printf "%s%s:%s", sep, $2, $1; sep = " " }' releases)
    [ "$(cat "$work/rules")" = "15 ${newest#* } $served" ] || fail "the keyring package of 15 takes: $(cat "$work/rules")"
    printf 'glowdial-archive-keyring (3~deb16) eve; urgency=medium\n\n  * Key: A\n\n -- T <t@glowdial.invalid>  Mon, 01 Jan 2035 00:00:00 +0000\n' \
        >keyring/debian/changelog
    if (cd keyring && make -f debian/rules --eval 'shown: ; @true' shown) >"$work/rules" 2>&1; then
        fail "a keyring package of a release not served builds"
    fi
    grep -q "does not serve Debian 16 (eve)" "$work/rules" || fail "the keyring package of 16 says: $(cat "$work/rules")"
fi
exit "$status"
