# SPDX-License-Identifier: MIT
"""Writes the enrolment fragment onto a card: merges it into the user-data that Raspberry Pi
Imager left on the boot partition, keeping Imager's own keys and list items, keeping the original
beside it, and refusing a user-data it cannot read rather than guess at it."""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, Optional

import yaml

from .cloudinit import SCRIPT
from .model import Refusal
from .releases import RELEASES

HEADER = "#cloud-config\n"
# The fragment's entries: lists, to which its items are added.
LISTS = ("write_files", "runcmd")
# What Raspberry Pi Imager writes for Raspberry Pi OS, whose cloud-init reads it, and Debian's
# does not know (its schema check refuses them): each with the type it takes there.
IMAGER_KEYS: dict[str, type] = {"enable_ssh": bool, "rpi": dict}


class _Dumper(yaml.SafeDumper):
    """Writes text of several lines as a block, as a person would (scripts, unit files)."""


def _text(dumper: yaml.SafeDumper, text: str) -> yaml.ScalarNode:
    style = "|" if "\n" in text else None
    return dumper.represent_scalar("tag:yaml.org,2002:str", text, style=style)


_Dumper.add_representer(str, _text)


def text_of(path: Path, what: str) -> str:
    """PATH's text, or a refusal that says why it is none."""
    data = path.read_bytes()
    if data.startswith(b"!<arch>\n"):
        raise Refusal(f"{what} {path} is a Debian package (the first download?), not a cloud-init file: give the"
                      " .cloud-config beside it")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Refusal(f"{what} {path} is not UTF-8 text (byte {error.start} reads as none): save it as UTF-8 (a"
                      " Windows editor may have saved it in another encoding); it is left as it is") from error


def config(text: str, what: str) -> dict[str, Any]:
    """The cloud-config that TEXT holds, or a refusal that says why it is none."""
    if not text.strip():
        return {}
    if text.startswith("\ufeff"):
        raise Refusal(f"{what} starts with a byte-order mark, which an editor adds unseen, and cloud-init then"
                      " reads no #cloud-config: save it without (as UTF-8 without BOM); it is left as it is")
    if not text.startswith("#cloud-config"):
        first = text.splitlines()[0][:40]
        if not first.strip():
            raise Refusal(f"{what} starts with a blank line: #cloud-config must be its very first line, or"
                          " cloud-init ignores the file whole; it is left as it is")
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
    for item in loaded.get("write_files") or []:
        mode = item.get("permissions") if isinstance(item, dict) else None
        if isinstance(mode, int):
            raise Refusal(f"{what}: the permissions of {item.get('path')} are written as a bare number, which YAML"
                          f" reads as {mode}, not as the mode {oct(mode)[2:].zfill(4)}: put it in quotes"
                          f" (permissions: '{oct(mode)[2:].zfill(4)}'); it is left as it is")
    for key, kind in IMAGER_KEYS.items():
        if key in loaded and not isinstance(loaded[key], kind):
            raise Refusal(f"{what}: '{key}' is {loaded[key]!r}, where Raspberry Pi OS takes a {kind.__name__}; it is"
                          " left as it is")
    return loaded


def ours(text: str) -> bool:
    """Whether TEXT holds an enrolment fragment already."""
    try:
        items = config(text, "user-data").get("write_files") or []
    except Refusal:
        return False
    return any(isinstance(item, dict) and item.get("path") == SCRIPT for item in items)


def with_ntp(user_data: str, server: str) -> str:
    """USER_DATA with cloud-init's ntp entry for systemd-timesyncd: it writes the server's
    configuration and restarts timesyncd at first boot, where a file put there by write_files
    comes after timesyncd has read its configuration."""
    theirs = config(user_data, "user-data")
    wanted = {"enabled": True, "ntp_client": "systemd-timesyncd", "servers": [server]}
    if "ntp" in theirs and theirs["ntp"] != wanted:
        raise Refusal("user-data has an 'ntp' entry of its own: give the lab's server there, or take it out to"
                      " use --ntp; it is left as it is")
    return HEADER + str(yaml.dump({**theirs, "ntp": wanted}, Dumper=_Dumper, sort_keys=False, allow_unicode=True,
                                  width=1000))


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
    if not source.exists():
        raise Refusal(f"{source}: no such file or folder: give the published folder, or a .cloud-config fragment")
    if release is None:
        choices = " or ".join(map(str, RELEASES))
        raise Refusal(f"{source} is a folder: say which release's fragment to take (--release {choices})")
    pattern = re.compile(rf"glowdial-archive-keyring_(\d+)~deb{release}\.cloud-config")
    found = sorted((int(m[1]), p) for p in source.glob("*.cloud-config") if (m := pattern.fullmatch(p.name)))
    if not found:
        raise Refusal(f"{source} holds no cloud-init fragment of Debian {release}: publish the repository there first")
    return found[-1][1]


def check(text: str) -> str:
    """How TEXT was checked: our own reading of what Raspberry Pi OS's cloud-init reads and
    Debian's does not know (Imager's keys), then cloud-init's own schema check of the rest where
    cloud-init is installed, a YAML parse otherwise; a refusal where it fails."""
    loaded = config(text, "the merged user-data")
    if not shutil.which("cloud-init"):
        return "a YAML parse and the keys of Raspberry Pi Imager (cloud-init is not installed here)"
    rest = {key: value for key, value in loaded.items() if key not in IMAGER_KEYS}
    with tempfile.NamedTemporaryFile("w", suffix=".cloud-config", encoding="utf-8") as checked:
        checked.write(HEADER + yaml.safe_dump(rest))
        checked.flush()
        done = subprocess.run(["cloud-init", "schema", "--config-file", checked.name], capture_output=True, text=True)
    if done.returncode != 0:
        raise Refusal(f"cloud-init's schema check refuses the merged user-data (nothing was written):\n"
                      f"{done.stdout}{done.stderr}")
    return "cloud-init schema, Raspberry Pi Imager's keys apart"


def put(path: Path, data: bytes) -> None:
    """PATH holds DATA whole, or is as it was: written beside it, flushed, read back, renamed."""
    new = path.with_name(path.name + ".new")
    try:
        with open(new, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        if new.read_bytes() != data:
            raise OSError(f"{new} does not read back as written")
        new.replace(path)
    except BaseException:
        new.unlink(missing_ok=True)
        raise


def write(bootfs: Path, fragment: Path, ntp: Optional[str] = None) -> str:
    """Merges FRAGMENT into BOOTFS/user-data, the original kept as user-data.orig; what it did.
    The original is written and read back before the user-data is replaced, so that a card
    that fills up keeps the user-data it had."""
    user_data = bootfs / "user-data"
    if not bootfs.is_dir():
        raise Refusal(f"{bootfs} is not a folder: give the folder where the card's boot partition is mounted")
    if not user_data.exists() and (bootfs / "firstrun.sh").exists():
        raise Refusal(f"{bootfs} holds Raspberry Pi Imager's firstrun.sh and no user-data: the card is of Raspberry"
                      " Pi OS Bookworm or earlier, which reads no user-data at its first boot. Write the card with"
                      " Raspberry Pi OS Trixie, or enrol the Pi by hand (the keyring package, docs/fleet.md)")
    before = text_of(user_data, "user-data") if user_data.exists() else ""
    text = merged(before, text_of(fragment, "the fragment"))
    if ntp:
        text = with_ntp(text, ntp)
    how = check(text)
    original = bootfs / "user-data.orig"
    # The original is the user-data as long as it holds no fragment of ours; one saved before
    # that is partial (a card that filled up) is written again from it.
    if user_data.exists() and not ours(before):
        put(original, before.encode("utf-8"))
    put(user_data, text.encode("utf-8"))
    kept = f", the original kept as {original}" if original.exists() else ""
    return f"{user_data}: {fragment.name} merged in, checked by {how}{kept}"


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="scripts/cloud-init-card",
                                     description="Writes the enrolment fragment into a card's user-data.")
    parser.add_argument("--release", type=int, choices=sorted(RELEASES))
    parser.add_argument("--ntp", metavar="SERVER", help="the NTP server the Pis set their clock from")
    parser.add_argument("source", type=Path, help="a published folder, or a .cloud-config fragment")
    parser.add_argument("bootfs", type=Path, help="the folder where the card's boot partition is mounted")
    args = parser.parse_args(sys.argv[1:] if argv is None else argv)
    try:
        print(write(args.bootfs, fragment_of(args.source, args.release), args.ntp))
    except Refusal as refusal:
        print(f"scripts/cloud-init-card: {refusal}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"scripts/cloud-init-card: could not write {error.filename or args.bootfs}: {error.strerror or error}."
              " The card's user-data is as it was; make room on the card, then run this again.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
