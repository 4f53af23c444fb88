# SPDX-License-Identifier: MIT
"""What a folder publishes, read from its files: its suites' indexes, its keyring packages, and
the record and lock that live beside it."""

from __future__ import annotations

import calendar
import email.utils
import fcntl
import functools
import gzip
import hashlib
import io
import json
import lzma
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import time
import types
import zlib
from pathlib import Path
from typing import Iterator, Mapping, Optional

from debian import arfile, changelog, deb822, debfile
from debian.debian_support import Version

from . import gpg
from .model import Published, Record, Refusal, Suite
from .releases import RELEASES

KEYRING = "glowdial-archive-keyring"
KEYRING_POOL = f"pool/main/g/{KEYRING}"
KEYRING_FILE = f"./usr/share/keyrings/{KEYRING}.gpg"
CHANGELOG = f"./usr/share/doc/{KEYRING}/changelog.gz"
SHIPPED = re.compile(r"Shipped since (\S+): (\S+)$")


def sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def epoch(date: str) -> int:
    return int(email.utils.parsedate_to_datetime(date).timestamp())


def keyring_name(number: int, release: int) -> str:
    """The file name of the keyring package NUMBER of RELEASE, in the pool and at the top."""
    return f"{KEYRING}_{number}~deb{release}_all.deb"


def enrolment(keyring: str) -> str:
    """The name of the cloud-init fragment beside the first download KEYRING."""
    return keyring.removesuffix("_all.deb") + ".cloud-config"


def pool_of(name: str) -> str:
    return KEYRING_POOL if name.startswith(KEYRING + "_") else "pool/main/g/glowdial"


# --- Indexes --------------------------------------------------------------------------------

INDEX = re.compile(r"main/(binary-[^/]+/Packages|source/Sources)")


def named_indexes(suite: Path) -> dict[str, str]:
    """The Packages and Sources files (uncompressed) that the suite's InRelease names, with their
    SHA-256; none where it does not read."""
    try:
        entries = release_of(suite / "InRelease").get("SHA256", [])
        return {e["name"]: e["sha256"] for e in entries if INDEX.fullmatch(e["name"])}
    except (OSError, ValueError, KeyError, TypeError, UnicodeDecodeError):
        return {}


def index_files(suite: Path, strict: bool = False) -> list[Path]:
    """A suite's Packages and Sources files with the bytes its InRelease names: by their hash, or
    by their name where that has them. One whose copies have other bytes (a power cut) is read by
    its name, or, STRICT, refused. Where the InRelease names none, the files by their names."""
    named = named_indexes(suite)
    if not named:
        return sorted([*suite.glob("main/binary-*/Packages"), *suite.glob("main/source/Sources")])
    found = []
    for name, checksum in named.items():
        by_name = suite / name
        by_hash = by_name.parent / "by-hash/SHA256" / checksum
        good = [p for p in (by_hash, by_name) if p.exists() and sha256(p) == checksum]
        if good:
            found.append(good[0])
        elif strict:
            release = next(r for r, c in RELEASES.items() if c == suite.name)
            raise Refusal(f"{by_name} is damaged, and so is its copy by hash: neither has the bytes that the"
                          f" {suite.name} suite's InRelease names\n(a power cut?), and it is what this run would"
                          " sign again. Nothing was changed. Build this version's packages\nfor Debian"
                          f" {release} (scripts/packages --release {release} ...) and run this again: the suite is"
                          " then published anew from them.")
        elif by_name.exists():
            found.append(by_name)
    return found


def damaged_indexes(suite: Path) -> list[str]:
    """The suite's index files, by name, without the bytes its InRelease names."""
    return [f"dists/{suite.name}/{name}" for name, checksum in named_indexes(suite).items()
            if not (suite / name).exists() or sha256(suite / name) != checksum]


def indexes(suite: Path, strict: bool = False) -> Iterator[deb822.Deb822]:
    """The paragraphs of a suite's Packages and Sources files, as index_files finds them."""
    for index in index_files(suite, strict):
        kind = deb822.Sources if index.relative_to(suite).parts[1] == "source" else deb822.Packages
        with open(index, encoding="utf-8") as file:
            yield from kind.iter_paragraphs(file, use_apt_pkg=False)


def files_in(suite: Path, strict: bool = False) -> dict[str, str]:
    """The pool files the suite's indexes name, with their SHA-256."""
    named: dict[str, str] = {}
    for paragraph in indexes(suite, strict):
        if "Filename" in paragraph:
            named[paragraph["Filename"]] = paragraph.get("SHA256", "")
        for entry in paragraph.get("Checksums-Sha256", []) if "Directory" in paragraph else []:
            named[f"{paragraph['Directory']}/{entry['name']}"] = entry["sha256"]
    return named


def versions_in(suite: Path) -> set[str]:
    """PACKAGE=VERSION of what the suite serves."""
    return {f"{p['Package']}={p['Version']}" for p in indexes(suite) if "Package" in p}


def release_of(path: Path) -> deb822.Release:
    with open(path, encoding="utf-8") as file:
        return deb822.Release(file)


def listed_in(release: Path) -> set[str]:
    """The files a Release file names under its folder, by name and by hash."""
    if not release.exists():
        return set()
    listed = set()
    paragraph = release_of(release)
    for field, kind in (("SHA256", "sha256"), ("SHA512", "sha512")):
        for entry in paragraph.get(field, []):
            name = entry["name"]
            listed.add(name)
            listed.add(f"{os.path.dirname(name)}/by-hash/{field}/{entry[kind]}")
    return listed


# --- Keyring packages -----------------------------------------------------------------------

# What a package that cannot be read raises: a truncated or damaged file, a bad member.
UNREADABLE = (debfile.DebError, arfile.ArError, tarfile.TarError, lzma.LZMAError, zlib.error, EOFError, OSError,
              KeyError, ValueError)


def deb_field(deb: Path, field: str) -> Optional[str]:
    # Read here rather than by dpkg-deb: a run reads every keyring package of the pool, and a
    # process for each came to most of a publish's processor time.
    try:
        with debfile.DebFile(str(deb)) as package:
            value = package.debcontrol().get(field, "").strip()
    except UNREADABLE:
        return None
    return value or None


def payload(deb: Path, member: str) -> bytes:
    """One file of a package, or b"" when it has none (or cannot be read)."""
    try:
        status = deb.stat()
    except OSError:
        return b""
    return package_files(str(deb), status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns).get(member, b"")


# A run reads the same few files of each release's keyring package at each of its steps; a
# package put back or built anew is another file.
@functools.lru_cache(maxsize=16)
def package_files(deb: str, *identity: int) -> Mapping[str, bytes]:
    """The files of a package by name, or none when dpkg-deb cannot read all of it."""
    done = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True)
    files: dict[str, bytes] = {}
    if done.returncode != 0:
        return types.MappingProxyType(files)
    try:
        with tarfile.open(fileobj=io.BytesIO(done.stdout)) as archive:
            for entry in archive:
                extracted = archive.extractfile(entry) if entry.isfile() else None
                if extracted:
                    files[entry.name] = extracted.read()
    except tarfile.TarError:
        files.clear()
    return types.MappingProxyType(files)


def keyring_packages(folder: Path, release: int) -> list[tuple[Version, Path]]:
    """The readable keyring packages of RELEASE in the pool and at the top, by version."""
    found = []
    for deb in [*folder.glob(f"{KEYRING_POOL}/{KEYRING}_*~deb{release}_all.deb"),
                *folder.glob(f"{KEYRING}_*~deb{release}_all.deb"),
                *folder.glob(f"{KEYRING}-{RELEASES[release]}.deb")]:
        version = deb_field(deb, "Version")
        if version is not None:
            found.append((Version(version), deb))
    return sorted(found, key=lambda found: found[0])


def published_keyring(folder: Path, release: int) -> Optional[Path]:
    packages = keyring_packages(folder, release)
    return packages[-1][1] if packages else None


def keyring_changelog(deb: Path) -> Optional[changelog.ChangeBlock]:
    text = payload(deb, CHANGELOG)
    try:
        blocks = changelog.Changelog(gzip.decompress(text).decode("utf-8"), strict=False) if text else None
    except (OSError, UnicodeDecodeError, changelog.ChangelogParseError):
        return None
    return next(iter(blocks), None) if blocks else None


def changes(block: Optional[changelog.ChangeBlock]) -> list[str]:
    return [line.strip()[2:] for line in (block.changes() if block else []) if line.strip().startswith("* ")]


def retired_in(deb: Path) -> set[str]:
    """The keys the package names retired, a line each (earlier versions named them all on one)."""
    found: set[str] = set()
    for line in changes(keyring_changelog(deb)):
        if line.startswith("Retired: "):
            found.update(line[len("Retired: "):].split())
    return found


def shipped_in(deb: Path) -> dict[str, int]:
    """When the package says each key was first shipped; for packages that do not say, its own
    date, the latest it can have been."""
    block = keyring_changelog(deb)
    since: dict[str, int] = {}
    fallback = epoch(block.date) if block and block.date else 0
    for line in changes(block):
        match = SHIPPED.match(line)
        if match:
            since[match[2]] = calendar.timegm(time.strptime(match[1], "%Y-%m-%dT%H:%M:%SZ"))
    for key in gpg.fingerprints(payload(deb, KEYRING_FILE)):
        since.setdefault(key, fallback)
    return since


# --- The folder as a whole ------------------------------------------------------------------

def published(folder: Path) -> Published:
    keys: set[str] = set()
    retired: set[str] = set()
    shipped: dict[str, int] = {}
    number = 0
    rings = b""
    for release in RELEASES:
        deb = published_keyring(folder, release)
        if deb is None:
            continue
        ring = payload(deb, KEYRING_FILE)
        rings += ring
        keys.update(gpg.fingerprints(ring))
        retired |= retired_in(deb)
        for key, since in shipped_in(deb).items():
            shipped[key] = min(since, shipped.get(key, since))
        number = max(number, int(str(deb_field(deb, "Version")).split("~")[0]))
    legacy = folder / f"{KEYRING}.gpg"
    if not keys and legacy.exists():
        # A repository made before there was a keyring package: the keyring file a Pi owner
        # copied by hand.
        rings = legacy.read_bytes()
        keys.update(gpg.fingerprints(rings))
    suites = {}
    for codename in RELEASES.values():
        inrelease = folder / "dists" / codename / "InRelease"
        if not inrelease.exists():
            continue
        try:
            paragraph = release_of(inrelease)
            date = epoch(paragraph["Date"])
        except (KeyError, ValueError, TypeError, UnicodeDecodeError):
            # Not an InRelease that a Pi can read (a power cut, say): nothing to keep to.
            date = 0
            paragraph = deb822.Release()
        until: Optional[int] = None
        unreadable = ""
        if paragraph.get("Valid-Until"):
            try:
                until = epoch(paragraph["Valid-Until"])
            except (ValueError, TypeError):
                # A hand edit: no Pi takes that InRelease, and the next one replaces it.
                unreadable = f"Valid-Until: {paragraph['Valid-Until']}"
        glowline = sorted((Version(v.split("=", 1)[1]) for v in versions_in(inrelease.parent)
                           if v.startswith("glowline=")))
        suites[codename] = Suite(codename, date, until, sha256(inrelease), gpg.signers(str(inrelease), rings),
                                 str(glowline[-1]) if glowline else None, unreadable)
    return Published(number, frozenset(keys), frozenset(retired), shipped, suites)


# --- Beside the folder: the lock, the record and the stage -----------------------------------

def state_of(folder: Path) -> Path:
    """Where runs keep what belongs to FOLDER but is not for the Pis: beside it, so that every
    run on it finds the same, whoever runs it and from whatever HOME."""
    return folder.parent / f".{folder.name}.publishing"


def make_state(folder: Path) -> Path:
    state = state_of(folder)
    # Whoever may write the folder may write its state.
    mode = folder.stat().st_mode & 0o7777
    state.mkdir(exist_ok=True)
    if state.stat().st_uid == os.getuid():
        os.chmod(state, mode)
    return state


def open_lock(folder: Path) -> tuple[Path, int]:
    path = make_state(folder) / "lock"
    try:
        return path, os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    except PermissionError:
        return path, os.open(path, os.O_RDONLY)


def lock(folder: Path, wait: int = 3600) -> int:
    """Takes the folder's lock, saying so when another run holds it; returns its descriptor. A
    refused run that made the folder takes its lock file away with it: a lock taken on a file no
    longer there is taken again."""
    path, descriptor = open_lock(folder)
    waited = 0.0
    while True:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            try:
                held, named = os.fstat(descriptor), os.stat(path)
                if (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
                    return descriptor
            except FileNotFoundError:
                pass
            os.close(descriptor)
            folder.mkdir(parents=True, exist_ok=True)
            path, descriptor = open_lock(folder)
            continue
        except BlockingIOError:
            if waited == 0:
                print(f"Another run is publishing {folder} (lock {path}); waiting for it to end.", file=sys.stderr)
        if waited >= wait:
            raise TimeoutError(f"another run has held {folder} for an hour: nothing was changed. Is it stuck?")
        time.sleep(0.2)
        waited += 0.2


def read_record(folder: Path) -> Optional[Record]:
    """What was last published into FOLDER, or None where nothing was; a record that does not read
    is refused rather than taken as none, as it is what tells a folder put back from a backup."""
    path = state_of(folder) / "record.json"
    try:
        data = json.loads(path.read_text())
        asked = data.get("valid_for")
        return Record(int(data["keyring"]), frozenset(data["keys"]), str(data["signer"]), int(data["written"]),
                      {k: tuple(v) for k, v in data["inreleases"].items()}, int(data.get("reserved", 0)),
                      str(data.get("generation", "")), None if asked is None else int(asked))
    except FileNotFoundError:
        return None
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Refusal(f"the record of what was last published into {folder}, {path}, does not read ({error!r}):"
                      "\nit tells a folder put back from a backup, and its history would be lost. Nothing was"
                      " changed. Put back a copy of it\n(from a backup of the folder's parent), or remove it to"
                      " publish without that history.") from error


def numbered_path(folder: Path) -> Path:
    """Where this machine keeps the highest keyring number it put into FOLDER: with the user's
    state, as a backup of the folder's parent holds the folder and its record together."""
    home = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    name = hashlib.sha256(str(folder).encode()).hexdigest()[:32]
    return Path(home) / "glowdial" / "folders" / f"{name}.json"


def read_numbered(path: Path, generation: str) -> int:
    """The number noted for the folder of GENERATION, 0 where none is."""
    try:
        data = json.loads(path.read_text())
        return int(data["reserved"]) if str(data["generation"]) == generation else 0
    except FileNotFoundError:
        return 0
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Refusal(f"{path}, this machine's note of the keyring numbers it published, does not read"
                      f" ({error!r}):\nit tells a folder put back from a backup with its record. Nothing was"
                      " changed. Remove it to publish without it.") from error


def builds_path() -> Path:
    """Where this machine keeps what each keyring package it built was made from: in the user's
    cache, as losing it costs only the builds it saves."""
    home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(home) / "glowdial" / "keyring-builds.json"


def read_builds(path: Path) -> dict[str, str]:
    """The SHA-256 of each keyring package built here, and the digest of what it was made from;
    none where the file is missing or does not read."""
    try:
        data = json.loads(path.read_text())
        return {str(k): str(v) for k, v in data.items()} if isinstance(data, dict) else {}
    except (OSError, ValueError):
        return {}


def write_builds(path: Path, builds: dict[str, str], kept: int = 64) -> None:
    """Notes BUILDS, the latest KEPT of them, whole or not at all: runs side by side may each
    write theirs, and one note lost costs a build, no more."""
    made = None
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        with tempfile.NamedTemporaryFile("w", dir=path.parent, prefix=".keyring-builds.", delete=False) as made:
            json.dump(dict(list(builds.items())[-kept:]), made, indent=1)
        os.replace(made.name, path)
    except OSError:
        if made is not None:
            Path(made.name).unlink(missing_ok=True)


def numbered_bytes(folder: Path, reserved: int, generation: str) -> bytes:
    return json.dumps({"folder": str(folder), "reserved": reserved, "generation": generation},
                      indent=1, sort_keys=True).encode() + b"\n"


def record_bytes(record: Record) -> bytes:
    return json.dumps({"keyring": record.keyring, "keys": sorted(record.keys), "signer": record.signer,
                       "written": record.written, "inreleases": {k: list(v) for k, v in record.inreleases.items()},
                       "reserved": record.reserved, "generation": record.generation, "valid_for": record.valid_for},
                      indent=1, sort_keys=True).encode() + b"\n"
