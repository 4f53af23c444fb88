# SPDX-License-Identifier: MIT
"""The few things asked of GnuPG: which keys there are, when they sign until, and signatures."""

from __future__ import annotations

import os
import subprocess
import tempfile
from typing import Iterable, Optional, Sequence

from .model import Key

GPG = ["gpg", "--batch", "--with-colons"]


def colons(args: Sequence[str], data: Optional[bytes] = None) -> list[list[str]]:
    """gpg's machine-readable listing: a list of fields a line."""
    out = subprocess.run([*GPG, *args], input=data, capture_output=True).stdout
    return [line.split(":") for line in out.decode("utf-8", "replace").splitlines()]


def primaries(lines: list[list[str]]) -> list[str]:
    """The primary keys' fingerprints in a listing: the fpr record after each pub or sec one."""
    found, primary = [], False
    for fields in lines:
        if fields[0] in ("pub", "sec"):
            primary = True
        elif fields[0] == "fpr" and primary:
            found.append(fields[9])
            primary = False
        elif fields[0] in ("sub", "ssb"):
            primary = False
    return found


def secret_fingerprints(key: str) -> list[str]:
    """The fingerprints of the secret keys that KEY (a fingerprint, key id or address) names."""
    return primaries(colons(["--list-secret-keys", "--", key]))


def fingerprints(data: bytes) -> list[str]:
    """The primary keys' fingerprints of a keyring's bytes."""
    return primaries(colons(["--show-keys"], data))


def key(fingerprint: str, now: int) -> Key:
    """What this keyring knows of FINGERPRINT: whether its secret is here, the key gpg signs with
    (the newest usable signing subkey, or the primary key if it signs, or else the one that
    expired last) and the expiry that counts, the earlier of its own and the primary key's."""
    lines = colons(["--list-options", "show-unusable-subkeys", "--list-keys", "--", fingerprint])
    best: Optional[tuple[str, Optional[int], int]] = None
    usable_found = False
    ended = -1
    primary_expiry: Optional[int] = None
    primary_created = 0
    for fields in lines:
        if fields[0] not in ("pub", "sub"):
            continue
        expires = int(fields[6]) if fields[6] else None
        created = int(fields[5] or 0)
        if fields[0] == "pub":
            primary_expiry, primary_created = expires, created
        if "s" not in fields[11] or fields[1] == "r":
            continue
        kind = "primary" if fields[0] == "pub" else "subkey"
        usable = expires is None or expires > now
        if usable and (not usable_found or best is None or created > best[2]):
            usable_found, best = True, (kind, expires, created)
        elif not usable and not usable_found and expires is not None and expires > ended:
            ended, best = expires, (kind, expires, created)
    secret = bool(colons(["--list-secret-keys", "--", fingerprint]))
    if best is None:
        return Key(fingerprint, secret, None, primary_expiry, primary_created)
    kind, expires, created = best
    if primary_expiry is not None and (expires is None or primary_expiry < expires):
        expires = primary_expiry
    return Key(fingerprint, secret, kind, expires, max(created, primary_created))


def expiries(keys: Iterable[str]) -> list[tuple[str, str]]:
    """Each key's and subkey's expiry as this keyring holds it."""
    return [(f[4], f[6]) for f in colons(["--list-keys", "--", *keys]) if f[0] in ("pub", "sub")]


def merge(data: bytes) -> None:
    """Takes the later self-signatures of keys this keyring has from DATA, and no new key."""
    subprocess.run(["gpg", "--batch", "--quiet", "--import", "--import-options", "merge-only"],
                   input=data, capture_output=True)


def export(keys: Sequence[str]) -> bytes:
    return subprocess.run(["gpg", "--batch", "--export", "--export-options", "export-minimal", *keys],
                          capture_output=True, check=True).stdout


def export_armored(keys: Sequence[str]) -> str:
    return subprocess.run(["gpg", "--batch", "--armor", "--export", "--export-options", "export-minimal", *keys],
                          capture_output=True, check=True, text=True).stdout


def signers(signed: str, keyring: bytes) -> frozenset[str]:
    """The primary keys of KEYRING whose good signature the clearsigned file SIGNED carries."""
    if not keyring:
        return frozenset()
    with tempfile.NamedTemporaryFile(suffix=".gpg") as ring:
        ring.write(keyring)
        ring.flush()
        out = subprocess.run(["gpgv", "--keyring", ring.name, "--status-fd", "1", signed],
                             capture_output=True).stdout.decode("utf-8", "replace")
    return frozenset(line.split()[-1] for line in out.splitlines() if line.startswith("[GNUPG:] VALIDSIG "))


def sign_command() -> list[str]:
    """gpg as it may sign here: a run from cron or a timer cannot answer a passphrase prompt."""
    if os.isatty(0) and os.isatty(2):
        return ["gpg", "--quiet"]
    return ["gpg", "--batch", "--quiet", "--pinentry-mode", "error"]
