# SPDX-License-Identifier: MIT
"""The staged publish put in place, in the order that keeps every Pi's view whole, then what no
publish names any more taken out.

The switch is a list of steps worked out before the first one runs: each file goes in under a
temporary name, flushed, then renamed and its folder flushed, as dpkg does, so that a run killed
or a power cut after any step leaves the Pis the folder as before or as after.
"""

from __future__ import annotations

import os
import shutil
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Optional, Sequence, Union

from . import folder as F
from .model import Refusal

TEMPORARY = ".glowdial-new."


@dataclass(frozen=True)
class Put:
    source: Path
    target: Path
    note: Optional[str] = None  # said when the step runs


@dataclass(frozen=True)
class Remove:
    target: Path


Step = Union[Put, Remove]


def fsync_dir(path: Path) -> None:
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def put(source: Path, target: Path) -> None:
    """TARGET gets SOURCE's bytes, whole or not at all, even through a power cut."""
    target.parent.mkdir(parents=True, exist_ok=True)
    temporary = target.parent / (TEMPORARY + target.name)
    with open(source, "rb") as reading, open(temporary, "wb") as writing:
        shutil.copyfileobj(reading, writing, 1 << 20)
        writing.flush()
        os.fchmod(writing.fileno(), 0o644)
        os.fsync(writing.fileno())
    os.replace(temporary, target)
    fsync_dir(target.parent)


def run(step: Step) -> None:
    if isinstance(step, Put):
        if step.note:
            print(step.note)
        put(step.source, step.target)
    else:
        try:
            step.target.unlink()
        except FileNotFoundError:
            pass


def apply(steps: Iterable[Step]) -> None:
    touched = set()
    for step in steps:
        run(step)
        if isinstance(step, Remove):
            touched.add(step.target.parent)
    for parent in touched:
        if parent.exists():
            fsync_dir(parent)


def pool_steps(folder: Path, staged: dict[str, Path], named: dict[str, str]) -> list[Put]:
    """The new pool files. A version once published never changes: a file of the pool is never
    replaced by other bytes, but where the folder's own indexes name a hash its file no longer
    has (a power cut left it empty or short) and this run's file has that hash."""
    steps = []
    for path, source in sorted(staged.items()):
        target = folder / path
        if not target.exists():
            steps.append(Put(source, target))
            continue
        ours, theirs = F.sha256(source), F.sha256(target)
        if ours == theirs:
            continue
        want = named.get(path)
        if want is not None and theirs != want and ours == want:
            steps.append(Put(source, target, f"Put back {path}, which the folder's indexes name with other bytes than"
                                             " it held (a power cut?), from this run's identical build."))
            continue
        if want is not None and theirs != want:
            raise Refusal(f"{target.name} is damaged in the folder (its bytes are not those its indexes name), and"
                          " this run's has other bytes again: publish the packages of the commit that built it,"
                          " or a new version.")
        raise Refusal(f"{target.name} is published already, with other bytes: a\nversion once published never"
                      " changes. Publish the packages of the commit that built it, or a new version.")
    return steps


def dists_steps(folder: Path, staged_suites: Sequence[tuple[str, Path]]) -> list[Put]:
    """Each suite's indexes, by hash first, then by name, then its Release files, InRelease last:
    a Pi that reads the new InRelease finds everything it names."""
    steps: list[Put] = []
    for codename, top in staged_suites:
        dists = top / "dists" / codename
        files = sorted(p for p in dists.rglob("*") if p.is_file() and p.parent != dists)
        for file in [f for f in files if "by-hash" in f.parts] + [f for f in files if "by-hash" not in f.parts]:
            steps.append(Put(file, folder / "dists" / codename / file.relative_to(dists)))
        for name in ("Release", "Release.gpg", "InRelease"):
            steps.append(Put(dists / name, folder / "dists" / codename / name))
    return steps


def removals(folder: Path, keep_pool: set[str], keep_builds: set[str], keep_dists: dict[str, set[str]],
             keep_top: set[str]) -> list[Remove]:
    """What neither this publish nor the previous one names: pool files (and the records of
    builds no longer served), indexes, and earlier first downloads."""
    steps = []
    for path in sorted(folder.glob("pool/**/*")):
        name = str(path.relative_to(folder))
        if not path.is_file() or name in keep_pool or path.name.startswith(TEMPORARY):
            continue
        if name.endswith(".buildinfo") and name.rsplit("_", 1)[0] + "_" in keep_builds:
            continue
        steps.append(Remove(path))
    for codename, keep in keep_dists.items():
        dists = folder / "dists" / codename
        for path in sorted(dists.glob("main/**/*")):
            if path.is_file() and str(path.relative_to(dists)) not in keep:
                steps.append(Remove(path))
    for path in sorted(folder.glob(f"{F.KEYRING}*")):
        if path.is_file() and path.name not in keep_top:
            steps.append(Remove(path))
    return steps


def tidy(folder: Path) -> None:
    """Empty folders out; what an earlier umask made readable too."""
    for top in (folder / "pool", folder / "dists"):
        for path in sorted(top.glob("**/*"), key=lambda p: len(p.parts), reverse=True):
            if path.is_dir() and not any(path.iterdir()):
                path.rmdir()
    for path in [folder, *folder.rglob("*")]:
        mode = path.lstat().st_mode
        wanted = mode | 0o444 | (0o111 if path.is_dir() else 0)
        if wanted != mode and not path.is_symlink():
            os.chmod(path, wanted)
