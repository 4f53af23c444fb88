# SPDX-License-Identifier: MIT
"""The switch's order, which the folder's wholeness rests on: a suite's indexes before the Release
files that name them, InRelease last; each file written, flushed, renamed, its folder flushed."""

from __future__ import annotations

import os
import stat
from pathlib import Path

import pytest

from glowrepo import switch


def staged_suite(top: Path, codename: str) -> None:
    dists = top / "dists" / codename
    for name in ("main/binary-amd64/Packages", "main/binary-amd64/Packages.xz", "main/source/Sources.xz",
                 "main/binary-amd64/by-hash/SHA256/aa", "main/source/by-hash/SHA256/bb", "Release", "Release.gpg",
                 "InRelease"):
        (dists / name).parent.mkdir(parents=True, exist_ok=True)
        (dists / name).write_text(name)


def test_indexes_go_in_before_the_release_files_that_name_them(tmp_path: Path) -> None:
    staged = [("bookworm", tmp_path / "a"), ("trixie", tmp_path / "b")]
    for codename, top in staged:
        staged_suite(top, codename)
    steps = switch.dists_steps(tmp_path / "folder", staged)
    for codename, _ in staged:
        names = [str(s.target.relative_to(tmp_path / "folder" / "dists" / codename)) for s in steps
                 if s.target.is_relative_to(tmp_path / "folder" / "dists" / codename)]
        releases = [names.index(n) for n in ("Release", "Release.gpg", "InRelease")]
        indexes = [i for i, n in enumerate(names) if n.startswith("main/")]
        by_hash = [i for i, n in enumerate(names) if "/by-hash/" in n]
        assert len(indexes) == 5 and max(indexes) < min(releases), names
        assert max(by_hash) < min(i for i in indexes if i not in by_hash), names
        assert releases[-1] == len(names) - 1, "InRelease is not the suite's last step"


def test_a_file_is_written_flushed_renamed_and_its_folder_flushed(tmp_path: Path,
                                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    trace: list[str] = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(descriptor: int) -> None:
        kind = "folder" if stat.S_ISDIR(os.fstat(descriptor).st_mode) else "file"
        if kind == "file":
            assert os.fstat(descriptor).st_size == 5, "flushed before it was written whole"
        trace.append(f"fsync {kind}")
        real_fsync(descriptor)

    def replace(source: str | os.PathLike[str], target: str | os.PathLike[str]) -> None:
        trace.append("rename")
        real_replace(source, target)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    source = tmp_path / "source"
    source.write_text("bytes")
    switch.put(source, tmp_path / "folder" / "target")
    assert trace == ["fsync file", "rename", "fsync folder"]
    assert (tmp_path / "folder" / "target").read_text() == "bytes"
    assert not list((tmp_path / "folder").glob(switch.TEMPORARY + "*"))
    # Removals: each folder they touched is flushed once they are done.
    trace.clear()
    switch.apply([switch.Remove(tmp_path / "folder" / "target")])
    assert trace == ["fsync folder"] and not (tmp_path / "folder" / "target").exists()
