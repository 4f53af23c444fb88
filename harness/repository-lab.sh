# shellcheck shell=bash disable=SC2034 # what it sets is the sourcing test's
# SPDX-License-Identifier: MIT
# What the repository tests (test-trust, test-publishing, test-repository, test-enrol) share, set
# up once: a work folder thrown away at the end (in memory where there is room), the folder the
# web server serves and the one bound into the roots, a GnuPG home and an XDG_STATE_HOME of the
# test's own, the web server, their signing keys, and publishing into the served folder.
# Sourced after harness/lib.sh, with first_port set (see harness/servers.sh); sets work, www,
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
. harness/packagecheck.sh
. harness/servers.sh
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

# publish NAME ARGUMENT...: $publisher (this tree's scripts/repository unless the test sets
# another) ARGUMENT... into $www/NAME, served at $url/NAME unless ARGUMENT... names another --url,
# signed by $publish_key where the test sets one and ARGUMENT... names no other --key; its output
# is in $work/publish.log.
publisher=scripts/repository
publish_key=
# lab_repository PROGRAM NAME ARGUMENT...: the one command both run.
lab_repository() {
    local program=$1 name=$2
    shift 2
    "$program" ${publish_key:+--key "$publish_key"} --url "$url/$name" "$@" "$www/$name" </dev/null >"$work/publish.log" 2>&1
}
publish() {
    lab_repository "$publisher" "$@" || { cat "$work/publish.log"; fail "scripts/repository ${*:2} failed"; }
}
# publish_fails NAME [--tree TREE] ARGUMENT...: the same (with TREE's scripts/repository), which
# must stop, changing nothing in the folder: one that was not there is not there after.
publish_fails() {
    local name=$1 from=$publisher before
    shift
    [ "${1:-}" != --tree ] || { from=$2/scripts/repository; shift 2; }
    before=$(snapshot "$name")
    if lab_repository "$from" "$name" "$@"; then
        cat "$work/publish.log"
        fail "scripts/repository $* did not stop"
    fi
    [ "$(snapshot "$name")" = "$before" ] || fail "scripts/repository $* stopped, yet changed $www/$name"
}
# snapshot NAME: every file of the folder, with its checksum; "absent" where there is none.
snapshot() {
    if [ -d "$www/$1" ]; then (cd "$www/$1" && find . -type f -exec sha256sum {} + | sort); else echo absent; fi
}

# lab_key NAME EXPIRY [CREATED]: a signing key without passphrase for NAME@glowdial.invalid in
# GNUPGHOME, made at CREATED (gpg's time, as 20261101T000000) or now; prints its fingerprint.
lab_key() {
    gpg --batch --quiet ${3:+--faked-system-time "$3"} --pinentry-mode loopback --passphrase '' \
        --quick-gen-key "$1 <$1@glowdial.invalid>" ed25519 sign "$2" 2>/dev/null
    gpg --batch --with-colons --list-secret-keys "$1@glowdial.invalid" 2>/dev/null | awk -F: '$1 == "fpr" && !found++ { print $10 }'
}
