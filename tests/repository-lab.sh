# shellcheck shell=bash disable=SC2034 # what it sets is the sourcing test's
# SPDX-License-Identifier: MIT
# What the repository tests share, set up once: a work folder thrown away at the end (in memory
# where there is room), the folder the web server serves and the one bound into the roots, a
# GnuPG home and an XDG_STATE_HOME of the test's own, the web server, and their signing keys.
# Sourced after scripts/lib.sh, with first_port set (see tests/servers.sh); sets work, www,
# share, url, and roots, the roots to remove at the end (each test adds those it makes).

work=$(glow_scratch)
www=$work/www
share=$work/share
mkdir -p "$www" "$share"
cp tests/fakezone.sh "$share/"
roots=()
run=
root=
label=
. tests/packagecheck.sh
. tests/servers.sh
lab_cleanup() {
    stop_proxy
    stop_web
    stop_xvfb
    gpgconf --kill gpg-agent 2>/dev/null || true
    for root in "${roots[@]}"; do glow_root rm -rf "$root"; done
    glow_root rm -rf "$work"
}
trap lab_cleanup EXIT
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
# Earlier releases' scripts/repository keep what they remember of a folder under XDG_STATE_HOME,
# and this one the keyring numbers it published: in a folder of the test's own.
export XDG_STATE_HOME=$work/state
start_web
url=http://127.0.0.1:$web_port

# lab_key NAME EXPIRY [CREATED]: a signing key without passphrase for NAME@glowdial.invalid in
# GNUPGHOME, made at CREATED (gpg's time, as 20261101T000000) or now; prints its fingerprint.
lab_key() {
    gpg --batch --quiet ${3:+--faked-system-time "$3"} --pinentry-mode loopback --passphrase '' \
        --quick-gen-key "$1 <$1@glowdial.invalid>" ed25519 sign "$2" 2>/dev/null
    gpg --batch --with-colons --list-secret-keys "$1@glowdial.invalid" 2>/dev/null | awk -F: '$1 == "fpr" && !found++ { print $10 }'
}
