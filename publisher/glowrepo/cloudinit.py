# SPDX-License-Identifier: MIT
"""The cloud-init fragment that enrols a new machine of one release at first boot."""

from __future__ import annotations

from pathlib import Path
from typing import Sequence

from .model import RELEASES

ENROL = Path(__file__).with_name("enrol.sh")
# Where the fragment puts its script: gone at the next boot, like everything of it but what the
# keyring package and apt install.
SCRIPT = "/run/glowdial-enrol"


def shell_quoted(text: str) -> str:
    """TEXT for the inside of a shell word in single quotes."""
    return text.replace("'", "'\\''")


def fragment(release: int, url: str, fingerprints: Sequence[str], keys: str) -> str:
    """A #cloud-config for Raspberry Pi Imager's user-data (or any NoCloud seed): the enrolment
    script, with this publish's URL and keys (KEYS, armored), run once by cloud-init."""
    codename = RELEASES[release]
    script = (ENROL.read_text().replace("@URL@", shell_quoted(url)).replace("@CODENAME@", codename)
              .replace("@FINGERPRINTS@", " ".join(fingerprints)).replace("@KEYS@", keys.strip()))
    body = "\n".join(f"      {line}" if line else "" for line in script.splitlines())
    names = "\n".join(f"#   {key}" for key in fingerprints)
    return f"""#cloud-config
# Enrols a new machine of Debian {release} ({codename}), Raspberry Pi OS {codename.title()} among them, in
# the Glowdial repository at {url} at its first boot: it trusts the repository
# through these keys alone, checked against their fingerprints, which you noted:
{names}
# then installs glowline, glowdial where there is a desktop, and unattended-upgrades. Put it in
# the user-data of the boot partition, or merge its packages, write_files and runcmd entries
# into those of the user-data there (see "Setting up new Pis at first boot" in docs/fleet.md).
packages:
  - gpg
write_files:
  - path: {SCRIPT}
    permissions: '0755'
    content: |
{body}
runcmd:
  - [{SCRIPT}]
"""
