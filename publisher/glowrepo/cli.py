# SPDX-License-Identifier: MIT
"""scripts/repository: read what the folder publishes and what this machine holds, plan, stage
and check aside, switch, prune."""

from __future__ import annotations

import argparse
import os
import shutil
import stat
import subprocess
import sys
import time
from pathlib import Path
from typing import Optional, TextIO

from debian import changelog as debian_changelog

from . import folder as F
from . import gpg, planner, stage, switch
from .model import RELEASES, Machine, Options, Plan, Record, Refusal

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


def publish(tree: Path, opts: Options, folder: Path) -> int:
    os.umask(0o022)  # what a web server serves must be readable by it, whatever the publisher's umask
    asked = gpg.secret_fingerprint(opts.key)
    if not asked:
        raise Refusal(f"no secret key '{opts.key}' in your GnuPG keyring: the repository must be signed")
    log = debian_changelog.Changelog((tree / "debian/changelog").read_text(), max_blocks=1)
    version, maintainer = str(log.version), str(log.author)
    folder.mkdir(parents=True, exist_ok=True)
    folder = folder.resolve()
    F.lock(folder)
    state = F.state_of(folder)
    work = state / "stage"
    # What a run killed left: its stage, and files of its own name in the folder.
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    for leftover in folder.rglob(switch.TEMPORARY + "*"):
        leftover.unlink()
    # reprepro's database, which earlier versions kept there, is no longer read.
    for database in ("conf", "db"):
        shutil.rmtree(folder / database, ignore_errors=True)
    for entry in folder.glob("glowdial-*.sources"):
        entry.unlink()

    # --- Read and plan ------------------------------------------------------------------------
    published = F.published(folder)
    record = F.read_record(folder)
    now = int(time.time())
    built = frozenset(r for r in RELEASES if any((tree / "build/packages").glob(f"*_{version}~deb{r}_*.deb")))
    wanted_keys = {*published.keys, *(record.keys if record else ()), asked}
    keys = {k: gpg.key(k, now) for k in wanted_keys}
    machine = Machine(now, version, built, keys)
    plan = planner.plan(published, record, machine, opts, asked, str(folder))
    url = planner.entry_url(opts.url, str(folder))
    say(plan.notes)
    say(plan.warnings, sys.stderr)
    take_renewals(folder, plan.keys)
    # The key may have changed with the renewals: check it again.
    machine = Machine(now, version, built, {**keys, plan.signer: gpg.key(plan.signer, now)})
    planner.check_signer(plan.signer, machine)
    signer = [*gpg.sign_command(), "--local-user", plan.signer]
    test = subprocess.run([*signer, "--clearsign"], input="glowdial", capture_output=True, text=True)
    if test.returncode != 0:
        lines = [line for line in test.stderr.splitlines() if line][:3]
        raise Refusal(f"cannot sign with {plan.signer} here, so nothing is published:\n" + "\n".join(lines)
                      + "\nA run without a terminal needs a key without passphrase, or a gpg-agent that holds the"
                      ' passphrase\n(see "Publishing unattended" in docs/fleet.md).')
    if opts.url is None:
        closed = closed_to_apt(folder)
        if closed is not None:
            print(f"warning: apt's download user (_apt) cannot enter {closed}: apt on this machine reads the"
                  " repository as root instead, with a notice each time; a folder others can enter avoids it.",
                  file=sys.stderr)
    stage.check_entry(work, url, plan.valid_for)

    # --- The keyring packages -----------------------------------------------------------------
    keyring = gpg.export(plan.keys)
    if len(gpg.fingerprints(keyring)) != len(plan.keys):
        raise Refusal(f"your keyring lacks the public key of one of {' '.join(plan.keys)}, which the Pis must keep"
                      " trusting")
    nxt = plan.keyring + 1
    stage.build_keyrings([stage.start_keyring(tree, work, plan, r, nxt, url, keyring, maintainer) for r in RELEASES])
    changed = False
    for release in RELEASES:
        deb = F.published_keyring(folder, release)
        if deb is None:
            continue
        ours = work / f"keyring-{release}-{nxt}/{F.KEYRING}_{nxt}~deb{release}_all.deb"
        if stage.holds(deb, work) != stage.holds(ours, work) or F.retired_in(deb) != set(plan.retired):
            changed = True
    number = planner.keyring_number(plan, changed)

    def keyring_deb(release: int) -> Path:
        pooled = folder / F.KEYRING_POOL / f"{F.KEYRING}_{number}~deb{release}_all.deb"
        if pooled.exists():
            return pooled
        return stage.build_keyrings([stage.start_keyring(tree, work, plan, release, number, url, keyring,
                                                         maintainer)])[0]

    # --- The suites, made aside ---------------------------------------------------------------
    staged_suites = []
    named: dict[str, str] = {}
    for release in (*plan.new_suites, *plan.kept_suites):
        codename = RELEASES[release]
        dists = folder / "dists" / codename
        named.update(F.files_in(dists) if dists.exists() else {})
        if release in plan.new_suites:
            packages = tree / "build/packages"
            files = sorted([*packages.glob(f"*_{version}~deb{release}_*.deb"),
                            *packages.glob(f"*_{version}~deb{release}_*.buildinfo")])
            dsc = packages / f"glowdial_{version}~deb{release}.dsc"
            if dsc.exists():
                files += [dsc, packages / f"glowdial_{version}~deb{release}.debian.tar.xz",
                          packages / f"glowdial_{version.rsplit('-', 1)[0]}.orig.tar.gz"]
        else:
            # What the suite serves, but its keyring package, which is this run's.
            files = []
            for path in F.files_in(dists):
                if f"/{F.KEYRING}_" in path:
                    continue
                if not (folder / path).exists():
                    raise Refusal(f"the {codename} suite names {path}, which its pool lacks: build this version\n"
                                  f"(scripts/packages --release {release} ...) to publish the suite anew.")
                files.append(folder / path)
            glowdial = [v.split("=", 1)[1] for v in F.versions_in(dists) if v.startswith("glowdial=")]
            for served_version in glowdial[:1]:
                files += sorted(folder.glob(f"pool/main/g/glowdial/glowdial_{served_version}_*.buildinfo"))
        files.append(keyring_deb(release))
        staged_suites.append((codename, stage.suite(work, release, files, plan, signer)))

    # --- The switch, worked out whole before its first step -------------------------------------
    codenames = [c for c, _ in staged_suites]
    staged_pool = {str(p.relative_to(top)): p
                   for _, top in staged_suites for p in (top / "pool").rglob("*") if p.is_file()}
    steps: list[switch.Step] = []
    steps += switch.pool_steps(folder, staged_pool, named)
    steps += switch.dists_steps(folder, staged_suites)
    # The first download, beside the suites: the very file of the pool, under its own name, as
    # a name whose bytes change is one a caching proxy holds back for good.
    top_names = set()
    for codename, top in staged_suites:
        release = next(r for r, c in RELEASES.items() if c == codename)
        name = f"{F.KEYRING}_{number}~deb{release}_all.deb"
        steps.append(switch.Put(top / F.KEYRING_POOL / name, folder / name))
        top_names.add(name)
    previous = {c: F.files_in(folder / "dists" / c) for c in codenames if (folder / "dists" / c).exists()}
    inreleases = {c: F.sha256(top / "dists" / c / "InRelease") for c, top in staged_suites}
    kept = {} if record is None or plan.set_aside else dict(record.inreleases)
    history = {c: (*tuple(h for h in kept.get(c, ()) if h != inreleases[c])[-REMEMBERED + 1:], inreleases[c])
               for c in set(kept) | set(inreleases)}
    record_file = work / "record.json"
    record_file.write_bytes(F.record_bytes(Record(number, frozenset(plan.keys), plan.signer, now, history)))
    steps.append(switch.Put(record_file, state / "record.json"))
    # Last, what neither this publish nor the previous one names leaves.
    keep_pool = set(staged_pool) | {p for files in previous.values() for p in files}
    builds = set()
    for codename, top in staged_suites:
        for dists in (folder / "dists" / codename, top / "dists" / codename):
            if dists.exists():
                builds |= {f"pool/main/g/glowdial/glowdial_{v.split('=', 1)[1]}_" for v in F.versions_in(dists)
                           if v.startswith("glowdial=")}
    keep_dists = {c: F.listed_in(folder / "dists" / c / "InRelease") | F.listed_in(top / "dists" / c / "InRelease")
                  for c, top in staged_suites}
    for release in RELEASES:
        # The first download of the previous publish stays as long as its pool file.
        for _, deb in F.keyring_packages(folder, release)[-1:]:
            if deb.parent == folder and deb.name.startswith(F.KEYRING + "_"):
                top_names.add(deb.name)
    steps += switch.removals(folder, keep_pool, builds, keep_dists, top_names)

    before = served(folder, codenames)
    try:
        switch.apply(steps)
        switch.tidy(folder)
    except OSError as error:
        raise Refusal(f"could not write {error.filename or folder}: {error.strerror}.\nThe suites"
                      f" {' '.join(codenames)} were being published; the Pis still see a whole folder,"
                      " as before this run or with some of them new.\nMake room (or make the folder writable),"
                      " then run this again: it finishes the job.") from error
    shutil.rmtree(work, ignore_errors=True)
    signed_before = frozenset().union(*(s.signers for s in published.suites.values()))
    report(plan, folder, codenames, before, number, url, signed_before)
    return 0


def report(plan: Plan, folder: Path, codenames: list[str], before: str, number: int, url: str,
           signed_before: frozenset[str]) -> None:
    after = served(folder, codenames)
    new_signer = bool(signed_before) and plan.signer not in signed_before
    if after == before and not plan.rotating and not new_signer:
        print(f"Repository in {folder} signed again by {plan.signer}, nothing new.")
        return
    print(f"Repository in {folder}, signed by {plan.signer}; the Pis trust {' '.join(plan.keys)}")
    for codename in codenames:
        versions = sorted(v for v in F.versions_in(folder / "dists" / codename) if "-dbgsym=" not in v)
        print(f"  {codename}: {' '.join(versions)}")
    for release, codename in RELEASES.items():
        if codename in codenames:
            print(f"  first download for Debian {release}: {url}/{F.KEYRING}_{number}~deb{release}_all.deb")
    if plan.rotating:
        new = [k for k in plan.keys if k != plan.signer]
        when = planner.day(plan.rotation or plan.date)
        print(f"{' '.join(new)} is new to the Pis: the keyring package {number} now holds it beside the key they"
              f" trust, and the\nrepository is still signed by {plan.signer}. New Pis check both fingerprints:"
              f" {' '.join(plan.keys)}.\nFrom {when}, once every Pi has had time to run apt upgrade, the same"
              f" command signs with {' '.join(new)} alone\n(--finish-rotation does it at once: a Pi that has not"
              " taken this keyring package then needs a visit).")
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
