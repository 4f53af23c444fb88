# shellcheck shell=bash disable=SC2034 # what it sets is the sourcing test's
# SPDX-License-Identifier: MIT
# What the repository tests (test-trust, test-publishing, test-repository, test-enrol,
# test-first-boot) share, set up once: a work folder thrown away at the end (in memory where there is room), the folder the
# web server serves and the one bound into the roots, a GnuPG home and an XDG_STATE_HOME of the
# test's own, the web server, their signing keys, and publishing into the served folder.
# Sourced after harness/lib.sh, with first_port set (see harness/servers.sh); sets work, www,
# share, url, and roots, the roots to remove at the end (each test adds those it makes). With
# lab_web=no, no web server starts here (the first boot's runs in a namespace of its own) and url
# is the test's to set; with lab_work set, that folder is the work folder; a lab_test_cleanup
# function, where the test has one, runs first at exit.

# Room for the roots a test keeps at once (a Pi of each architecture, a Zero, a lab's), or
# lab_roots of them.
work=${lab_work:-$(glow_scratch tmp.XXXXXXXXXX "${lab_roots:-5}")}
www=$work/www
share=$work/share
mkdir -p "$www" "$share" "$work/tmp"
cp tests/fakezone.sh "$share/"
roots=()
run=
root=
label=
. harness/packagecheck.sh
. harness/servers.sh
lab_cleanup() {
    ! declare -F lab_test_cleanup >/dev/null || lab_test_cleanup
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
if [ "${lab_web:-yes}" = yes ]; then
    start_web
    url=http://127.0.0.1:$web_port
fi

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
    # (Its temporary files in the work folder: what a run killed leaves goes with it.)
    TMPDIR=$work/tmp "$program" ${publish_key:+--key "$publish_key"} --url "$url/$name" "$@" "$www/$name" </dev/null >"$work/publish.log" 2>&1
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

# lab_trust ROUTE RELEASE FOLDER: the current root trusts the repository published in $www/FOLDER
# (FOLDER as its URL spells it: %20 for a space), set up by ROUTE, as Pi owners do:
#   download  the first download fetched with apt's own downloader (a minimal system has no
#             wget) and installed with apt, then apt-get update: the README's way;
#   copy      the first download copied onto the machine (a stick, a card) and installed with apt;
#   dpkg      the same, installed with dpkg -i;
#   hand      the keyring and the entry copied by hand, as 1.0.0's README said (its folder has no
#             keyring package).
# A folder last published by 1.0.3 or earlier has its first download under the release's codename.
lab_trust() {
    local route=$1 release=$2 folder=${3//%20/ } first codename
    codename=$(glow_codename "$release")
    if [ "$route" != hand ]; then
        first=$(glow_first_download "$www/$folder" "$release" 2>/dev/null) || first=$www/$folder/glowdial-archive-keyring-$codename.deb
        [ -e "$first" ] || fail "$label: no first download of Debian $release in $www/$folder"
        [ "$route" = download ] || cp "$first" "$share/keyring.deb"
    fi
    case "$route" in
        download) in_root sh -c "/usr/lib/apt/apt-helper download-file '$url/$3/${first##*/}' /root/keyring.deb \
            && apt-get install -y -q /root/keyring.deb && apt-get update -q" ;;
        copy) in_root apt-get install -y -q /share/keyring.deb ;;
        dpkg) in_root dpkg -i /share/keyring.deb ;;
        hand) glow_root mkdir -p "$root/etc/apt/keyrings" \
            && glow_root cp "$www/$folder/glowdial-archive-keyring.gpg" "$root/etc/apt/keyrings/" \
            && glow_root cp "$www/$folder/glowdial-$codename.sources" "$root/etc/apt/sources.list.d/glowdial.sources" ;;
        *) echo "no set-up route $route" ;;
    esac >"$work/trust.log" 2>&1 || { tail -30 "$work/trust.log"; fail "$label: set-up ($route)"; }
}
# lab_pi RELEASE NAME FOLDER ROUTE: a fresh root of RELEASE, $work/pi-NAME (labelled "Pi NAME"),
# that trusts the repository in $www/FOLDER by ROUTE.
lab_pi() {
    root=$work/pi-$2
    label="Pi $2 (Debian $1)"
    roots+=("$root")
    glow_fresh_root "$1" "$root"
    lab_trust "$4" "$1" "$3"
}

# apt_takes: apt-get update in the current root reads every list, with no error and no warning
# (its output in $work/apt.log).
apt_takes() {
    in_root apt-get update -q >"$work/apt.log" 2>&1 && ! grep -q '^[EW]: ' "$work/apt.log"
}
# apt_refuses WHAT PATTERN: apt-get update in the current root refuses WHAT, saying PATTERN
# (grep -E) as its reason.
apt_refuses() {
    if apt_takes; then fail "$label: apt took $1"; fi
    grep -q -E "$2" "$work/apt.log" || { cat "$work/apt.log"; fail "$label: $1 not refused for its reason ($2)"; }
}

# lab_key NAME EXPIRY [CREATED]: a signing key without passphrase for NAME@glowdial.invalid in
# GNUPGHOME, made at CREATED (gpg's time, as 20261101T000000) or now; prints its fingerprint.
lab_key() {
    gpg --batch --quiet ${3:+--faked-system-time "$3"} --pinentry-mode loopback --passphrase '' \
        --quick-gen-key "$1 <$1@glowdial.invalid>" ed25519 sign "$2" 2>/dev/null
    gpg --batch --with-colons --list-secret-keys "$1@glowdial.invalid" 2>/dev/null | awk -F: '$1 == "fpr" && !found++ { print $10 }'
}
