# SPDX-License-Identifier: MIT
"""What a publish decides from, and what it decides: plain values, no I/O."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Mapping, Optional

DAY = 86400
# The longest Valid-Until a run writes: one years away tells a Pi nothing about how fresh its copy
# is, and apt reads no date past 2038 on a machine whose time_t is 32 bits.
MAX_VALID_FOR = 3650


class Refusal(Exception):
    """The run stops before changing anything, with a message that says why and what to do."""


@dataclass(frozen=True)
class Key:
    """A key as this machine's keyring holds it."""

    fingerprint: str
    secret: bool = True
    # The key gpg signs with: "primary" or "subkey", and the expiry that counts (its own or the
    # primary key's, the earlier), None when it never expires; None kind when it cannot sign.
    kind: Optional[str] = "primary"
    expires: Optional[int] = None
    created: int = 0


@dataclass(frozen=True)
class Suite:
    """One suite as the folder serves it."""

    codename: str
    date: int  # its InRelease's Date
    valid_until: Optional[int] = None
    inrelease_sha256: str = ""
    signers: frozenset[str] = frozenset()  # the keys whose signature the InRelease carries
    glowline: Optional[str] = None  # the version of glowline served
    unreadable: str = ""  # a field of its InRelease that does not read, as it stands


@dataclass(frozen=True)
class Published:
    """What the folder gives the Pis: the record of what they were told to trust."""

    keyring: int = 0  # the highest number of the keyring packages
    keys: frozenset[str] = frozenset()
    retired: frozenset[str] = frozenset()
    # When each key was first shipped in a keyring package (seconds since the epoch).
    shipped: Mapping[str, int] = field(default_factory=dict)
    suites: Mapping[str, Suite] = field(default_factory=dict)


@dataclass(frozen=True)
class Record:
    """What runs have published into the folder, kept beside it (not served)."""

    keyring: int
    keys: frozenset[str]
    signer: str
    written: int  # when, by the clock of the machine that wrote it: said, never compared
    # Per suite, the SHA-256 of the InReleases written there, the last one last.
    inreleases: Mapping[str, tuple[str, ...]] = field(default_factory=dict)
    # The highest keyring version a run put into the folder, whether or not its publish ended:
    # once in the pool, a number is taken.
    reserved: int = 0
    # Drawn when the folder is first published (or published afresh), so that a machine's note of
    # its numbers is compared with the folder it was made for, not with a new one at that path.
    generation: str = ""
    # The days of Valid-Until last asked for (0: off); None in a record written before it was kept.
    valid_for: Optional[int] = None


@dataclass(frozen=True)
class Options:
    key: str
    url: Optional[str] = None
    valid_for: Optional[int] = None  # None: as published; 0: off
    new_rotation: bool = False
    from_backup: bool = False
    finish_rotation: bool = False
    rotate_after: int = 63  # days a keyring package with both keys is served before the new key signs alone


@dataclass(frozen=True)
class Machine:
    """What this machine holds: its keys, its tree's version and packages, its clock."""

    now: int
    version: str  # this tree's version, 1.0.3-1
    built: frozenset[int]  # the releases with packages of this version in build/packages
    keys: Mapping[str, Key]  # by fingerprint: the key asked for and those the Pis trust
    # The highest keyring number this machine put into the folder, as it keeps it away from the
    # folder's parent: a backup of the parent, put back, brings the folder and its record back
    # together, and this number alone tells it.
    numbered: int = 0


@dataclass(frozen=True)
class Plan:
    signer: str  # the key that signs the suites
    keys: tuple[str, ...]  # the keys the keyring package ships
    retired: tuple[str, ...]
    shipped: Mapping[str, int]
    keyring: int  # the number of the keyring package to publish, if its content is unchanged
    renumber: bool  # a new number even if its content is unchanged
    new_suites: tuple[int, ...]  # releases published from this tree's packages
    kept_suites: tuple[int, ...]  # releases signed anew as they are
    date: int
    valid_for: Optional[int]  # days, or None
    set_aside: bool  # the record belongs to a folder that is gone
    rotating: bool  # the keyring package holds a key that does not sign yet
    rotation: Optional[int] = None  # when it can sign alone
    notes: tuple[str, ...] = ()  # printed on standard output
    warnings: tuple[str, ...] = ()  # printed on standard error
