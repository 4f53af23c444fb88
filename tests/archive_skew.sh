#!/bin/sh
# SPDX-License-Identifier: MIT
# When a mirror is mid-update, a foreign architecture's package may lag behind the machine's own,
# and multiarch refuses to install the two at different versions: the scripts must say so in
# plain words, and stay silent when the versions agree.
#   archive_skew.sh LIB.SH
set -eu
lib=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An apt-cache that knows libqt6core6 at 6.4.2-10 for the machine, and at VERSION for armhf.
cat >"$work/apt-cache" <<'STUB'
#!/bin/sh
case "$2" in
*:armhf) echo "$2:"; echo "  Candidate: $ARMHF_VERSION" ;;
*) echo "$2:"; echo "  Candidate: 6.4.2-10" ;;
esac
STUB
chmod +x "$work/apt-cache"

explain() {
    ARMHF_VERSION=$1 PATH="$work:$PATH" bash -c '. "$0" && glow_explain_skew qt6-base-dev:armhf cmake' \
        "$lib" 2>&1
}

said=$(explain 6.4.2-9)
case "$said" in
*"mid-update"*"qt6-base-dev is 6.4.2-10 for this machine but 6.4.2-9 for armhf"*) ;;
*) echo "FAIL: a lagging armhf package gave: $said"; exit 1 ;;
esac
said=$(explain 6.4.2-10)
[ -z "$said" ] || { echo "FAIL: matching versions gave: $said"; exit 1; }
echo "ok: $(explain 6.4.2-9)"
