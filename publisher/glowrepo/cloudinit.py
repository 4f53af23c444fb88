# SPDX-License-Identifier: MIT
"""The cloud-init fragment that enrols a new machine of one release at first boot."""

from __future__ import annotations

from pathlib import Path
from typing import Sequence

from .releases import RELEASES

ENROL = Path(__file__).with_name("enrol.sh")
UNIT = Path(__file__).with_name("glowdial-enrol.service")
# Where the fragment puts the script and its service: on the root file system, which keeps them
# across reboots until the enrolment has succeeded and removes them, and where programs may run
# (Debian's initramfs mounts /run noexec). The script is run through sh all the same.
SCRIPT = "/usr/local/sbin/glowdial-enrol"
SERVICE = "/etc/systemd/system/glowdial-enrol.service"


def shell_quoted(text: str) -> str:
    """TEXT for the inside of a shell word in single quotes."""
    return text.replace("'", "'\\''")


def indented(text: str) -> str:
    """TEXT as the body of a YAML block scalar under a list item's key."""
    return "\n".join(f"      {line}" if line else "" for line in text.splitlines())


def fragment(release: int, url: str, fingerprints: Sequence[str], keys: str) -> str:
    """A #cloud-config for Raspberry Pi Imager's user-data (or any NoCloud seed): the enrolment
    script, with this publish's URL and keys (KEYS, armored), and the service that runs it until
    it has succeeded, started by cloud-init at first boot."""
    codename = RELEASES[release]
    script = (ENROL.read_text().replace("@URL@", shell_quoted(url)).replace("@CODENAME@", codename)
              .replace("@FINGERPRINTS@", " ".join(fingerprints)).replace("@KEYS@", keys.strip()))
    names = "\n".join(f"#   {key}" for key in fingerprints)
    return f"""#cloud-config
# Enrols a new machine of Debian {release} ({codename}), Raspberry Pi OS {codename.title()} among them, in
# the Glowdial repository at {url} from its first boot: it trusts the repository
# through these keys alone, checked against their fingerprints, which you noted:
{names}
# then installs glowline, glowdial where there is a desktop, and unattended-upgrades, trying
# again until it has succeeded (journalctl -u glowdial-enrol). scripts/cloud-init-card merges it
# into the user-data that Raspberry Pi Imager wrote (see "Setting up new Pis at first boot" in
# docs/fleet.md).
write_files:
  - path: {SCRIPT}
    permissions: '0755'
    content: |
{indented(script)}
  - path: {SERVICE}
    permissions: '0644'
    content: |
{indented(UNIT.read_text())}
runcmd:
  - [sh, {SCRIPT}]
"""
