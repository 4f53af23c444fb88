# SPDX-License-Identifier: MIT
"""Sequences of publishes into one folder, as a lab's publishing machines make them: runs killed
at any step, two runs at once from two HOMEs, a folder restored from a backup, a machine whose
clock is behind. After each, the folder must be whole, never older for a Pi, and one content a
name. The program runs for real (gpg, apt-ftparchive, debhelper), on small packages of its own."""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterator

import pytest
from debian import deb822
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from glowrepo.cli import group_shared
from glowrepo.folder import (KEYRING, KEYRING_POOL, epoch, keyring_name, keyring_packages, lock, payload,
                             published_keyring, release_of, state_of)
from glowrepo.model import DAY
from glowrepo.releases import RELEASES

TOP = Path(__file__).resolve().parents[2]
CODENAMES = tuple(RELEASES.values())

# A run that kills itself (SIGKILL, as a power cut or the OOM killer ends it) before the step
# numbered KILL_AT of its switch.
KILLED = """
import os, signal, sys
from glowrepo import cli, switch
left = int(os.environ["KILL_AT"])
real = switch.run
def run(step):
    global left
    left -= 1
    if left == 0:
        os.kill(os.getpid(), signal.SIGKILL)
    real(step)
switch.run = run
status = cli.main()
with open(os.environ["STEPS_FILE"], "w") as steps:
    steps.write(str(int(os.environ["KILL_AT"]) - left))
sys.exit(status)
"""


def fake_package(out: Path, name: str, version: str, arch: str = "amd64") -> None:
    root = out / f"{name}-{version}-{arch}"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN/control").write_text(f"Package: {name}\nVersion: {version}\nArchitecture: {arch}\n"
                                         "Maintainer: Glowdial maintainers <maintainers@glowdial.invalid>\n"
                                         f"Description: {name} as the tests publish it\n")
    (root / "usr/share/doc" / name).mkdir(parents=True)
    (root / "usr/share/doc" / name / "README").write_text(f"{name} {version}\n")
    deb = out / f"{name}_{version}_{arch}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", str(root), str(deb)],
                   check=True, capture_output=True)
    shutil.rmtree(root)


@pytest.fixture(scope="module")
def lab(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Path]:
    """A tree that publishes (this one's program, keyring source and changelog, with small
    packages) and a GnuPG home with a signing key."""
    lab = tmp_path_factory.mktemp("lab")
    tree = lab / "tree"
    for part in ("publisher/glowrepo", "keyring"):
        shutil.copytree(TOP / part, tree / part, ignore=shutil.ignore_patterns("__pycache__"))
    (tree / "debian").mkdir()
    shutil.copy(TOP / "debian/changelog", tree / "debian/changelog")
    shutil.copy(TOP / "releases", tree / "releases")
    version = subprocess.run(["dpkg-parsechangelog", "-l", str(tree / "debian/changelog"), "-S", "Version"],
                             capture_output=True, text=True, check=True).stdout.strip()
    packages = tree / "build/packages"
    packages.mkdir(parents=True)
    for release in RELEASES:
        for name in ("glowline", "glowdial"):
            fake_package(packages, name, f"{version}~deb{release}")
    gnupg = lab / "gnupg"
    gnupg.mkdir(mode=0o700)
    # Made a day ago, before the clocks of the machines that publish with it.
    made = time.strftime("%Y%m%dT%H%M%S", time.gmtime(time.time() - 86400))
    gpg = ["gpg", "--batch", "--quiet", "--faked-system-time", made, "--pinentry-mode", "loopback", "--passphrase", ""]
    env = {**os.environ, "GNUPGHOME": str(gnupg)}
    subprocess.run([*gpg, "--quick-gen-key", "lab <lab@glowdial.invalid>", "ed25519", "sign", "1y"], env=env,
                   check=True, capture_output=True)
    # With an encryption subkey, as gpg makes a key by default: still one key, that signs.
    subprocess.run([*gpg, "--quick-add-key", primary(env, "lab@glowdial.invalid"), "cv25519", "encr", "1y"], env=env,
                   check=True, capture_output=True)
    yield lab
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env={**os.environ, "GNUPGHOME": str(gnupg)})


def primary(env: dict[str, str], name: str) -> str:
    listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys", name], env=env,
                            capture_output=True, text=True, check=True).stdout
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


@dataclass
class Seen:
    """What the Pis have seen of the folder so far."""

    dates: dict[str, int] = field(default_factory=dict)
    inreleases: dict[str, str] = field(default_factory=dict)
    contents: dict[str, str] = field(default_factory=dict)  # a served name, and its bytes' hash
    # The days of Valid-Until that runs have asked for and may be served now (0: none); any while
    # the set is empty.
    valid_for: set[int] = field(default_factory=set)
    # What a Pi that read the InReleases served at the last check may still fetch: the indexes by
    # hash and the pool files they name, and the first downloads beside the suites.
    view: set[str] = field(default_factory=set)

    def forget(self) -> None:
        """The folder was put back from a backup: what the Pis saw before is no view of it."""
        self.dates.clear()
        self.inreleases.clear()
        self.view.clear()

    def asked(self, args: tuple[str, ...] | list[str], finished: bool = True) -> None:
        """A run with ARGS: what it asks for is what is served once it has finished, and may be
        served once it has started; a run that asks nothing keeps what was asked last."""
        if "--valid-for" in args:
            days = int(args[list(args).index("--valid-for") + 1])
            self.valid_for = {days} if finished else self.valid_for | {days}


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def named_by(suite: Path, release: deb822.Release) -> dict[str, str]:
    """The pool files, with their SHA-256, that the indexes an InRelease names (by hash) name."""
    named = {}
    for entry in release["SHA256"]:
        name = entry["name"]
        if not name.endswith(("/Packages", "/Sources")):
            continue
        kind = deb822.Sources if name.endswith("/Sources") else deb822.Packages
        with open(suite / os.path.dirname(name) / "by-hash/SHA256" / entry["sha256"], encoding="utf-8") as index:
            for paragraph in kind.iter_paragraphs(index, use_apt_pkg=False):
                if "Filename" in paragraph:
                    named[paragraph["Filename"]] = paragraph["SHA256"]
                for source in paragraph.get("Checksums-Sha256", []) if "Directory" in paragraph else []:
                    named[f"{paragraph['Directory']}/{source['name']}"] = source["sha256"]
    return named


def first_downloads(folder: Path) -> dict[str, Path]:
    """The latest keyring package beside the suites, by release."""
    latest: dict[str, tuple[int, Path]] = {}
    for deb in folder.glob(f"{KEYRING}_*~deb*_all.deb"):
        number, release = deb.name.removesuffix("_all.deb").split("_")[1].split("~deb")
        if int(number) > latest.get(release, (0, deb))[0]:
            latest[release] = (int(number), deb)
    return {release: deb for release, (_, deb) in latest.items()}


def check(folder: Path, seen: Seen, settled: bool = True) -> None:
    """Whole, never older for a Pi, one content a name. A Pi fetches the indexes an InRelease
    names by their hash; by name too once no run is midway (SETTLED). What the InReleases of the
    last check named is still there for a Pi that read them then."""
    gone = sorted(path for path in seen.view if not (folder / path).exists())
    assert not gone, f"a Pi that read the previous InRelease finds these gone: {gone}"
    seen.view = set()
    for codename in CODENAMES:
        inrelease = folder / "dists" / codename / "InRelease"
        if not inrelease.exists():
            assert codename not in seen.dates, f"the {codename} suite went away"
            continue
        release = release_of(inrelease)
        for entry in release["SHA256"]:
            index = inrelease.parent / entry["name"]
            by_hash = index.parent / "by-hash/SHA256" / entry["sha256"]
            assert by_hash.exists() and sha256(by_hash) == entry["sha256"], f"{by_hash} is not what InRelease names"
            if settled:
                assert index.exists() and sha256(index) == entry["sha256"], f"{index} is not what InRelease names"
        for path, checksum in named_by(inrelease.parent, release).items():
            assert (folder / path).exists() and sha256(folder / path) == checksum, f"{path} is not what the index names"
            seen.view.add(path)
        seen.view |= {f"dists/{codename}/{os.path.dirname(e['name'])}/by-hash/SHA256/{e['sha256']}"
                      for e in release["SHA256"]}
        date = epoch(release["Date"])
        # Valid-Until counts from the Date the Pis see, by the days asked, whatever the clock of
        # the machine that published.
        interval = epoch(release["Valid-Until"]) - date if "Valid-Until" in release else 0
        assert not seen.valid_for or interval in {d * DAY for d in seen.valid_for}, \
            f"the {codename} suite is valid {interval} s after its Date, asked: {seen.valid_for} days"
        digest = sha256(inrelease)
        if codename in seen.dates:
            if digest != seen.inreleases[codename]:
                assert date > seen.dates[codename], f"the {codename} InRelease went back in time"
            else:
                assert date == seen.dates[codename]
        seen.dates[codename], seen.inreleases[codename] = date, digest
    # What a Pi or a proxy may have fetched: what the indexes name, and the first downloads (the
    # very files of the pool, under the same names).
    served = {path for codename in CODENAMES if (folder / "dists" / codename / "InRelease").exists()
              for path in named_by(folder / "dists" / codename, release_of(folder / "dists" / codename / "InRelease"))}
    served |= {f"{KEYRING_POOL}/{deb.name}" for deb in folder.glob("*.deb")}
    # The entry the keyring package gives a Pi: its release's suite, checked for its age when
    # the suites say how long they are valid.
    for number, deb in first_downloads(folder).items():
        entry = payload(deb, "./usr/share/glowdial-archive-keyring/glowdial.sources").decode()
        assert f"Suites: {RELEASES[int(number)]}\n" in entry, entry
        if settled and seen.valid_for and 0 not in seen.valid_for:
            assert "Check-Valid-Until: yes\n" in entry, f"{deb.name} does not check Valid-Until: {entry}"
        elif settled and seen.valid_for == {0}:
            assert "Check-Valid-Until" not in entry, f"{deb.name} checks a Valid-Until that is off: {entry}"
        seen.view |= {deb.name, deb.name.removesuffix("_all.deb") + ".cloud-config"}
    for name in served:
        found = folder / name if (folder / name).exists() else folder / os.path.basename(name)
        digest = sha256(found)
        assert seen.contents.setdefault(name, digest) == digest, f"{name} changed its bytes"


def publish(lab: Path, folder: Path, *args: str, home: str = "home", kill_at: int = 0,
            behind: int = 0, tree: str = "tree") -> subprocess.Popen[str]:
    env = {**os.environ, "GNUPGHOME": str(lab / "gnupg"), "HOME": str(lab / home),
           "XDG_STATE_HOME": str(lab / home / "state"), "XDG_CACHE_HOME": str(lab / home / "cache"),
           "PYTHONPATH": str(lab / tree / "publisher"),
           "KILL_AT": str(kill_at), "STEPS_FILE": str(lab / "steps"), "TMPDIR": str(lab / "tmp")}
    # (What a killed run leaves in the temporary folder lands in the lab's.)
    (lab / "tmp").mkdir(exist_ok=True)
    (lab / home).mkdir(exist_ok=True)
    command = [sys.executable, "-c", KILLED] if kill_at else [sys.executable, "-m", "glowrepo"]
    command += ["--key", "lab@glowdial.invalid", "--url", "http://127.0.0.1:9/lab", *args, str(folder)]
    if behind:
        command = ["faketime", "-f", f"{-behind:+d}s", *command]
    # (From the lab, so that the program and tree are the lab's, not those of the folder it starts in.)
    return subprocess.Popen(command, env=env, cwd=lab, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def newer(lab: Path, number: int) -> str:
    """A tree of the lab whose version is NUMBER releases later, with its packages: publishing it
    changes every index of both suites."""
    name = f"tree-{number}"
    tree = lab / name
    if not tree.exists():
        shutil.copytree(lab / "tree", tree, ignore=shutil.ignore_patterns("__pycache__", "packages"))
        version = f"99.{number}-1"
        changelog = tree / "debian/changelog"
        changelog.write_text(f"glowdial ({version}) unstable; urgency=medium\n\n  * Later.\n\n -- Glowdial maintainers"
                             " <maintainers@glowdial.invalid>  Mon, 01 Jan 2035 00:00:00 +0000\n\n"
                             + changelog.read_text())
        (tree / "build/packages").mkdir(parents=True)
        for release in RELEASES:
            for package in ("glowline", "glowdial"):
                fake_package(tree / "build/packages", package, f"{version}~deb{release}")
    return name


def only(lab: Path, release: int) -> str:
    """A tree of the lab with the packages of RELEASE alone: it publishes that suite, and signs
    the other one again as it is served."""
    name = f"tree-only-{release}"
    tree = lab / name
    if not tree.exists():
        shutil.copytree(lab / "tree", tree, ignore=shutil.ignore_patterns("__pycache__"))
        for deb in (tree / "build/packages").glob("*.deb"):
            if not deb.name.endswith(f"~deb{release}_amd64.deb"):
                deb.unlink()
    return name


def with_armhf(lab: Path) -> str:
    """A tree of the lab with armhf packages beside the amd64 ones."""
    name = "tree-armhf"
    tree = lab / name
    if not tree.exists():
        shutil.copytree(lab / "tree", tree, ignore=shutil.ignore_patterns("__pycache__"))
        for deb in list((tree / "build/packages").glob("*_amd64.deb")):
            package, version, _ = deb.name.split("_")
            fake_package(deb.parent, package, version, "armhf")
    return name


def finished(run: subprocess.Popen[str]) -> tuple[int, str]:
    out, _ = run.communicate(timeout=300)
    return run.returncode, out


def published(lab: Path, name: str, *args: str) -> tuple[Path, Seen]:
    """A folder lab/NAME/lab of its own, published once (with ARGS), and the Pis' view of it."""
    top = lab / name
    shutil.rmtree(top, ignore_errors=True)
    top.mkdir()
    folder = top / "lab"
    status, out = finished(publish(lab, folder, *args))
    assert status == 0, out
    seen = Seen()
    seen.asked(args)
    check(folder, seen)
    return folder, seen


def test_a_run_killed_at_any_step_of_a_switch_that_changes_every_index(lab: Path) -> None:
    """Every third step of a switch that brings a new version: the InRelease a Pi reads always
    names indexes that are there, with their hashes, and pool files that are there."""
    folder, seen = published(lab, "www-killed", "--valid-for", "3")
    # How many steps a switch to a new version has.
    status, out = finished(publish(lab, folder, "--valid-for", "4", kill_at=10**6, tree=newer(lab, 1)))
    assert status == 0, out
    seen.asked(["--valid-for", "4"])
    check(folder, seen)
    length = int((lab / "steps").read_text())
    assert length > 20, length
    for number, kill_at in enumerate(range(1, length + 1, 3), start=2):
        status, out = finished(publish(lab, folder, "--valid-for", str(3 + number % 2), kill_at=kill_at,
                                       tree=newer(lab, number)))
        assert status == -9, f"the run was not killed before step {kill_at} of {length}: {out}"
        seen.asked(["--valid-for", str(3 + number % 2)], finished=False)
        check(folder, seen, settled=False)
    status, out = finished(publish(lab, folder, tree=newer(lab, 1000)))
    assert status == 0, out
    check(folder, seen)


def test_a_pool_file_damaged_by_a_power_cut_is_put_back(lab: Path) -> None:
    folder, seen = published(lab, "www-damaged")
    [damaged] = folder.glob("pool/main/g/glowdial/glowline_*~deb12_amd64.deb")
    damaged.write_bytes(b"")
    status, out = finished(publish(lab, folder))
    assert status == 0 and f"Put back {damaged.relative_to(folder)}" in out, out
    seen.contents.clear()
    check(folder, seen)


def test_a_damaged_keyring_package_is_put_back_or_never_built_again(lab: Path) -> None:
    """The pool's keyring package damaged: put back from the first download beside the suites,
    which is the same file. Both gone: its number is not built again (with other bytes), the next
    one is."""
    folder, seen = published(lab, "www-keyring")
    name = "glowdial-archive-keyring_1~deb13_all.deb"
    pooled = folder / KEYRING_POOL / name
    pooled.write_bytes(pooled.read_bytes()[:100])
    status, out = finished(publish(lab, folder))
    assert status == 0 and f"Put back {KEYRING_POOL}/{name}" in out, out
    check(folder, seen)
    pooled.unlink()
    (folder / name).unlink()
    # Gone by hand, and its fragment with it.
    seen.view -= {f"{KEYRING_POOL}/{name}", name, name.replace("_all.deb", ".cloud-config")}
    status, out = finished(publish(lab, folder))
    assert status == 0 and "published as 2" in out, out
    check(folder, seen)
    assert (folder / "glowdial-archive-keyring_2~deb13_all.deb").exists()


def test_a_damaged_index_of_a_suite_signed_again_as_it_is(lab: Path) -> None:
    """From a checkout with Debian 13's packages alone, bookworm is signed again from its served
    indexes: from their copies by hash where a power cut emptied the files by name; where both are
    damaged the run stops, naming the file, rather than dropping what it named."""
    folder, seen = published(lab, "www-index")
    suite = folder / "dists/bookworm"
    served = named_by(suite, release_of(suite / "InRelease"))
    index = suite / "main/binary-amd64/Packages"
    index.write_bytes(b"")
    status, out = finished(publish(lab, folder, tree=only(lab, 13)))
    assert status == 0 and "Put back what was damaged" in out, out
    assert "dists/bookworm/main/binary-amd64/Packages" in out, out
    check(folder, seen)
    assert named_by(suite, release_of(suite / "InRelease")) == served
    [copy] = [index.parent / "by-hash/SHA256" / e["sha256"] for e in release_of(suite / "InRelease")["SHA256"]
              if e["name"] == "main/binary-amd64/Packages"]
    index.write_bytes(b"")
    copy.write_bytes(b"")
    before = snapshot(folder)
    status, out = finished(publish(lab, folder, tree=only(lab, 13)))
    assert status == 1 and f"{index} is damaged, and so is its copy by hash" in out, out
    assert "Nothing was changed" in out, out
    assert snapshot(folder) == before


STEPS = st.one_of(
    st.tuples(st.just("publish"), st.sampled_from(["", "0", "3"])),
    # Within a switch's length (36 to 52 steps), at any of its steps.
    st.tuples(st.just("killed"), st.integers(min_value=1, max_value=52)),
    st.tuples(st.just("at once"), st.just("")),
    st.tuples(st.just("restored"), st.just("")),
    st.tuples(st.just("behind"), st.integers(min_value=61, max_value=3600)),
)


@settings(max_examples=8, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(steps=st.lists(STEPS, min_size=2, max_size=4))
# Every kind of step at least once, whatever hypothesis draws.
@example(steps=[("killed", 7), ("behind", 600), ("at once", ""), ("restored", "")])
@example(steps=[("publish", "0"), ("killed", 25), ("restored", ""), ("behind", 120)])
def test_publishes(lab: Path, steps: list[tuple[str, object]]) -> None:
    www = lab / "www"
    shutil.rmtree(www, ignore_errors=True)
    www.mkdir()
    folder = www / "lab"
    status, out = finished(publish(lab, folder, "--valid-for", "3"))
    assert status == 0, out
    backup = lab / "backup"
    shutil.rmtree(backup, ignore_errors=True)
    shutil.copytree(folder, backup)
    seen = Seen(valid_for={3})
    check(folder, seen)
    kills = 0
    for step, value in steps:
        if step == "publish":
            args = ["--valid-for", str(value)] if value else []
            status, out = finished(publish(lab, folder, *args))
            assert status == 0, out
            seen.asked(args)
        elif step == "killed":
            # Another Valid-Until than the last killed run's, so that each killed switch changes the
            # Release files.
            kills += 1
            args = ["--valid-for", str(5 + kills % 2)]
            status, out = finished(publish(lab, folder, *args, kill_at=int(str(value))))
            assert status in (0, -9), out
            seen.asked(args, finished=status == 0)
            check(folder, seen, settled=status == 0)
            continue
        elif step == "at once":
            runs = [publish(lab, folder, "--valid-for", days, home=home) for days, home in (("4", "a"), ("0", "b"))]
            for run in runs:
                status, out = finished(run)
                assert status == 0, out
            # Whichever ended last; the first one's view is one publish old.
            seen.valid_for = {4, 0}
            seen.view.clear()
        elif step == "restored":
            shutil.rmtree(folder)
            shutil.copytree(backup, folder)
            # The Pis hold later files than the restored ones: those are no view of theirs.
            status, out = finished(publish(lab, folder))
            if status != 0:
                assert "is older than what this machine published there" in out and "--from-backup" in out, out
                status, out = finished(publish(lab, folder, "--from-backup"))
            assert status == 0, out
            seen.forget()
        elif step == "behind":
            before = {c: epoch(release_of(folder / "dists" / c / "InRelease")["Date"]) for c in CODENAMES}
            status, out = finished(publish(lab, folder, "--valid-for", "6", behind=int(str(value))))
            assert status == 0, out
            seen.asked(["--valid-for", "6"])
            for codename in CODENAMES:
                assert epoch(release_of(folder / "dists" / codename / "InRelease")["Date"]) > before[codename]
        check(folder, seen)
    # Whatever happened, a plain run finishes the job and the next brings nothing new.
    status, out = finished(publish(lab, folder))
    assert status == 0, out
    check(folder, seen)
    assert not list(folder.rglob(".glowdial-new.*"))
    assert "nothing new" in finished(publish(lab, folder))[1]
    # The lock and record beside the folder, none of it in what is served.
    assert {p.name for p in (www / ".lab.publishing").iterdir()} == {"lock", "record.json"}


CLOCKS = [
    # (what the run is, its clock's offset in seconds, --valid-for or None)
    ("three days ahead", 3 * DAY, None),
    ("right, and so three days behind the Date served", 0, "2"),
    ("13 hours ahead of that Date", 3 * DAY + 13 * 3600, None),
    *[(f"right again, run {n}", 0, None) for n in range(1, 5)],
    ("ten days ahead", 10 * DAY, None),
    ("right again after it", 0, None),
    ("right again, asked for a day", 0, "1"),
]


def test_valid_until_counts_from_the_date_whatever_the_clock(lab: Path) -> None:
    """Every Valid-Until is the days asked after the Date the Pis see, on every run: a clock
    behind or ahead never leaves a Valid-Until that refuses a Pi whose clock is right, and the
    interval never shrinks on the runs after one whose clock was ahead."""
    folder, seen = published(lab, "www-clocks", "--valid-for", "2")
    for what, offset, asked in CLOCKS:
        args = ["--valid-for", asked] if asked else []
        status, out = finished(publish(lab, folder, *args, behind=-offset))
        assert status == 0, f"{what}: {out}"
        seen.asked(args)
        check(folder, seen)
        if not asked:
            assert f"Valid-Until stays on, {min(seen.valid_for)} days" in out, f"{what}: {out}"


def test_keyring_package_10_is_later_than_9(tmp_path: Path) -> None:
    for number in (9, 10, 2):
        fake_package(tmp_path, KEYRING, f"{number}~deb12", "all")
    assert [str(v) for v, _ in keyring_packages(tmp_path, 12)] == ["2~deb12", "9~deb12", "10~deb12"]
    assert published_keyring(tmp_path, 12) == tmp_path / keyring_name(10, 12)


@pytest.mark.parametrize("damage, cut, version, readme", [
    ("none", 0, "3~deb12", b"glowdial-archive-keyring 3~deb12\n"),
    # Its control readable, its files not: none of them, rather than what came before the cut.
    ("its end cut off", 20, "3~deb12", b""),
    ("emptied by a power cut", None, None, b""),
])
def test_a_damaged_package_gives_nothing_of_what_it_cannot_read(
        tmp_path: Path, damage: str, cut: int | None, version: str | None, readme: bytes) -> None:
    fake_package(tmp_path, KEYRING, "3~deb12", "all")
    deb = tmp_path / keyring_name(3, 12)
    data = deb.read_bytes()
    deb.write_bytes(b"" if cut is None else data[:len(data) - cut])
    readme_file = f"./usr/share/doc/{KEYRING}/README"
    assert [str(v) for v, _ in keyring_packages(tmp_path, 12)] == ([version] if version else []), damage
    assert payload(deb, readme_file) == readme, damage
    # Put back as a run puts a package back, a new file in its place: read anew, not as it was.
    (tmp_path / "put-back").write_bytes(data)
    os.replace(tmp_path / "put-back", deb)
    assert payload(deb, readme_file) == b"glowdial-archive-keyring 3~deb12\n", damage


def test_an_architecture_left_out_is_said(lab: Path) -> None:
    folder, seen = published(lab, "www-armhf")
    status, out = finished(publish(lab, folder, tree=with_armhf(lab)))
    assert status == 0 and "warning" not in out, out
    status, out = finished(publish(lab, folder))
    assert status == 0, out
    for release in RELEASES:
        assert f"no armhf packages of this version for Debian {release}" in out, out
        assert f"scripts/packages --release {release} armhf" in out, out
    check(folder, seen)


def edited_keyring(lab: Path) -> str:
    """A tree of the lab whose keyring source package has one file it installs edited."""
    name = "tree-keyring"
    tree = lab / name
    if not tree.exists():
        shutil.copytree(lab / "tree", tree, ignore=shutil.ignore_patterns("__pycache__"))
        with open(tree / "keyring/unattended-upgrades", "a", encoding="utf-8") as edited:
            edited.write("// edited\n")
    return name


def keyring_numbers(folder: Path) -> dict[str, int]:
    return {release: int(deb.name.split("_")[1].split("~")[0]) for release, deb in first_downloads(folder).items()}


# dh that counts the builds it runs, and a dpkg-query that says another debhelper is installed.
COUNTING_DH = '#!/bin/sh\necho "$*" >>"${0%/*}/builds"\nexec /usr/bin/dh "$@"\n'
OTHER_DEBHELPER = '#!/bin/sh\n/usr/bin/dpkg-query "$@" | sed "s/^debhelper /debhelper 99:/"\n'
SOURCES = "./usr/share/glowdial-archive-keyring/glowdial.sources"


@pytest.mark.parametrize("case, args, tree, tools, built, renumbered, holds", [
    ("nothing new", (), "tree", False, 0, False, None),
    ("days of Valid-Until", ("--valid-for", "5"), "tree", False, 3, True, (SOURCES, "Check-Valid-Until: yes")),
    ("another URL", ("--url", "http://127.0.0.1:9/moved"), "tree", False, 3, True,
     (SOURCES, "URIs: http://127.0.0.1:9/moved\n")),
    ("its source edited", (), "keyring", False, 3, True,
     ("./usr/share/glowdial-archive-keyring/unattended-upgrades", "// edited\n")),
    ("another debhelper", (), "tree", True, 3, False, None),
])
def test_a_keyring_package_is_built_again_only_when_what_it_is_made_from_changed(
        lab: Path, monkeypatch: pytest.MonkeyPatch, case: str, args: tuple[str, ...], tree: str, tools: bool,
        built: int, renumbered: bool, holds: tuple[str, str] | None) -> None:
    """Each run builds every release's keyring package to see whether what it holds changed, but
    where this machine built the one published from the very same keys, entry, source and tools:
    a change in any of them builds it again, and a new version where what it holds changed."""
    slug = case.replace(" ", "-")
    shims = lab / f"shims-{slug}"
    shims.mkdir()
    (shims / "dh").write_text(COUNTING_DH)
    (shims / "dh").chmod(0o755)
    monkeypatch.setenv("PATH", f"{shims}:{os.environ['PATH']}")
    folder = lab / f"www-builds-{slug}" / "lab"
    status, out = finished(publish(lab, folder, home=f"home-builds-{slug}"))
    assert status == 0, out
    assert len((shims / "builds").read_text().splitlines()) == len(RELEASES)
    before = keyring_numbers(folder)
    (shims / "builds").unlink()
    if tools:
        (shims / "dpkg-query").write_text(OTHER_DEBHELPER)
        (shims / "dpkg-query").chmod(0o755)
    named = {"tree": "tree", "keyring": edited_keyring(lab)}[tree]
    status, out = finished(publish(lab, folder, *args, home=f"home-builds-{slug}", tree=named))
    assert status == 0, out
    builds = (shims / "builds").read_text().splitlines() if (shims / "builds").exists() else []
    assert len(builds) == built, f"{case}: {len(builds)} keyring packages built, not {built}"
    after = keyring_numbers(folder)
    assert after == ({r: n + 1 for r, n in before.items()} if renumbered else before), (before, after)
    if holds is not None:
        for deb in first_downloads(folder).values():
            assert holds[1] in payload(deb, holds[0]).decode(), f"{deb.name} lacks {holds[1]!r}"


GROUP, MEMBERS = 64100, (64101, 64102)


def test_what_a_group_members_killed_run_left_the_other_removes(lab: Path) -> None:
    """Two users of one group publish into a folder the group shares. The first one's run is
    killed midway, and a file it was writing is left, its own and not writable by the group:
    the second one's next run publishes, and leaves nothing of the first's beside the folder."""
    if os.geteuid() != 0:
        if os.environ.get("CI"):
            pytest.fail("two users' runs need root to start them: the case cannot run")
        pytest.skip("two users' runs need root to start them")
    # In /tmp, which every user may enter, whatever folder TMPDIR names.
    shared = Path(tempfile.mkdtemp(prefix="glowdial-group.", dir="/tmp"))
    try:
        os.chmod(shared, 0o755)
        shutil.copytree(lab / "tree", shared / "tree", ignore=shutil.ignore_patterns("__pycache__"))
        for uid in MEMBERS:
            shutil.copytree(lab / "gnupg", shared / f"gnupg-{uid}", ignore=shutil.ignore_patterns("S.*"))
            (shared / f"home-{uid}").mkdir()
            for path in [shared / f"gnupg-{uid}", shared / f"home-{uid}", *(shared / f"gnupg-{uid}").rglob("*")]:
                os.chown(path, uid, GROUP)
        www = shared / "www"
        www.mkdir()
        os.chown(www, 0, GROUP)
        os.chmod(www, 0o2775)
        folder = www / "lab"

        def member(uid: int, *command: str, kill_at: int = 0) -> subprocess.CompletedProcess[str]:
            # (Its temporary folder its home, so that the killed run's leftovers go with the test.)
            home = str(shared / f"home-{uid}")
            env = {"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": home,
                   "GNUPGHOME": str(shared / f"gnupg-{uid}"), "PYTHONPATH": str(shared / "tree/publisher"),
                   "KILL_AT": str(kill_at), "STEPS_FILE": str(shared / f"home-{uid}/steps")}
            return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={GROUP}", "--clear-groups", *command],
                                  env=env, cwd=shared, capture_output=True, text=True, stdin=subprocess.DEVNULL)

        publishing = [sys.executable, "-c", KILLED, "--key", "lab@glowdial.invalid", "--url", "http://127.0.0.1:9/lab",
                      str(folder)]
        first, second = MEMBERS
        done = member(first, *publishing, kill_at=10**6)
        assert done.returncode == 0, done.stdout + done.stderr
        seen = Seen()
        check(folder, seen)
        done = member(first, *publishing[:-1], "--url", "http://127.0.0.1:9/again", str(folder), kill_at=3)
        assert done.returncode == -9, done.stdout + done.stderr
        state = www / ".lab.publishing"
        member(first, "sh", "-c", f"umask 022 && : >{state}/.glowdial-new.record.json")
        assert [p.name for p in state.glob("stage.*")] and (state / ".glowdial-new.record.json").exists()
        done = member(second, *publishing, kill_at=10**6)
        assert done.returncode == 0, done.stdout + done.stderr
        check(folder, seen)
        assert {p.name for p in state.iterdir()} == {"lock", "record.json"}, sorted(p.name for p in state.rglob("*"))
    finally:
        for uid in MEMBERS:
            member_home = str(shared / f"gnupg-{uid}")
            subprocess.run(["gpgconf", "--kill", "gpg-agent"], env={**os.environ, "GNUPGHOME": member_home})
        shutil.rmtree(shared)


def unshared(script: str, env: dict[str, str], cwd: Path) -> subprocess.CompletedProcess[str]:
    """SCRIPT in user and mount namespaces of its own."""
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        # A machine that cannot run it passes no check: where CI runs, that is a failure.
        if os.environ.get("CI"):
            pytest.fail("this machine gives no user and mount namespaces: the case cannot run")
        pytest.skip("this machine gives no user and mount namespaces")
    return subprocess.run(["unshare", "-rm", "sh", "-c", script], env=env, cwd=cwd, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


def test_a_valid_until_that_does_not_read_is_written_anew(lab: Path) -> None:
    """Edited by hand in both suites: signed again, with the days last asked for."""
    folder, seen = published(lab, "www-hand", "--valid-for", "3")
    for codename in CODENAMES:
        inrelease = folder / "dists" / codename / "InRelease"
        text = inrelease.read_text()
        inrelease.write_text("\n".join("Valid-Until: next week" if line.startswith("Valid-Until: ") else line
                                       for line in text.split("\n")))
    status, out = finished(publish(lab, folder))
    assert status == 0 and "('Valid-Until: next week')" in out and "Traceback" not in out, out
    check(folder, seen)


def test_a_read_only_folder_is_refused_in_words(lab: Path) -> None:
    folder, _ = published(lab, "www-read-only")
    before = snapshot(folder)
    env = {**os.environ, "GNUPGHOME": str(lab / "gnupg"), "PYTHONPATH": str(lab / "tree/publisher"),
           "XDG_STATE_HOME": str(lab / "home/state"), "TOP": str(folder.parent), "PYTHON": sys.executable}
    done = unshared('mount --bind "$TOP" "$TOP" && mount -o remount,bind,ro "$TOP" && exec "$PYTHON" -m glowrepo'
                    ' --key lab@glowdial.invalid --url http://127.0.0.1:9/lab "$TOP/lab"', env, lab)
    said = done.stdout + done.stderr
    assert done.returncode == 1, said
    assert "Read-only file system" in said and "Nothing was changed" in said and "Traceback" not in said, said
    assert snapshot(folder) == before


# In a mount namespace of its own, a small tmpfs holds the folder (and the stage beside it): a
# publish, the disk filled, a publish that must stop, the disk emptied, a publish that must
# finish; the folder is copied out after each for the checks.
FULL_DISK = """
set -e
mount -t tmpfs -o size=4m glowdial-full "$DISK"
publish() { "$@" --key lab@glowdial.invalid --url http://127.0.0.1:9/lab "$DISK/lab"; }
publish "$PYTHON" -m glowrepo --valid-for 3 >"$OUT/1.log" 2>&1
cp -a "$DISK/lab" "$OUT/1"
dd if=/dev/zero of="$DISK/filler" bs=64k 2>/dev/null || true
status=0
publish "$PYTHON" -m glowrepo --valid-for 0 >"$OUT/2.log" 2>&1 || status=$?
echo "$status" >"$OUT/2.status"
cp -a "$DISK/lab" "$OUT/2"
rm "$DISK/filler"
publish "$PYTHON" -m glowrepo --valid-for 0 >"$OUT/3.log" 2>&1
cp -a "$DISK/lab" "$OUT/3"
"""


def test_a_full_disk_stops_the_run_and_changes_nothing(lab: Path) -> None:
    out = lab / "full"
    shutil.rmtree(out, ignore_errors=True)
    (out / "disk").mkdir(parents=True)
    env = {**os.environ, "GNUPGHOME": str(lab / "gnupg"), "PYTHONPATH": str(lab / "tree/publisher"),
           "DISK": str(out / "disk"), "OUT": str(out), "PYTHON": sys.executable}
    done = unshared(FULL_DISK, env, lab)
    logs = "\n".join(p.read_text() for p in sorted(out.glob("*.log")))
    assert done.returncode == 0, done.stderr + logs
    said = (out / "2.log").read_text()
    assert (out / "2.status").read_text().strip() == "1", said
    assert "No space left on device" in said and "Nothing was changed" in said and "run this again" in said, said
    # The file named is one it could not write, on the full disk, not the one it copied from.
    assert f"could not write {out / 'disk'}/" in said, said
    assert "Traceback" not in said
    seen = Seen()
    check(out / "1", seen)
    assert snapshot(out / "2") == snapshot(out / "1"), "a run on a full disk changed the folder"
    check(out / "3", seen)
    assert "Valid-Until" not in (out / "3/dists/bookworm/InRelease").read_text()


def test_a_folder_a_group_shares_stays_writable_by_the_group(lab: Path) -> None:
    """What one member of the group makes in a group-writable folder, the others can replace and
    remove; in a folder of one user's, nobody else can."""
    for name, mode, shared in (("shared", 0o2775, True), ("own", 0o755, False)):
        top = lab / f"www-{name}"
        shutil.rmtree(top, ignore_errors=True)
        top.mkdir()
        folder = top / "lab"
        folder.mkdir()
        os.chmod(folder, mode)
        assert finished(publish(lab, folder))[0] == 0
        folders = [p for p in [*folder.rglob("*"), *(top / ".lab.publishing").rglob("*")] if p.is_dir()]
        assert folders and all(bool(p.stat().st_mode & 0o020) == shared for p in folders), \
            [(str(p), oct(p.stat().st_mode)) for p in folders]
        assert all(p.stat().st_mode & 0o777 == 0o644 for p in folder.rglob("*") if p.is_file())


@pytest.mark.parametrize("mode, shared", [(0o2775, True), (0o775, True), (0o755, False), (0o1777, False),
                                          (0o3775, False)], ids=["setgid", "group-writable", "one user's",
                                                                 "sticky, as /tmp", "sticky and setgid"])
def test_a_new_folder_is_the_groups_where_its_parent_is(mode: int, shared: bool, tmp_path: Path) -> None:
    """A folder made under a parent that a group shares is the group's too; one made under a
    sticky parent, where no user may remove another's files, is its maker's alone."""
    parent = tmp_path / "parent"
    parent.mkdir()
    os.chmod(parent, mode)
    assert group_shared(parent / "new" / "lab") == shared


def test_a_backup_of_the_folders_parent_put_back(lab: Path) -> None:
    """The folder and its record come back together, from before two keyring packages: the
    numbers this machine keeps tell it, and no number comes back with other bytes."""
    folder, seen = published(lab, "www-parent")
    top = folder.parent
    backup = lab / "backup-parent"
    shutil.rmtree(backup, ignore_errors=True)
    shutil.copytree(top, backup)
    for url in ("http://127.0.0.1:9/second", "http://127.0.0.1:9/third"):
        assert finished(publish(lab, folder, "--url", url))[0] == 0
        check(folder, seen)
    shutil.rmtree(top)
    shutil.copytree(backup, top)
    before = snapshot(folder)
    status, out = finished(publish(lab, folder, "--url", "http://127.0.0.1:9/fourth"))
    assert status == 1 and "is older than what this machine published there" in out and "--from-backup" in out, out
    assert snapshot(folder) == before
    status, out = finished(publish(lab, folder, "--url", "http://127.0.0.1:9/fourth", "--from-backup"))
    assert status == 0, out
    seen.forget()
    check(folder, seen)
    assert list(folder.glob("glowdial-archive-keyring_4~deb12_all.deb")), sorted(p.name for p in folder.iterdir())
    # A folder made anew at that path, by another machine, is no restored one for this one.
    shutil.rmtree(top)
    top.mkdir()
    assert finished(publish(lab, folder, home="another"))[0] == 0
    status, out = finished(publish(lab, folder))
    assert status == 0 and "older" not in out, out


def test_a_refused_run_leaves_nothing(lab: Path) -> None:
    """A run refused (here an expired key) takes away the folder it made, with the folder it made it
    in and the state beside it; in a folder that was there, it leaves what was there, and no stage."""
    env = {**os.environ, "GNUPGHOME": str(lab / "gnupg")}
    listed = subprocess.run(["gpg", "--list-secret-keys", "expired@glowdial.invalid"], env=env, capture_output=True)
    if listed.returncode != 0:
        subprocess.run(["gpg", "--batch", "--quiet", "--faked-system-time", "20240101T000000", "--pinentry-mode",
                        "loopback", "--passphrase", "", "--quick-gen-key", "expired <expired@glowdial.invalid>",
                        "ed25519", "sign", "1d"], env=env, check=True, capture_output=True)
    top = lab / "www-refused"
    shutil.rmtree(top, ignore_errors=True)
    top.mkdir()
    folder = top / "new" / "lab"
    status, out = finished(publish(lab, folder, "--key", "expired@glowdial.invalid"))
    assert status == 1 and "expired on" in out, out
    assert not list(top.iterdir()), list(top.rglob("*"))
    assert finished(publish(lab, folder))[0] == 0
    before = snapshot(folder)
    status, out = finished(publish(lab, folder, "--key", "expired@glowdial.invalid"))
    assert status == 1 and "expired on" in out, out
    assert snapshot(folder) == before
    assert {p.name for p in (folder.parent / ".lab.publishing").iterdir()} == {"lock", "record.json"}


@pytest.mark.parametrize("anew", [False, True], ids=["taken away", "made anew by another run"])
def test_a_lock_whose_file_was_taken_away_is_taken_again(anew: bool, tmp_path: Path) -> None:
    """A run waits on the lock of a folder that a refused run made, then took away with its lock
    file: the waiting run holds the lock file that is there, which the next run waits on. Where
    another run made the lock file anew meanwhile and holds it, the old file's lock is no lock:
    the waiting run waits for that one."""
    folder = tmp_path / "lab"
    folder.mkdir()
    first = lock(folder)
    waiting: list[int] = []
    thread = threading.Thread(target=lambda: waiting.append(lock(folder)))
    thread.start()
    time.sleep(0.5)
    shutil.rmtree(state_of(folder))
    if anew:
        third = lock(folder)
    else:
        folder.rmdir()
    os.close(first)
    if anew:
        time.sleep(1)
        assert not waiting, "a run took the lock of a file no longer there, beside the run holding the new one"
        os.close(third)
    thread.join(timeout=10)
    [second] = waiting
    held, named = os.fstat(second), os.stat(state_of(folder) / "lock")
    assert (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino)
    os.close(second)


def test_a_record_that_does_not_read_stops_the_run(lab: Path) -> None:
    folder, _ = published(lab, "www-record")
    before = snapshot(folder)
    (folder.parent / ".lab.publishing" / "record.json").write_text("")
    status, out = finished(publish(lab, folder, "--valid-for", "7"))
    assert status == 1 and "record.json, does not read" in out and "Nothing was changed" in out, out
    assert snapshot(folder) == before


def snapshot(folder: Path) -> dict[str, str]:
    return {str(p.relative_to(folder)): sha256(p) for p in folder.rglob("*") if p.is_file()}
