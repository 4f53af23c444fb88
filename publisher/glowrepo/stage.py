# SPDX-License-Identifier: MIT
"""The publish made aside, in the stage beside the folder: the keyring packages, and each suite
with its pool files, indexes and signed Release files, checked before anything is published."""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import time
from pathlib import Path
from typing import Optional, Sequence

from debian import deb822

from . import folder as F
from .model import DAY, Plan, Refusal
from .releases import RELEASES

ARCHITECTURES = ("amd64", "armhf", "arm64")
# What builds a keyring package from its source: another version may make other files of it.
KEYRING_TOOLS = ("debhelper", "dpkg-dev", "dpkg")


def entry(release: int, url: str, valid_for: Optional[int]) -> str:
    """The deb822 entry of a release's suite."""
    text = (f"Types: deb deb-src\nURIs: {url}\nSuites: {RELEASES[release]}\nComponents: main\n"
            f"Signed-By: /usr/share/keyrings/{F.KEYRING}.gpg\n")
    # Valid-Until is only worth its cost if the Pis check it, whatever their apt says elsewhere
    # (Check-Date: no turns the check off too).
    if valid_for:
        text += "Check-Valid-Until: yes\nCheck-Date: yes\n"
    return text


def check_entry(stage: Path, url: str, valid_for: Optional[int]) -> None:
    """An entry that apt cannot read breaks apt for the whole system: apt reads it here first."""
    parts, lists = stage / "parts", stage / "lists"
    (lists / "partial").mkdir(parents=True, exist_ok=True)
    parts.mkdir(exist_ok=True)
    (parts / "glowdial.sources").write_text(entry(12, url, valid_for))
    done = subprocess.run(["apt-get", "-o", "Dir::Etc::SourceList=/dev/null", "-o", f"Dir::Etc::SourceParts={parts}",
                           "-o", f"Dir::State::Lists={lists}", "-o", "Dir::State::status=/dev/null",
                           "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=",
                           "-o", "Debug::NoLocking=1", "indextargets"], capture_output=True, text=True)
    if done.stderr.strip():
        raise Refusal(f"apt cannot read an entry with URIs: {url}:\n{done.stderr.strip()}")


def changelog(plan: Plan, release: int, number: int, maintainer: str) -> str:
    """The keyring package's changelog entry: a key a line, which keeps the lines short, as
    changelogs want; when each was first shipped, which the second step of a rotation waits on."""
    lines = [f"{F.KEYRING} ({number}~deb{release}) {RELEASES[release]}; urgency=medium", ""]
    lines += [f"  * Key: {key}" for key in plan.keys]
    lines += [f"  * Shipped since {time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(plan.shipped[key]))}: {key}"
              for key in plan.keys]
    lines += [f"  * Retired: {key}" for key in plan.retired]
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(plan.date))
    return "\n".join(lines + ["", f" -- {maintainer}  {date}", ""])


def keyring_inputs(tree: Path, release: int, url: str, valid_for: Optional[int], keyring: bytes) -> str:
    """A digest of what that release's keyring package is made from, but for its changelog
    (its date and number, which what it holds leaves out): the source package, the table of
    releases, the keys, the entry, and the versions of the tools that build it."""
    digest = hashlib.sha256(f"{release}\n".encode())
    for path in sorted((tree / "keyring").rglob("*")):
        if path.is_file():
            digest.update(f"{path.relative_to(tree)} {path.stat().st_mode:o} {path.stat().st_size}\n".encode())
            digest.update(path.read_bytes())
    for part in ((tree / "releases").read_bytes(), keyring, entry(release, url, valid_for).encode()):
        digest.update(f"{len(part)}\n".encode() + part)
    tools = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version}\n", *KEYRING_TOOLS],
                           capture_output=True).stdout
    digest.update(tools)
    return digest.hexdigest()


def start_keyring(tree: Path, builds: Path, plan: Plan, release: int, number: int, url: str,
                  keyring: bytes, maintainer: str) -> tuple[Path, Optional[subprocess.Popen[bytes]]]:
    """Starts building that release's keyring package, version NUMBER~debRELEASE, in BUILDS from
    the source package in keyring/ with this run's keys and entry; its path, and the build."""
    work = builds / f"keyring-{release}-{number}"
    deb = work / F.keyring_name(number, release)
    if deb.exists():
        return deb, None
    source = work / F.KEYRING
    shutil.copytree(tree / "keyring", source, symlinks=False)
    (source / f"{F.KEYRING}.gpg").write_bytes(keyring)
    (source / "glowdial.sources").write_text(entry(release, url, plan.valid_for))
    (source / "debian/changelog").write_text(changelog(plan, release, number, maintainer))
    # Its maintainer scripts name the releases served and the one a release upgrade comes from.
    shutil.copyfile(tree / "releases", source / "debian/releases")
    log = open(work / "build.log", "wb")
    # debian/rules binary-indep, as dpkg-buildpackage runs it, without the upload's .buildinfo and
    # .changes, which a repository does not publish: every run builds every release's packages, to
    # see whether what they hold changed, and those took a third of the time.
    with open(source / "debian/control", encoding="utf-8") as control:
        requires_root = next(deb822.Deb822.iter_paragraphs(control)).get("Rules-Requires-Root", "binary-targets")
    # Through make, as its first line says: a copy may have lost its modes.
    return deb, subprocess.Popen(["make", "-f", "debian/rules", "binary-indep"], cwd=source, stdout=log,
                                 stderr=subprocess.STDOUT, env={**os.environ, "DEB_RULES_REQUIRES_ROOT": requires_root})


def build_keyrings(builds: Sequence[tuple[Path, Optional[subprocess.Popen[bytes]]]]) -> list[Path]:
    """Waits for the builds (a few seconds of debhelper each, on one core, side by side)."""
    for deb, build in builds:
        if build is not None and build.wait() != 0:
            log = (deb.parent / "build.log").read_text(errors="replace").splitlines()[-20:]
            raise Refusal("the keyring package does not build:\n" + "\n".join(log))
    return [deb for deb, _ in builds]


def holds(deb: Path, scratch: Path) -> list[str]:
    """What the keyring package gives a Pi: its files and maintainer scripts, but its changelog,
    whose date is that of its build, and the control and md5sums that follow from it."""
    unpacked = scratch / f"holds-{deb.name}"
    shutil.rmtree(unpacked, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-R", str(deb), str(unpacked)], check=True)
    skip = {f"usr/share/doc/{F.KEYRING}/changelog.gz", "DEBIAN/control", "DEBIAN/md5sums"}
    found = []
    for path in sorted(unpacked.rglob("*")):
        name = str(path.relative_to(unpacked))
        if name in skip:
            continue
        found.append(f"{oct(path.lstat().st_mode)} {name} {F.sha256(path) if path.is_file() else ''}")
    shutil.rmtree(unpacked)
    return found


def ftparchive(args: Sequence[str], cwd: Path, what: str) -> bytes:
    done = subprocess.run(["apt-ftparchive", *args], cwd=cwd, capture_output=True)
    if done.returncode != 0:
        raise Refusal(f"apt-ftparchive cannot {what}:\n{done.stderr.decode(errors='replace')}")
    return done.stdout


def served_architectures(files: Sequence[Path]) -> list[str]:
    """The architectures the suite has programs for: its Release names no other, so that a
    machine of another one is told the repository does not serve it, rather than finding only
    the keyring package."""
    found = {f.name.rsplit("_", 1)[-1].removesuffix(".deb") for f in files
             if f.name.endswith(".deb") and f.name.startswith(("glowline_", "glowdial_"))}
    return [arch for arch in ARCHITECTURES if arch in found]


def with_valid_until(release: bytes, plan: Plan) -> bytes:
    """The Release file with its Valid-Until, counted from its own Date: apt-ftparchive's ValidTime
    counts from this machine's clock whatever the Date, and wraps past 24855 days."""
    if not plan.valid_for:
        return release
    until = time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(plan.date + plan.valid_for * DAY))
    lines = release.split(b"\n")
    at = next(i for i, line in enumerate(lines) if line.startswith(b"Date: "))
    return b"\n".join([*lines[:at + 1], f"Valid-Until: {until}".encode(), *lines[at + 1:]])


def suite(stage: Path, release: int, files: Sequence[Path], plan: Plan, signer: Sequence[str]) -> Path:
    """The suite of RELEASE made aside in STAGE/CODENAME: pool files, indexes, Release files;
    checked whole. Returns its folder."""
    codename = RELEASES[release]
    top = stage / codename
    for file in files:
        target = top / F.pool_of(file.name)
        target.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(file, target / file.name)
    dists = top / "dists" / codename
    (dists / "main/source").mkdir(parents=True, exist_ok=True)
    architectures = served_architectures(files)
    for arch in architectures:
        (dists / f"main/binary-{arch}").mkdir(parents=True, exist_ok=True)
        (dists / f"main/binary-{arch}/Packages").write_bytes(
            ftparchive(["--arch", arch, "packages", "pool"], top, f"index the {codename} packages"))
    # The source index is also served uncompressed: apt reads it as root, uncompressed only, when
    # _apt cannot enter a file: folder.
    sources = ftparchive(["sources", "pool"], top, f"index the {codename} source package")
    (dists / "main/source/Sources").write_bytes(sources)
    index_files = sorted(dists.glob("main/*/Packages")) + sorted(dists.glob("main/*/Sources"))
    for index in index_files:
        subprocess.run(["gzip", "-9nk", str(index)], check=True)
    date = time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(plan.date))
    options = {"Origin": "Glowdial", "Label": "Glowdial", "Suite": codename, "Codename": codename,
               "Architectures": " ".join(architectures), "Components": "main",
               "Description": f"Glowdial and Glowline for Debian {release} and Raspberry Pi OS {codename.title()}",
               "Acquire-By-Hash": "yes", "Date": date}
    args = [f"-oAPT::FTPArchive::Release::{name}={value}" for name, value in options.items()]
    release_file = ftparchive([*args, "release", "."], dists, f"write the {codename} Release file")
    (dists / "Release").write_bytes(with_valid_until(release_file, plan))
    for output, how in (("InRelease", "--clearsign"), ("Release.gpg", "--detach-sign")):
        extra = ["--armor"] if output == "Release.gpg" else []
        done = subprocess.run([*signer, "--yes", *extra, how, "-o", str(dists / output), str(dists / "Release")],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise Refusal(f"cannot sign the {codename} suite with {signer[-1]}: "
                          + "\n".join(done.stderr.splitlines()[:3]))
    # Pis that hold this InRelease fetch the indexes it names by their hash (the strongest it
    # names: SHA512 for apt 2), which no later publish changes under them.
    for index in sorted(dists.glob("main/*/*")):
        if not index.is_file():
            continue
        for name, digest in (("SHA256", hashlib.sha256), ("SHA512", hashlib.sha512)):
            by_hash = index.parent / "by-hash" / name
            by_hash.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(index, by_hash / digest(index.read_bytes()).hexdigest())
    # Whole: every file an index names is in its pool with that checksum, and it serves both
    # programs and the keyring package.
    for path, checksum in F.files_in(dists).items():
        if not (top / path).exists() or F.sha256(top / path) != checksum:
            raise Refusal(f"the {codename} suite made aside names files its pool lacks: {path}")
    served = {v.split("=", 1)[0] for v in F.versions_in(dists)}
    for name in ("glowline", "glowdial", F.KEYRING):
        if name not in served:
            raise Refusal(f"the {codename} suite would not serve {name}: nothing was changed")
    return top
