# SPDX-License-Identifier: MIT
"""Writes the enrolment fragment onto a card: merges it into the user-data that Raspberry Pi
Imager left on the boot partition, keeping Imager's own keys and list items, keeping the original
beside it, and refusing a user-data it cannot read rather than guess at it."""

from __future__ import annotations

import argparse
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any, Optional

import yaml

from .model import RELEASES, Refusal

HEADER = "#cloud-config\n"
# The fragment's entries: lists, to which its items are added.
LISTS = ("write_files", "runcmd")


class _Dumper(yaml.SafeDumper):
    """Writes text of several lines as a block, as a person would (scripts, unit files)."""


def _text(dumper: yaml.SafeDumper, text: str) -> yaml.ScalarNode:
    style = "|" if "\n" in text else None
    return dumper.represent_scalar("tag:yaml.org,2002:str", text, style=style)


_Dumper.add_representer(str, _text)


def config(text: str, what: str) -> dict[str, Any]:
    """The cloud-config that TEXT holds, or a refusal that says why it is none."""
    if not text.strip():
        return {}
    if not text.startswith("#cloud-config"):
        first = text.splitlines()[0][:40]
        raise Refusal(f"{what} is not a #cloud-config (it starts with '{first}'): it is left as it is; merge the"
                      " fragment by hand, or start from a user-data that Raspberry Pi Imager wrote")
    try:
        loaded = yaml.safe_load(text)
    except yaml.YAMLError as error:
        raise Refusal(f"{what} does not read as YAML ({error}): cloud-init would ignore it whole; it is left"
                      " as it is") from error
    if loaded is None:
        return {}
    if not isinstance(loaded, dict):
        raise Refusal(f"{what} holds no mapping of cloud-config keys: it is left as it is")
    return loaded


def merged(user_data: str, fragment: str) -> str:
    """USER_DATA with FRAGMENT's entries added: its items at the end of the lists of the same
    name, which are made where USER_DATA has none; an item of an earlier fragment (a file at the
    same path, the same command) is replaced, so that merging twice leaves one. Every other key
    and item of USER_DATA stays as it was."""
    ours = config(fragment, "the fragment")
    theirs = config(user_data, "user-data")
    result = dict(theirs)
    for key, items in ours.items():
        if key not in LISTS:
            raise Refusal(f"the fragment has a '{key}' entry, which this command does not merge")
        kept = result.get(key, [])
        if not isinstance(kept, list):
            raise Refusal(f"user-data's '{key}' is not a list: it is left as it is")
        if key == "write_files":
            paths = {item.get("path") for item in items}
            kept = [item for item in kept if not (isinstance(item, dict) and item.get("path") in paths)]
        else:
            kept = [item for item in kept if item not in items]
        result[key] = kept + list(items)
    return HEADER + str(yaml.dump(result, Dumper=_Dumper, sort_keys=False, allow_unicode=True, width=1000))


def fragment_of(source: Path, release: Optional[int]) -> Path:
    """The fragment that SOURCE names: a fragment file, or the latest of RELEASE at the top of a
    published folder."""
    if source.is_file():
        return source
    if release is None:
        raise Refusal(f"{source} is a folder: say which release's fragment to take (--release 12 or 13)")
    pattern = re.compile(rf"glowdial-archive-keyring_(\d+)~deb{release}\.cloud-config")
    found = sorted((int(m[1]), p) for p in source.glob("*.cloud-config") if (m := pattern.fullmatch(p.name)))
    if not found:
        raise Refusal(f"{source} holds no cloud-init fragment of Debian {release}: publish the repository there first")
    return found[-1][1]


def check(path: Path) -> str:
    """How PATH was checked: cloud-init's own schema check where cloud-init is installed, a YAML
    parse otherwise; a refusal where it fails."""
    if shutil.which("cloud-init"):
        done = subprocess.run(["cloud-init", "schema", "--config-file", str(path)], capture_output=True, text=True)
        if done.returncode != 0:
            raise Refusal(f"cloud-init's schema check refuses the merged user-data:\n{done.stdout}{done.stderr}")
        return "cloud-init schema"
    config(path.read_text(), "the merged user-data")
    return "a YAML parse (cloud-init is not installed here)"


def write(bootfs: Path, fragment: Path) -> str:
    """Merges FRAGMENT into BOOTFS/user-data, the original kept as user-data.orig; what it did."""
    user_data = bootfs / "user-data"
    if not bootfs.is_dir():
        raise Refusal(f"{bootfs} is not a folder: give the folder where the card's boot partition is mounted")
    before = user_data.read_text() if user_data.exists() else ""
    text = merged(before, fragment.read_text())
    new = bootfs / "user-data.new"
    new.write_text(text)
    try:
        how = check(new)
    except Refusal:
        new.unlink()
        raise
    original = bootfs / "user-data.orig"
    if user_data.exists() and not original.exists():
        shutil.copy2(user_data, original)
    new.replace(user_data)
    kept = f", the original kept as {original}" if original.exists() else ""
    return f"{user_data}: {fragment.name} merged in, checked by {how}{kept}"


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="scripts/cloud-init-card",
                                     description="Writes the enrolment fragment into a card's user-data.")
    parser.add_argument("--release", type=int, choices=sorted(RELEASES))
    parser.add_argument("source", type=Path, help="a published folder, or a .cloud-config fragment")
    parser.add_argument("bootfs", type=Path, help="the folder where the card's boot partition is mounted")
    args = parser.parse_args(sys.argv[1:] if argv is None else argv)
    try:
        print(write(args.bootfs, fragment_of(args.source, args.release)))
    except (Refusal, OSError) as refusal:
        print(f"scripts/cloud-init-card: {refusal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
