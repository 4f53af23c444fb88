#!/bin/bash
# SPDX-License-Identifier: MIT
# The package builds are reused only for the tree they were built from: glow_tree_id must change
# with whatever the source package would hold (a tracked file's contents, name or mode, edited
# but not committed too) and with nothing else (a commit of the same files, an untracked file,
# the build folder), and scripts/packages --if-changed must keep a build whose record matches.
#   tree_id.sh SCRIPTS
set -eu
scripts=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cd "$work"
git init -q tree
cd tree
git config user.email test@glowdial.invalid
git config user.name test
mkdir -p scripts debian
cp "$scripts/lib.sh" "$scripts/packages" scripts/
cp "$scripts/../releases" .
printf 'int main() {}\n' >main.cpp
printf '/build/\n' >.gitignore
printf 'glowdial (1.2.3-1) unstable; urgency=medium\n\n  * Test.\n\n -- Test <test@glowdial.invalid>  Thu, 01 Jan 2026 00:00:00 +0000\n' \
    >debian/changelog
git add -A
id() { bash -c '. scripts/lib.sh && glow_tree_id'; }
first=$(id)
[ "${#first}" = 64 ] || fail "the id is '$first'"

# Each case: a change, whether the id must change, and how to undo it.
same() { [ "$(id)" = "$first" ] || fail "$1 changed the id"; }
differs() { [ "$(id)" != "$first" ] || fail "$1 left the id as it was"; }
printf 'int main() { return 1; }\n' >main.cpp
differs "an edit, not committed"
git checkout -q main.cpp
same "the edit undone"
chmod +x main.cpp
differs "a tracked file made a program"
chmod -x main.cpp
git mv main.cpp other.cpp
differs "a rename"
git mv other.cpp main.cpp
same "the rename undone"
git commit -q -m files
same "a commit of the same files"
printf 'scratch\n' >notes.txt
mkdir -p build/packages && printf 'x\n' >build/packages/glowline.deb
same "an untracked file and the build folder"

# A build recorded from this very tree is kept: --if-changed builds nothing and names its files.
rm -f notes.txt
version=1.2.3-1~deb12
arch=$(dpkg --print-architecture)
for name in glowline glowdial; do printf 'kept\n' >"build/packages/${name}_${version}_$arch.deb"; done
id >"build/packages/.built-deb12-$arch"
kept=$(scripts/packages --release 12 --if-changed "$arch" 2>&1) || fail "a build of this tree was not kept: $kept"
if [[ "$kept" != *"glowdial_${version}_$arch.deb"* ]]; then fail "a build of this tree was not kept: $kept"; fi
# Recorded from another tree, it is built again: here the build stops at once, for this tree
# holds no source package, and its stale files are gone.
echo 0000 >"build/packages/.built-deb12-$arch"
if again=$(scripts/packages --release 12 --if-changed "$arch" 2>&1); then fail "a build of another tree was kept: $again"; fi
[ ! -e "build/packages/glowline_${version}_$arch.deb" ] || fail "a build of another tree was kept: $again"

# Another clone of the same tree takes what this machine built for it this week from the
# cache, and nothing kept for another tree or longer ago.
export XDG_CACHE_HOME=$work/cache
cache=$XDG_CACHE_HOME/glowdial/packages/$(id)
mkdir -p "$cache"
for file in "glowline_${version}_$arch.deb" "glowdial_${version}_$arch.deb" "glowdial_${version}_$arch.buildinfo" \
    "glowdial_${version}_$arch.changes" "glowdial_${version}_$arch.build"; do printf 'cached\n' >"$cache/$file"; done
# take RECORD AGE: the cache's record of the build says RECORD, written AGE ago; a fresh clone's
# --if-changed then prints what it says.
take() {
    echo "$1" >"$cache/.built-deb12-$arch"
    touch -d "$2 ago" "$cache/.built-deb12-$arch"
    rm -rf build/packages
    scripts/packages --release 12 --if-changed "$arch" 2>&1
}
taken=$(take "$(id)" "6 days") || fail "a build of this tree in the cache was not taken: $taken"
[ "$(cat "build/packages/glowline_${version}_$arch.deb")" = cached ] || fail "the cache's glowline was not taken: $taken"
[ "$(cat "build/packages/.built-deb12-$arch")" = "$(id)" ] || fail "the build taken from the cache is not recorded"
for record in "0000:6 days" "$(id):8 days"; do
    if taken=$(take "${record%%:*}" "${record#*:}"); then fail "a build kept for ${record%%:*}, ${record#*:} ago, was taken: $taken"; fi
    [ ! -e "build/packages/glowline_${version}_$arch.deb" ] || fail "a build kept for ${record%%:*}, ${record#*:} ago, was taken"
done
echo "ok: the id follows the tracked files alone; a build of the same tree is kept, in this clone and for a week in another, another's built again"
