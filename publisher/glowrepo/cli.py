# SPDX-License-Identifier: MIT
"""scripts/repository: read what the folder publishes and what this machine holds, plan, stage
and check aside, switch, prune."""

from __future__ import annotations

import argparse
import os
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import replace
from pathlib import Path
from typing import Optional, TextIO

from debian import changelog as debian_changelog

from . import folder as F
from . import cloudinit, gpg, planner, stage, switch
from .model import Machine, Options, Plan, Record, Refusal
from .releases import RELEASES

USAGE = ("scripts/repository --key KEY [--new-rotation] [--from-backup] [--finish-rotation] [--rotate-after DAYS]"
         " [--url URL] [--valid-for DAYS] [FOLDER]")
# How many InReleases of each suite the record remembers, to know a folder put back to one.
REMEMBERED = 50


def days(text: str) -> int:
    if not text.isdigit() or (len(text) > 1 and text[0] == "0"):
        raise argparse.ArgumentTypeError(f"takes a whole number of days, not '{text}'")
    return int(text)


def options(argv: list[str]) -> tuple[Options, Path]:
    parser = argparse.ArgumentParser(prog="scripts/repository", usage=USAGE, allow_abbrev=False)
    parser.add_argument("--key", required=True)
    parser.add_argument("--url")
    parser.add_argument("--valid-for", type=days)
    parser.add_argument("--new-rotation", action="store_true")
    parser.add_argument("--from-backup", action="store_true")
    parser.add_argument("--finish-rotation", action="store_true")
    parser.add_argument("--rotate-after", type=days, default=Options.rotate_after)
    parser.add_argument("folder", nargs="?", default="build/repository")
    args = parser.parse_args(argv)
    return Options(args.key, args.url, args.valid_for, args.new_rotation, args.from_backup, args.finish_rotation,
                   args.rotate_after), Path(args.folder)


def say(lines: tuple[str, ...], stream: TextIO = sys.stdout) -> None:
    for line in lines:
        print(line, file=stream)


def closed_to_apt(folder: Path) -> Optional[Path]:
    """A folder on the way to FOLDER that apt's download user (_apt) cannot enter."""
    for path in [folder, *folder.parents]:
        if not path.stat().st_mode & stat.S_IXOTH:
            return path
    return None


def later(was: str, now: str) -> bool:
    """Whether the expiry NOW is later than WAS (gpg's seconds, "" for never)."""
    return was != now and (now == "" or (was != "" and int(now) > int(was)))


def take_renewals(folder: Path, keys: tuple[str, ...]) -> None:
    """Another machine that publishes here may have renewed a key since this keyring last saw it:
    the published copies' later self-signatures come in first (merge-only adds no key), so that
    no run signs with, or ships, an earlier expiry than the Pis have."""
    before = gpg.expiries(keys)
    for release in RELEASES:
        deb = F.published_keyring(folder, release)
        if deb is not None:
            gpg.merge(F.payload(deb, F.KEYRING_FILE))
    after = gpg.expiries(keys)
    if any(later(was, now) for (_, was), (_, now) in zip(before, after)):
        print(f"Took into your keyring the published copy of {' '.join(keys)}, renewed elsewhere since.")


def served(folder: Path, codenames: list[str]) -> str:
    return "".join(f"{c}: {' '.join(sorted(F.versions_in(folder / 'dists' / c)))}\n" for c in codenames)


def packages_of(tree: Path, version: str, release: int) -> list[Path]:
    """This tree's packages of RELEASE, with their build records and the source package."""
    packages = tree / "build/packages"
    files = sorted([*packages.glob(f"*_{version}~deb{release}_*.deb"),
                    *packages.glob(f"*_{version}~deb{release}_*.buildinfo")])
    dsc = packages / f"glowdial_{version}~deb{release}.dsc"
    if dsc.exists():
        files += [dsc, packages / f"glowdial_{version}~deb{release}.debian.tar.xz",
                  packages / f"glowdial_{version.rsplit('-', 1)[0]}.orig.tar.gz"]
    return files


def served_files(folder: Path, release: int) -> list[Path]:
    """What a suite serves, but its keyring package, which is this run's."""
    codename = RELEASES[release]
    dists = folder / "dists" / codename
    files = []
    for path in F.files_in(dists, strict=True):
        if f"/{F.KEYRING}_" in path:
            continue
        if not (folder / path).exists():
            raise Refusal(f"the {codename} suite names {path}, which its pool lacks: build this version\n"
                          f"(scripts/packages --release {release} ...) to publish the suite anew.")
        files.append(folder / path)
    for version in [v.split("=", 1)[1] for v in F.versions_in(dists) if v.startswith("glowdial=")][:1]:
        files += sorted(folder.glob(f"pool/main/g/glowdial/glowdial_{version}_*.buildinfo"))
    return files


def warn_dropped(dists: Path, release: int, built: list[str]) -> None:
    """Says so where this tree's packages leave out an architecture that the suite serves."""
    try:
        served = F.release_of(dists / "InRelease").get("Architectures", "").split()
    except (OSError, ValueError, UnicodeDecodeError):
        return
    for arch in (a for a in served if a not in built):
        print(f"warning: build/packages holds no {arch} packages of this version for Debian {release}: the"
              f" {dists.name} suite no longer serves {arch}, and its Pis find neither program (apt: \"Unable to"
              f" locate package\").\nBuild them (scripts/packages --release {release} {arch}) and run this again.",
              file=sys.stderr)


class Run:
    """One publish of FOLDER from TREE, under the folder's lock."""

    def __init__(self, tree: Path, opts: Options, folder: Path) -> None:
        self.tree, self.opts = tree, opts
        log = debian_changelog.Changelog((tree / "debian/changelog").read_text(), max_blocks=1)
        self.version, self.maintainer = str(log.version), str(log.author)
        folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder.resolve()
        self.state = F.state_of(self.folder)
        self.work = self.builds = self.state / "stage"
        self.drawn = secrets.token_hex(8)
        # The keyring packages this run builds, the digests of what each release's is made from,
        # and what this machine's earlier builds were made from.
        self.building: list[tuple[Path, int]] = []
        self.inputs: dict[int, str] = {}
        self.made_from: dict[str, str] = {}

    def clear(self) -> None:
        """What a run killed left: its stage, and files of its own name in the folder. This run's
        stage is a folder of its own, which a killed run's children, still writing into theirs,
        never touch."""
        for leftover in self.state.glob("stage*"):
            shutil.rmtree(leftover, ignore_errors=True)
        self.work = Path(tempfile.mkdtemp(prefix="stage.", dir=self.state))
        # As the umask has it, so that where a group shares the folder, any of them removes what
        # a run of another's left when it was killed.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(self.work, 0o777 & ~mask)
        # A killed run's files half written, which may be another user's: opened to be written
        # again, they would refuse this one.
        for leftover in [*self.folder.rglob(switch.TEMPORARY + "*"), *self.state.glob(switch.TEMPORARY + "*")]:
            leftover.unlink()
        # The keyring packages build on this machine's own disk, whatever the folder is on (a FAT
        # stick runs no script and keeps no modes), in a folder of this user's.
        self.builds = Path(tempfile.mkdtemp(prefix="glowdial-keyring."))
        # reprepro's database, which earlier versions kept there, is no longer read.
        for database in ("conf", "db"):
            shutil.rmtree(self.folder / database, ignore_errors=True)
        for entry in self.folder.glob("glowdial-*.sources"):
            entry.unlink()

    def decide(self, asked: str) -> None:
        self.published = F.published(self.folder)
        self.record = F.read_record(self.folder)
        self.now = int(time.time())
        packages = self.tree / "build/packages"
        built = frozenset(r for r in RELEASES if any(packages.glob(f"*_{self.version}~deb{r}_*.deb")))
        wanted = {*self.published.keys, *(self.record.keys if self.record else ()), asked}
        keys = {k: gpg.key(k, self.now) for k in wanted}
        numbered = self.numbered()
        self.plan = planner.plan(self.published, self.record, Machine(self.now, self.version, built, keys, numbered),
                                 self.opts, asked, str(self.folder))
        self.url = planner.entry_url(self.opts.url, str(self.folder))
        say(self.plan.notes)
        say(self.plan.warnings, sys.stderr)
        take_renewals(self.folder, self.plan.keys)
        # The key may have changed with the renewals: check it again.
        keys[self.plan.signer] = gpg.key(self.plan.signer, self.now)
        planner.check_signer(self.plan.signer, Machine(self.now, self.version, built, keys))

    def numbered(self) -> int:
        """The highest keyring number this machine put into the folder, 0 where it keeps none."""
        self.numbered_at: Optional[Path] = F.numbered_path(self.folder)
        try:
            self.numbered_at.parent.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            print(f"warning: cannot keep this machine's keyring numbers in {self.numbered_at.parent}"
                  f" ({error.strerror}): a backup of {self.folder.parent} put back is told only by the folder.",
                  file=sys.stderr)
            self.numbered_at = None
            return 0
        return F.read_numbered(self.numbered_at, self.record.generation if self.record else "")

    def check_signing(self) -> None:
        """A run from cron or a timer cannot answer a passphrase prompt: it must be able to sign
        before it changes anything, or the suites would stay unsigned until someone looks."""
        self.signer = [*gpg.sign_command(), "--local-user", self.plan.signer]
        test = subprocess.run([*self.signer, "--clearsign"], input="glowdial", capture_output=True, text=True)
        if test.returncode != 0:
            lines = [line for line in test.stderr.splitlines() if line][:3]
            raise Refusal(f"cannot sign with {self.plan.signer} here, so nothing is published:\n" + "\n".join(lines)
                          + "\nA run without a terminal needs a key without passphrase, or a gpg-agent that holds"
                          ' the passphrase\n(see "Publishing unattended" in docs/fleet.md).')
        if self.opts.url is None:
            closed = closed_to_apt(self.folder)
            if closed is not None:
                print(f"warning: apt's download user (_apt) cannot enter {closed}: apt on this machine reads the"
                      " repository as root instead, with a notice each time; a folder others can enter avoids it.",
                      file=sys.stderr)
        stage.check_entry(self.work, self.url, self.plan.valid_for)

    def keyrings(self) -> None:
        """A new version of the keyring package only when what it holds changes: the one
        published stays as it is, and a new one is numbered above every version published."""
        self.keyring = gpg.export(self.plan.keys)
        if len(gpg.fingerprints(self.keyring)) != len(self.plan.keys):
            raise Refusal(f"your keyring lacks the public key of one of {' '.join(self.plan.keys)}, which the Pis"
                          " must keep trusting")
        following = self.plan.keyring + 1
        self.inputs = {r: stage.keyring_inputs(self.tree, r, self.url, self.plan.valid_for, self.keyring)
                       for r in RELEASES}
        self.made_from = F.read_builds(F.builds_path())
        published = {r: F.published_keyring(self.folder, r) for r in RELEASES}
        # What this machine built from the very same sources holds what a build would hold now.
        known = {r for r, deb in published.items()
                 if deb is not None and self.made_from.get(F.sha256(deb)) == self.inputs[r]}
        building = [r for r in RELEASES if r not in known]
        built = dict(zip(building, stage.build_keyrings([self.start_keyring(r, following) for r in building])))
        changed = False
        for release, deb in published.items():
            if deb is None:
                continue
            same = release in known or stage.holds(deb, self.builds) == stage.holds(built[release], self.builds)
            if same:
                self.made_from[F.sha256(deb)] = self.inputs[release]
            if not same or F.retired_in(deb) != set(self.plan.retired):
                changed = True
        self.number = planner.keyring_number(self.plan, changed)
        lost = [r for r in RELEASES if self.keyring_named(r) is not None and self.keyring_copy(r) is None]
        if lost:
            name = F.keyring_name(self.number, lost[0])
            following = self.reserved() + 1
            print(f"{name} is damaged or gone, and no copy in the folder has the bytes its indexes name: the"
                  f" keyring package is\npublished as {following}, as a version once published never changes"
                  " its bytes.")
            self.number = following

    def keyring_named(self, release: int) -> Optional[str]:
        """The SHA-256 that RELEASE's suite names for the keyring package of this run's number."""
        path = f"{F.KEYRING_POOL}/{F.keyring_name(self.number, release)}"
        dists = self.folder / "dists" / RELEASES[release]
        return F.files_in(dists).get(path) if dists.exists() else None

    def keyring_copy(self, release: int) -> Optional[Path]:
        """The keyring package of this run's number in the folder, with the bytes its suite names:
        the pool's, or the first download's beside the suites where the pool's is damaged."""
        name = F.keyring_name(self.number, release)
        want = self.keyring_named(release)
        for copy in (self.folder / F.KEYRING_POOL / name, self.folder / name):
            if copy.exists() and (want is None or F.sha256(copy) == want):
                return copy
        return None

    def start_keyring(self, release: int, number: int) -> tuple[Path, Optional[subprocess.Popen[bytes]]]:
        deb, build = stage.start_keyring(self.tree, self.builds, self.plan, release, number, self.url, self.keyring,
                                         self.maintainer)
        self.building.append((deb, release))
        return deb, build

    def remember_builds(self) -> None:
        """Notes what each keyring package built here was made from, for the next runs."""
        for deb, release in self.building:
            if deb.exists():
                self.made_from[F.sha256(deb)] = self.inputs[release]
        F.write_builds(F.builds_path(), self.made_from)

    def keyring_deb(self, release: int) -> Path:
        """The suites' keyring package: the very file published for its version, or this run's."""
        copy = self.keyring_copy(release)
        return copy if copy is not None else stage.build_keyrings([self.start_keyring(release, self.number)])[0]

    def suites(self) -> None:
        self.staged: list[tuple[str, Path]] = []
        self.named: dict[str, str] = {}
        # Indexes by name that a power cut (or a run killed midway) left with other bytes than the
        # InRelease names: the switch writes them whole again.
        self.repaired: list[str] = []
        for release in (*self.plan.new_suites, *self.plan.kept_suites):
            codename = RELEASES[release]
            dists = self.folder / "dists" / codename
            self.named.update(F.files_in(dists) if dists.exists() else {})
            self.repaired += F.damaged_indexes(dists)
            if release in self.plan.new_suites:
                files = packages_of(self.tree, self.version, release)
                warn_dropped(dists, release, stage.served_architectures(files))
            else:
                files = served_files(self.folder, release)
            files.append(self.keyring_deb(release))
            self.staged.append((codename, stage.suite(self.work, release, files, self.plan, self.signer)))
        self.codenames = [codename for codename, _ in self.staged]

    def steps(self) -> list[switch.Step]:
        """The switch, worked out whole before its first step."""
        folder, staged = self.folder, self.staged
        pool = {str(p.relative_to(top)): p for _, top in staged for p in (top / "pool").rglob("*") if p.is_file()}
        # First the record takes the keyring package's number, which the pool is about to hold.
        steps: list[switch.Step] = [switch.Put(self.reserving(), self.state / "record.json")]
        if self.numbered_at is not None:
            numbered = self.work / "numbered.json"
            numbered.write_bytes(F.numbered_bytes(folder, self.reserved(), self.generation()))
            steps.append(switch.Put(numbered, self.numbered_at))
        steps += [*switch.pool_steps(folder, pool, self.named), *switch.dists_steps(folder, staged)]
        # The first download, beside the suites: the very file of the pool, under its own name,
        # as a name whose bytes change is one a caching proxy holds back for good. The previous
        # publish's stays as long as its pool file.
        top = set()
        for codename, made in staged:
            release = next(r for r, c in RELEASES.items() if c == codename)
            name = F.keyring_name(self.number, release)
            steps.append(switch.Put(made / F.KEYRING_POOL / name, folder / name))
            # Beside it, the cloud-init fragment that enrols a new machine with this publish's
            # URL and keys.
            enrol = self.work / F.enrolment(name)
            enrol.write_text(cloudinit.fragment(release, self.url, self.plan.keys, gpg.export_armored(self.plan.keys)))
            steps.append(switch.Put(enrol, folder / enrol.name))
            top |= {name, enrol.name}
            at_top = [(v, deb) for v, deb in F.keyring_packages(folder, release)
                      if deb.parent == folder and deb.name.startswith(F.KEYRING + "_")]
            top |= {n for _, deb in at_top[-1:] for n in (deb.name, F.enrolment(deb.name))}
        steps.append(switch.Put(self.record_file(), self.state / "record.json"))
        # Last, what neither this publish nor the previous one names leaves.
        previous = {c: F.files_in(folder / "dists" / c) for c in self.codenames}
        keep_pool = set(pool) | {path for files in previous.values() for path in files}
        builds = set()
        for codename, made in staged:
            for dists in (folder / "dists" / codename, made / "dists" / codename):
                builds |= {f"pool/main/g/glowdial/glowdial_{v.split('=', 1)[1]}_" for v in F.versions_in(dists)
                           if v.startswith("glowdial=")}
        keep_dists = {c: F.listed_in(folder / "dists" / c / "InRelease") | F.listed_in(made / "dists" / c / "InRelease")
                      for c, made in staged}
        return [*steps, *switch.removals(folder, keep_pool, builds, keep_dists, top)]

    def discard(self) -> None:
        """What this run made aside."""
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.builds, ignore_errors=True)

    def prior(self) -> Optional[Record]:
        """The record this publish follows, None where the folder is published afresh."""
        return self.record if not self.plan.set_aside else None

    def reserved(self) -> int:
        """The highest keyring number put into the folder, this run's included."""
        prior = self.prior()
        return max(self.number, prior.reserved if prior else 0)

    def generation(self) -> str:
        """The folder's, drawn anew where it is published afresh."""
        prior = self.prior()
        return prior.generation if prior else self.drawn

    def reserving(self) -> Path:
        """The record as it stands, with this run's keyring number taken."""
        # Where there is none, nothing to tell a restored folder by yet.
        record = self.prior() or Record(0, frozenset(), self.plan.signer, self.now, {})
        taken = self.work / "record-reserving.json"
        taken.write_bytes(F.record_bytes(replace(record, reserved=self.reserved(), generation=self.generation(),
                                                 valid_for=self.plan.valid_for or 0)))
        return taken

    def record_file(self) -> Path:
        """What this publish leaves beside the folder: its keyring version, keys and signer, and
        the InReleases written there, to know the folder again if it is put back to one."""
        written = {c: F.sha256(made / "dists" / c / "InRelease") for c, made in self.staged}
        prior = self.prior()
        kept = dict(prior.inreleases) if prior else {}
        history = {c: (*tuple(h for h in kept.get(c, ()) if h != written.get(c))[-REMEMBERED + 1:],
                       *((written[c],) if c in written else ()))
                   for c in set(kept) | set(written)}
        record = self.work / "record.json"
        record.write_bytes(F.record_bytes(Record(self.number, frozenset(self.plan.keys), self.plan.signer, self.now,
                                                 history, self.reserved(), self.generation(),
                                                 self.plan.valid_for or 0)))
        return record


def group_shared(folder: Path) -> bool:
    """Whether FOLDER is group-writable: or, before it is made, the folder it goes in, unless that
    is one every user may write in (/tmp)."""
    if folder.exists():
        return bool(folder.stat().st_mode & stat.S_IWGRP)
    parent = next(p for p in folder.resolve().parents if p.exists())
    mode = parent.stat().st_mode
    return bool(mode & stat.S_IWGRP) and not mode & stat.S_ISVTX


def forget(made: list[Path]) -> None:
    """Takes away the folders a refused run made, its state (and lock) first: a run waiting on that
    lock then takes a new one (see folder.lock)."""
    if made:
        shutil.rmtree(made[0], ignore_errors=True)
    for path in made[1:]:
        try:
            path.rmdir()
        except OSError:
            break


def unwritable(error: OSError, fallback: Path) -> Refusal:
    """The refusal of a run stopped by the file system before it changed anything."""
    # A copy's error names its source first, and the file it could not write second.
    return Refusal(f"could not write {error.filename2 or error.filename or fallback}: {error.strerror}.\nNothing"
                   " was changed: the Pis see the folder as before. Make room (or make the folder and the one"
                   " beside it writable), then run this again.")


def publish(tree: Path, opts: Options, folder: Path) -> int:
    # What a web server serves must be readable by it, whatever the publisher's umask; in a folder
    # that a group shares, what one of them makes, the others must be able to replace and remove.
    os.umask(0o002 if group_shared(folder) else 0o022)
    asked = planner.chosen_key(opts.key, gpg.secret_fingerprints(opts.key))
    # What this run makes for a folder that is not there yet, and takes away again if it refuses.
    resolved = folder.resolve()
    made = [p for p in [F.state_of(resolved), resolved, *resolved.parents] if not p.exists()]
    try:
        run = Run(tree, opts, folder)
        F.lock(run.folder)
    except OSError as error:
        forget(made)
        raise unwritable(error, folder) from error
    try:
        run.clear()
        run.decide(asked)
        run.check_signing()
        run.keyrings()
        run.suites()
        steps = run.steps()
    except (Refusal, OSError) as error:
        run.discard()
        forget(made)
        if isinstance(error, Refusal):
            raise
        raise unwritable(error, run.work) from error
    before = served(run.folder, run.codenames)
    try:
        switch.apply(steps)
        switch.tidy(run.folder)
    except OSError as error:
        raise Refusal(f"could not write {error.filename2 or error.filename or run.folder}: {error.strerror}.\nThe"
                      f" suites {' '.join(run.codenames)} were being published; the Pis still see a whole folder,"
                      " as before this run or with some of them new.\nMake room (or make the folder writable),"
                      " then run this again: it finishes the job.") from error
    run.remember_builds()
    run.discard()
    signed_before = frozenset().union(*(s.signers for s in run.published.suites.values()))
    shipped_before = set(run.plan.keys) <= run.published.keys
    repaired = [*run.repaired, *(str(s.target.relative_to(run.folder)) for s in steps
                                 if isinstance(s, switch.Put) and s.note)]
    report(run.plan, run.folder, run.codenames, before, run.number, run.url, signed_before, shipped_before, repaired)
    return 0


def report(plan: Plan, folder: Path, codenames: list[str], before: str, number: int, url: str,
           signed_before: frozenset[str], shipped_before: bool, repaired: list[str]) -> None:
    after = served(folder, codenames)
    new_signer = bool(signed_before) and plan.signer not in signed_before
    if repaired:
        print(f"Put back what was damaged (a power cut, or a run killed midway): {' '.join(repaired)}")
    if after == before and not plan.rotating and not new_signer:
        print(f"Repository in {folder} signed again by {plan.signer}, nothing new"
              f"{', the damaged files put back' if repaired else ''}.")
        return
    print(f"Repository in {folder}, signed by {plan.signer}; the Pis trust {' '.join(plan.keys)}")
    for codename in codenames:
        versions = sorted(v for v in F.versions_in(folder / "dists" / codename) if "-dbgsym=" not in v)
        print(f"  {codename}: {' '.join(versions)}")
    for release, codename in RELEASES.items():
        if codename in codenames:
            name = F.keyring_name(number, release)
            print(f"  first download for Debian {release}: {url.rstrip('/')}/{name}")
            print(f"  cloud-init fragment for new machines of Debian {release}: {folder}/{F.enrolment(name)}")
    if plan.rotating:
        new = " ".join(k for k in plan.keys if k != plan.signer)
        when = planner.day(plan.rotation or plan.date)
        if shipped_before:
            print(f"The rotation to {new} waits: the keyring package {number} holds it beside the key the Pis trust,"
                  f" and the\nrepository is still signed by {plan.signer}, so that a Pi that was off takes it first.")
        else:
            print(f"{new} is new to the Pis: the keyring package {number} now holds it beside the key they trust,"
                  f" and the\nrepository is still signed by {plan.signer}.")
        print(f"New Pis check both fingerprints: {' '.join(plan.keys)}.\nFrom {when}, once every Pi has had time"
              f" to run apt upgrade, a run with --key {new} signs with it alone\n(--finish-rotation does it at once:"
              " a Pi that has not taken this keyring package then needs a visit).")
    elif new_signer:
        print(f"The repository is signed by {plan.signer} alone from now on: note its fingerprint, which every new"
              " Pi checks.")


def main(argv: Optional[list[str]] = None) -> int:
    tree = Path(__file__).resolve().parents[2]
    try:
        opts, folder = options(sys.argv[1:] if argv is None else argv)
        return publish(tree, opts, folder)
    except (Refusal, TimeoutError) as refusal:
        print(f"scripts/repository: {refusal}", file=sys.stderr)
        return 1
