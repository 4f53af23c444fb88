#!/bin/sh
# SPDX-License-Identifier: MIT
# The version is set once, in CMakeLists.txt, which writes it into the man pages; the Debian
# changelog and the metainfo's newest release must say the same, or the packages of a new
# version would carry the old one's number in their pages and software centres.
#   tests/versions.sh CMAKE_VERSION SOURCE_DIR BINARY_DIR
set -eu
version=$1
top=$2
built=$3
changelog=$(sed -n '1s/^glowdial (\([^)]*\)).*/\1/p' "$top/debian/changelog")
metainfo=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$top/glowdial/invalid.glowdial.glowdial.metainfo.xml" | head -n 1)
status=0
[ "${changelog%-*}" = "$version" ] || { echo "FAIL: debian/changelog is at $changelog, CMakeLists.txt at $version"; status=1; }
[ "$metainfo" = "$version" ] || { echo "FAIL: the metainfo's newest release is $metainfo, CMakeLists.txt's version $version"; status=1; }
for page in "$built/glowline/glowline.1" "$built/glowdial/glowdial.1"; do
    [ ! -e "$page" ] || grep -q "^\.TH .* \"Glow[a-z]* $version\"" "$page" \
        || { echo "FAIL: $page does not name version $version"; status=1; }
done
[ "$status" != 0 ] || echo "ok: version $version in CMakeLists.txt, debian/changelog ($changelog), the metainfo and the man pages"
exit "$status"
