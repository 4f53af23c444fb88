#!/bin/sh
# SPDX-License-Identifier: MIT
# What harness/test-first-boot reads of a booted machine, from its disk once it is off, written by
# a service of its own: it waits until the enrolment has succeeded, or a try at this boot has been
# refused for good, or 22 minutes of uptime have passed; then writes what
# the test checks to /var/log/first-boot-probe.log, and powers the machine off.
set -u
boots=$(($(cat /var/lib/first-boot-probe.boots 2>/dev/null || echo 0) + 1))
echo "$boots" >/var/lib/first-boot-probe.boots
enrolled() { [ -e /etc/apt/sources.list.d/glowdial.sources ] && [ ! -e /etc/systemd/system/glowdial-enrol.service ]; }
journal() { journalctl -u glowdial-enrol --no-pager -o cat "$@" 2>/dev/null; }
refusals() { journal -b 0 | grep -c 'not the fingerprints it names'; }
uptime() {
    read -r up _ </proc/uptime
    echo "${up%.*}"
}
# A refusal is followed in the journal as it comes, rather than the journal read anew every few
# seconds: under emulation each read cost the machine a good part of a second.
journal -b 0 -f -n all | grep -q 'not the fingerprints it names' && touch /run/first-boot-probe.refused &
while ! enrolled && [ ! -e /run/first-boot-probe.refused ] && [ "$(uptime)" -lt 1320 ]; do
    sleep 5
done
# A refused try's service settles: failed, or waiting to start again (which a refusal for good
# must not be).
for _ in $(seq 30); do
    case "$(systemctl show -p ActiveState --value glowdial-enrol 2>/dev/null)" in
        active | deactivating) sleep 1 ;;
        *) break ;;
    esac
done
# Once the boot is done, with what it started.
systemctl is-system-running --wait >/dev/null 2>&1 || true
{
    echo PROBE-BEGIN
    echo "boot: $boots"
    echo "uptime: $(uptime)"
    echo "enrolled: $(enrolled && echo yes || echo no)"
    echo "entries: $(grep -rl 'http://10.0.2.2:8080/lab' /etc/apt/sources.list /etc/apt/sources.list.d 2>/dev/null | wc -l)"
    apt-get update -q --error-on=any >/tmp/probe-update.log 2>&1
    echo "update: $?"
    echo "installed: $(for package in glowline unattended-upgrades glowdial; do
        dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed && printf '%s ' "$package"; done)"
    echo "imager: $(getent passwd lab | cut -d: -f1) $(hostname) $(head -n 1 /var/lib/imager-ran 2>/dev/null) $(readlink /etc/localtime | sed 's|.*/zoneinfo/||')"
    echo "imager-runs: $(grep -c . /var/lib/imager-ran 2>/dev/null)"
    # The trust and what is installed, as one line that a later boot must give unchanged.
    echo "state: $(cat /etc/apt/sources.list.d/* /usr/share/keyrings/glowdial* 2>/dev/null | sha256sum | cut -c1-16) $(dpkg-query -W -f='${Package}=${Version} ' 'glow*' unattended-upgrades 2>/dev/null)"
    echo "left: $(for path in /usr/local/sbin/glowdial-enrol /etc/systemd/system/glowdial-enrol.service; do
        [ ! -e "$path" ] || printf '%s ' "$path"; done)"
    echo "tries: $(journal | grep -c 'trying to enrol')"
    # When cloud-init's first boot ended, in seconds of uptime, as its last words say.
    echo "cloud-init-done: $(journalctl -b 0 --no-pager -o cat 2>/dev/null \
        | sed -n 's/.*Cloud-init v\. .* finished at .* Up \([0-9]*\).*/\1/p' | tail -n 1)"
    echo "tries-this-boot: $(journal -b 0 | grep -c 'trying to enrol')"
    echo "refusals: $(refusals)"
    # The service as systemctl status shows it: failed and still enabled once refused for good.
    echo "unit: $(systemctl show -p ActiveState --value glowdial-enrol 2>/dev/null) $(systemctl is-enabled glowdial-enrol 2>/dev/null)"
    echo "clock: $(date -u +%Y-%m-%dT%H:%M:%SZ) $(timedatectl show -p NTPSynchronized 2>/dev/null)"
    # What the enrolment said at each try, and its service's last lines.
    journal -o short-monotonic | grep 'glowdial-enrol: '
    journalctl -u glowdial-enrol --no-pager -o short-monotonic 2>/dev/null | tail -n 10
    # What a failure is read by: the network and the clock as the machine saw them.
    networkctl --no-pager 2>&1 | head -n 5
    journalctl -u systemd-timesyncd -u systemd-networkd --no-pager -o short-monotonic 2>/dev/null | tail -n 15
    tail -n 5 /tmp/probe-update.log
    echo PROBE-END
} >/var/log/first-boot-probe.log 2>&1
sync
systemctl poweroff
