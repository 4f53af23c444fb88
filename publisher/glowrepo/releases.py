# SPDX-License-Identifier: MIT
"""The Debian releases the repository serves, read from the tree's file releases, which the
builds and the tests read too: a release is added there alone."""

from __future__ import annotations

from pathlib import Path

FILE = Path(__file__).resolve().parents[2] / "releases"


def read(text: str) -> dict[int, str]:
    """Each release's number and codename, oldest first, from the file's lines."""
    found = {}
    for line in text.splitlines():
        fields = line.split("#", 1)[0].split()
        if fields:
            found[int(fields[0])] = fields[1]
    return dict(sorted(found.items()))


RELEASES = read(FILE.read_text(encoding="utf-8"))
