#!/bin/sh
# SPDX-License-Identifier: MIT
# Enrols this machine in the Glowdial repository, from its first boot until it has succeeded:
# trusts the repository only through the keys written below, after checking them against their
# fingerprints; installs its keyring package, which puts its entry, keys and unattended-upgrades'
# setting in place, and nothing else of ours; then glowline, glowdial where there is a desktop,
# and unattended-upgrades. Run again, or on a machine that trusts the repository already, it
# changes nothing of the trust and installs only what is missing.
#   sh glowdial-enrol            cloud-init's runcmd: on a booted system, hands the work to
#                                glowdial-enrol.service, which tries at each boot and every
#                                2 minutes until it has succeeded, then removes itself
#   sh glowdial-enrol --attempt  one try (the service), after the clock is set
# A Pi keeps no time while it is off: until NTP answers, its clock is months behind, and apt
# refuses every index signed after it. Its Wi-Fi, and the repository's server, may also come later
# than its first boot: each try says why it failed, and the next one starts over. A fragment that
# can never enrol this machine (its keys are not the fingerprints it names, or the repository is
# signed by a key it does not name) is refused for good: the try exits 2, which the service does
# not restart on, until the next boot.
set -eu
url='@URL@'
codename='@CODENAME@'
fingerprints='@FINGERPRINTS@'
script=/usr/local/sbin/glowdial-enrol
unit=/etc/systemd/system/glowdial-enrol.service

say() { echo "glowdial-enrol: $*"; }
# fail WORDS: this try failed, and what can heal (the network, the clock, the server) is tried
# again; the line says when, as systemctl status shows it.
fail() {
    if [ -d /run/systemd/system ] && [ -e "$unit" ]; then
        say "$*; the next try in 2 minutes, at $(date -u -d '+2 min' +%H:%M:%S) UTC (this clock), and at each boot"
    else
        say "$*"
    fi
    exit 1
}
refuse() { fail "$*; nothing of the repository at $url is trusted here"; }
# never WORDS: no try can succeed with this fragment: the service stops until the next boot.
never() {
    say "$*; nothing of the repository at $url is trusted here, and this fragment cannot change that: no further try at this boot. Write the card again with the fragment of the repository's last publish (docs/fleet.md)"
    exit 2
}
export DEBIAN_FRONTEND=noninteractive

installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }

# apt_cause LOG: why apt failed, in words, from apt's own lines in LOG.
apt_cause() {
    # gpgv's word (Debian 12), then sqv's (Debian 13).
    if grep -q -e 'NO_PUBKEY' -e 'Missing key [0-9A-F]*, which is needed to verify signature' "$1"; then
        echo "the $codename suite at $url is not signed by a key of this fragment (a card written before a key rotation ended?)"
    elif grep -q -e 'is not valid yet' -e 'Not live until' "$1"; then
        echo "this clock ($(date -u +%Y-%m-%dT%H:%M:%SZ)) is behind the repository's date: NTP has not set it yet"
    elif grep -q 'is expired' "$1"; then
        echo "the $codename suite at $url is expired: it has not been published again in time (or this clock, $(date -u +%Y-%m-%dT%H:%M:%SZ), is ahead)"
    elif grep -q -e 'Could not resolve' -e 'Temporary failure resolving' "$1"; then
        echo "the name of the repository's server does not resolve: no network yet?"
    elif grep -q -e 'Could not connect' -e 'Connection refused' -e 'Connection timed out' -e 'unreachable' -e 'No route to host' "$1"; then
        echo "the repository's server at $url cannot be reached: no network yet, or the server is down"
    elif grep -q -e 'BADSIG' -e 'signature verification' -e 'not signed' "$1"; then
        echo "the $codename suite at $url does not carry a good signature (a damaged copy, or a proxy in the way?)"
    elif grep -q -e ' 404 ' -e 'does not have a Release file' "$1"; then
        echo "the server at $url serves no $codename suite (is the URL right, and the repository published?)"
    else
        echo "the $codename suite at $url cannot be read (apt's lines above say why)"
    fi
}

# wait_for_clock: waits, at most 10 minutes, until NTP has set the clock, where an NTP client
# runs (systemd's timesyncd, chrony); tries with the clock as it is after that.
wait_for_clock() {
    command -v timedatectl >/dev/null 2>&1 || return 0
    synchronised() { [ "$(timedatectl show -p NTPSynchronized --value 2>/dev/null)" = yes ]; }
    synchronised && return 0
    [ "$(timedatectl show -p NTP --value 2>/dev/null)" = yes ] || return 0
    # systemd-timesyncd reads its configuration once, at the start of the boot: a lab's NTP
    # server written at first boot (by cloud-init's write_files) is read from now on.
    systemctl try-restart systemd-timesyncd.service 2>/dev/null || true
    say "waiting for NTP to set the clock, at most 10 minutes: it reads $(date -u +%Y-%m-%dT%H:%M:%SZ), and a clock behind makes apt refuse the repository's signature"
    for _ in $(seq 120); do
        sleep 5
        synchronised && { say "the clock is set: $(date -u +%Y-%m-%dT%H:%M:%SZ)"; return 0; }
    done
    say "NTP has not set the clock in 10 minutes (is an NTP server reachable?): trying with $(date -u +%Y-%m-%dT%H:%M:%SZ)"
}

trust() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -m 700 "$work/gnupg"
    cat >"$work/keys.asc" <<'KEYS'
@KEYS@
KEYS
    gpg --batch --quiet --homedir "$work/gnupg" --import "$work/keys.asc" 2>/dev/null \
        || never "the keys written in this fragment do not read"
    found=$(gpg --batch --homedir "$work/gnupg" --with-colons --list-keys 2>/dev/null \
        | awk -F: '$1 == "pub" { primary = 1; next } $1 == "fpr" && primary { print $10; primary = 0 }' | sort | tr '\n' ' ')
    # shellcheck disable=SC2086 # a word a fingerprint
    wanted=$(printf '%s\n' $fingerprints | sort | tr '\n' ' ')
    [ "$found" = "$wanted" ] \
        || never "the keys written in this fragment are $found, not the fingerprints it names ($wanted)"
    # shellcheck disable=SC2086 # a word a fingerprint
    gpg --batch --homedir "$work/gnupg" --export $fingerprints >"$work/keyring.gpg"
    # apt checks the repository with those keys alone, in a configuration of its own that leaves
    # no entry behind: the keyring package's entry is then the only one.
    mkdir -p "$work/sources" "$work/lists/partial" "$work/archives/partial"
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
        "$url" "$codename" "$work/keyring.gpg" >"$work/sources/enrol.sources"
    set -- -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/sources" \
        -o Dir::State::Lists="$work/lists" -o Dir::Cache::Archives="$work/archives" -o APT::Sandbox::User=root
    apt-get "$@" update --error-on=any >"$work/apt.log" 2>&1 || {
        cat "$work/apt.log"
        cause=$(apt_cause "$work/apt.log")
        case "$cause" in
            *"not signed by a key of this fragment"*) never "$cause" ;;
            *) refuse "$cause" ;;
        esac
    }
    (cd "$work" && apt-get "$@" download glowdial-archive-keyring) >"$work/apt.log" 2>&1 \
        || { cat "$work/apt.log"; refuse "the repository serves no keyring package that its signature vouches for"; }
    apt-get install -y -q "$work"/glowdial-archive-keyring_*_all.deb || refuse "its keyring package does not install here"
    say "this machine trusts the repository at $url, as its keyring package $(dpkg-query -W -f='${Version}' glowdial-archive-keyring) says"
}

# enrol: one try, start to end.
enrol() {
    say "trying to enrol this machine in the repository at $url"
    wait_for_clock
    if installed glowdial-archive-keyring && [ -e /etc/apt/sources.list.d/glowdial.sources ]; then
        say "this machine trusts the repository already: its entry and keys stay as they are"
    else
        # gpg checks the fragment's keys; a minimal system has none yet.
        installed gpg || { apt-get update -q && apt-get install -y -q gpg; } || fail "gpg does not install (apt-get update fails?)"
        trust
    fi
    apt-get update -q --error-on=any || fail "apt-get update fails"
    set -- glowline unattended-upgrades
    # A desktop is a system with a session to log in to: X11 or Wayland.
    for session in /usr/share/xsessions/*.desktop /usr/share/wayland-sessions/*.desktop; do
        if [ -e "$session" ]; then
            set -- "$@" glowdial
            break
        fi
    done
    apt-get install -y -q "$@" || fail "apt-get install $* fails"
    say "installed: $*"
}

if [ "${1:-}" != --attempt ] && [ -d /run/systemd/system ] && [ -e "$unit" ]; then
    # A booted system: the service tries, now and after each failure, at this boot and the next.
    systemctl daemon-reload
    systemctl enable glowdial-enrol.service
    systemctl start --no-block glowdial-enrol.service
    say "enrolling through glowdial-enrol.service, which tries until it has succeeded (journalctl -u glowdial-enrol)"
    exit 0
fi
enrol
# Enrolled: nothing of the enrolment is left to run again, at this boot or a later one.
if [ -e "$unit" ]; then
    systemctl disable glowdial-enrol.service 2>/dev/null || true
    rm -f "$unit"
    systemctl daemon-reload 2>/dev/null || true
fi
rm -f "$script"
say "enrolled"
