# SPDX-License-Identifier: MIT
"""The decisions of a publish, from what the folder publishes and what this machine holds.

Nothing here reads a file, runs a command or looks at a clock: the same inputs give the same plan
or the same refusal, so that every decision can be tried in a table.
"""

from __future__ import annotations

import re
import time
from typing import Iterable, Optional, Sequence
from urllib.parse import quote

from debian.debian_support import Version

from .model import DAY, MAX_VALID_FOR, Machine, Options, Plan, Published, Record, Refusal
from .releases import RELEASES

WARN_DAYS = 90
# How far behind the served Date this clock may be before the run says so: NTP keeps machines
# within a fraction of that, and a minute is well past what a second's bump needs.
SKEW = 60


def day(seconds: int) -> str:
    return time.strftime("%Y-%m-%d", time.gmtime(seconds))


def moment(seconds: int) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def went_back(published: Published, record: Record) -> bool:
    """Whether the folder holds less than what was last published into it: a keyring package
    numbered below the last one, or an InRelease written there before the last one."""
    if published.keyring < record.keyring:
        return True
    for codename, suite in published.suites.items():
        written = record.inreleases.get(codename, ())
        if written and suite.inrelease_sha256 in written[:-1] and suite.inrelease_sha256 != written[-1]:
            return True
    return False


def valid_for(published: Published, record: Optional[Record],
              options: Options) -> tuple[Optional[int], list[str], list[str]]:
    """The days of Valid-Until, as asked, as last asked, or as published, and what to say of it.
    What was asked is kept in the record: read back from what is served, the interval would
    shrink after every run whose clock was ahead of the next one's."""
    if options.valid_for is None:
        if record is not None and record.valid_for is not None:
            days = record.valid_for
            kept = "as last asked"
        else:
            # A record from before the interval was kept: the served one is all there is to go by.
            read = [(s.valid_until - s.date + DAY // 2) // DAY for s in published.suites.values()
                    if s.valid_until is not None and s.date]
            if not read:
                return None, [], []
            days = max(read)
            kept = "as published"
            if not 0 < days <= MAX_VALID_FOR:
                raise Refusal(f"the suites served carry a Valid-Until {days} days after their Date, which no run"
                              " asks for (a clock that was wrong when they were published?).\nNothing was"
                              " changed. Say how long a copy of the repository stays valid: --valid-for DAYS"
                              " (0 turns Valid-Until off).")
        if not days:
            return None, [], []
        return days, [f"Valid-Until stays on, {days} days after each run's Date, {kept}"
                      " (--valid-for 0 turns it off)."], []
    if options.valid_for > MAX_VALID_FOR:
        raise Refusal(f"--valid-for takes at most {MAX_VALID_FOR} days (ten years), not {options.valid_for}: a"
                      " Valid-Until years away tells a Pi nothing of how fresh its copy is. Nothing was changed.")
    if options.valid_for == 0:
        if any(suite.valid_until is not None for suite in published.suites.values()):
            return None, [], ["warning: Valid-Until is turned off: a Pi can no longer tell an old copy of the"
                              " repository from the current one, and its entry stops checking with the next"
                              " keyring package."]
        return None, [], []
    return options.valid_for, [], []


def release_date(published: Published, now: int) -> tuple[int, list[str]]:
    """The Date of this publish: never before the one served, since apt keeps the later of two
    InReleases and would ignore this one without a word."""
    served = max((suite.date for suite in published.suites.values()), default=0)
    if served < now:
        return now, []
    warnings = []
    if served - now > SKEW:
        warnings.append(f"warning: the Date the folder was last published with ({moment(served)}) is {served - now} s"
                        " in this machine's future: this clock is behind, or the clock of the machine that"
                        " published last was ahead.\nThe suites are dated a second after it, as the Pis take no"
                        " InRelease older than the one they hold, and their Valid-Until counts from that Date; a"
                        " Pi whose clock agrees with this one refuses them until its clock reaches it. Set the"
                        " clocks right (NTP).")
    return served + 1, warnings


def chosen_key(key: str, found: Sequence[str]) -> str:
    """The fingerprint of the one secret key that --key KEY names (FOUND are all of them)."""
    if not found:
        raise Refusal(f"no secret key '{key}' in your GnuPG keyring: the repository must be signed")
    if len(found) > 1:
        raise Refusal(f"'{key}' names {len(found)} secret keys of your GnuPG keyring: {' '.join(found)}.\nNothing"
                      " was changed. Give the fingerprint of the one that is to sign (--key FINGERPRINT).")
    return found[0]


def first_secret(keys: Iterable[str], machine: Machine, prefer: frozenset[str]) -> Optional[str]:
    """A key of KEYS whose secret is here, one of PREFER first."""
    ordered = sorted(keys, key=lambda k: (k not in prefer, k))
    return next((k for k in ordered if k in machine.keys and machine.keys[k].secret), None)


def check_signer(signer: str, machine: Machine) -> list[str]:
    """Refuses a key that cannot sign now; warns of one that expires soon."""
    key = machine.keys[signer]
    now = machine.now
    if key.created > now:
        raise Refusal(f"the key {signer} was created {key.created - now} s after this machine's clock says it is"
                      " now: this clock is behind (or the one of the machine that made the key was ahead), and"
                      " gpg signs with no key from the future. Set this clock right (NTP), then run this again.")
    if key.kind is None:
        raise Refusal(f"the key {signer} cannot sign: it has no signing key or subkey")
    extend = f"gpg --quick-set-expire {signer} 2y"
    if key.kind != "primary":
        extend += f"\n    gpg --quick-set-expire {signer} 2y '*'"
    if key.expires is None:
        return []
    if key.expires <= now:
        raise Refusal(f"the signing key {signer} expired on {day(key.expires)}, and every Pi would refuse the"
                      " repository.\nExtend it, then run this again, which brings the extension to the Pis in"
                      f" the keyring package:\n    {extend}")
    left = (key.expires - now) // DAY
    if left < WARN_DAYS:
        return [f"warning: the signing key {signer} expires on {day(key.expires)}, in {left} days; extend it now"
                f" and run this again:\n    {extend}"]
    return []


def choose_keys(published: Published, machine: Machine, options: Options, asked: str, trusted: set[str],
                signing_now: frozenset[str], date: int) -> tuple[set[str], str, Optional[int], list[str]]:
    """The keys the keyring package ships, the one that signs, when a rotation lets the new key
    sign alone (None where none waits), and what to warn of."""
    warnings: list[str] = []
    if asked in published.retired and asked not in trusted and not options.new_rotation:
        raise Refusal(f"{options.key} was retired by a rotation: the Pis trust {' '.join(sorted(trusted))} alone"
                      " now. If the\ncommand that runs this still names the old key, give it the new one. To"
                      f" rotate back to {options.key}\non purpose, run this with --new-rotation.")
    rotation: Optional[int] = None
    if not trusted:
        keys, signer = {asked}, asked
    elif asked not in trusted:
        # A new key: the Pis learn it from a keyring package signed by a key they already trust.
        found = first_secret(trusted, machine, signing_now)
        if found is None:
            raise Refusal(f"the Pis trust only {' '.join(sorted(trusted))}, and no secret key of those is in your"
                          f" keyring:\nthey cannot learn {options.key} through apt. Each Pi must install the"
                          " keyring package by hand again.")
        keys, signer = trusted | {asked}, found
        rotation = date + options.rotate_after * DAY
    elif pending := sorted(k for k in trusted - signing_now - {asked}
                           if asked in signing_now and published.shipped.get(k, 0) > published.shipped.get(asked, 0)):
        # The key the Pis are moving away from, named again while the rotation waits: a cron line
        # nobody changed. The rotation must not be lost to it: both keys stay, the old one signs.
        keys, signer = set(trusted), asked
        rotation = max(published.shipped.get(k, 0) for k in pending) + options.rotate_after * DAY
        warnings.append(f"warning: the command names {asked}, which the Pis are moving away from: the rotation"
                        f" to {' '.join(pending)} waits, the keyring package keeps both keys and {asked} still"
                        f" signs.\nGive the command that runs this (a cron line, a timer) --key {pending[0]}: from"
                        f" {day(rotation)} it signs with {pending[0]} alone.")
    elif len(trusted) == 1 or asked in signing_now:
        keys, signer = {asked}, asked
    else:
        # The second step of a rotation: the new key signs alone only once the keyring package
        # that holds it has been served long enough for a Pi that was off meanwhile.
        ready = published.shipped.get(asked, 0) + options.rotate_after * DAY
        if options.finish_rotation or machine.now >= ready:
            keys, signer = {asked}, asked
            if machine.now < ready:
                warnings.append(f"warning: --finish-rotation: the repository is signed by {asked} alone from now"
                                f" on, before {day(ready)}: a Pi that has not taken the keyring package with"
                                " both keys is refused (NO_PUBKEY) and needs a visit, to install it by hand.")
        else:
            found = first_secret(trusted - {asked}, machine, signing_now)
            if found is None:
                raise Refusal(f"the repository can be signed by {asked} alone from {day(ready)}, once the keyring"
                              " package with both keys has been served long enough for every Pi; the secret"
                              f" key of {' '.join(sorted(trusted - {asked}))}, which signs until then, is not in"
                              " your keyring. Bring it back, or run this with --finish-rotation: a Pi that has"
                              " not taken the keyring package with both keys then needs a visit.")
            keys, signer = set(trusted), found
            rotation = ready
    return keys, signer, rotation, warnings


def plan(published: Published, record: Optional[Record], machine: Machine, options: Options,
         asked: str, folder: str) -> Plan:
    """The publish to make, or a Refusal. ASKED is the fingerprint of --key, "" when this
    machine holds no such secret key."""
    if not asked:
        raise Refusal(f"no secret key '{options.key}' in your GnuPG keyring: the repository must be signed")
    notes: list[str] = []
    warnings: list[str] = []

    # A folder older than what was published into it (restored from a backup, or a copy from
    # elsewhere) would take the Pis back: to keys they no longer trust, to a keyring version they
    # have had with other bytes. It publishes nothing unless told to.
    trusted = set(published.keys)
    signing_now = frozenset().union(*(s.signers for s in published.suites.values()))
    number = published.keyring
    renumber = False
    set_aside = False
    if record is not None and (record.keyring or record.inreleases):
        if not published.suites:
            warnings.append(f"warning: {folder} holds no suites and is published afresh; what was published there"
                            f" on {moment(record.written)} is set aside.")
            set_aside = True
        elif went_back(published, record) or machine.numbered > max(record.keyring, record.reserved):
            # The highest number given out, by the record or by this machine's own note.
            last = max(number, record.keyring, record.reserved, machine.numbered)
            if not options.from_backup:
                raise Refusal(
                    f"{folder} is older than what this machine published there on {moment(record.written)}"
                    f" (keyring package {last}):\nrestored from a backup, or copied from elsewhere?"
                    " Nothing was changed. Put the later copy back, or\npublish this folder as it stands with"
                    f" --from-backup: its keyring package is then numbered above\n{last}, so that"
                    " every Pi takes it.")
            # Every key given to the Pis is one they may trust now, and the last one that signed
            # is one they take.
            number = last
            trusted |= record.keys
            signing_now |= {record.signer}
            renumber = True
    elif published.suites and machine.numbered > published.keyring:
        # No record, and a folder with fewer keyring packages than this machine published there.
        if not options.from_backup:
            raise Refusal(f"{folder} is older than what this machine published there (keyring package"
                          f" {machine.numbered}), and its record is gone:\nrestored from a backup, or copied from"
                          " elsewhere? Nothing was changed. Put the later copy back, or\npublish this folder as it"
                          f" stands with --from-backup: its keyring package is then numbered above\n"
                          f"{machine.numbered}, so that every Pi takes it.")
        number = machine.numbered
        renumber = True

    days, said, warned = valid_for(published, None if set_aside else record, options)
    for damaged in (s for s in published.suites.values() if s.unreadable):
        warnings.append(f"warning: the {damaged.codename} suite's InRelease has a field that does not read"
                        f" ('{damaged.unreadable}'), and no Pi takes it: the suite is signed again.")
    notes += said
    warnings += warned
    date, warned = release_date(published, machine.now)
    warnings += warned

    # --- The keys ----------------------------------------------------------------------------
    keys, signer, rotation, warned = choose_keys(published, machine, options, asked, trusted, signing_now, date)
    warnings += warned
    retired = (set(published.retired) | trusted) - keys
    warnings += check_signer(signer, machine)
    if asked != signer and asked in keys:
        # The key a rotation goes to must be one that can sign once its turn comes.
        check_signer(asked, machine)
    shipped = {k: published.shipped[k] if k in published.keys and k in published.shipped else date for k in keys}

    # --- The suites --------------------------------------------------------------------------
    new_suites = tuple(r for r in sorted(RELEASES) if r in machine.built)
    kept = tuple(r for r in sorted(RELEASES) if r not in machine.built and RELEASES[r] in published.suites)
    if not new_suites:
        if not kept:
            raise Refusal(f"no packages of version {machine.version} in build/packages: run scripts/packages first")
        warnings.append(f"warning: no packages of version {machine.version} in build/packages: the suites are"
                        " signed anew as they are; build this version (scripts/packages) to publish it.")
    # Never backwards: a checkout behind what a suite serves (a machine not pulled yet) would take
    # the Pis back, or empty the suite.
    for release in new_suites:
        codename = RELEASES[release]
        suite = published.suites.get(codename)
        ours = f"{machine.version}~deb{release}"
        if suite is not None and suite.glowline is not None and Version(ours) < Version(suite.glowline):
            raise Refusal(f"the {codename} suite serves glowline {suite.glowline}, later than this tree's {ours}:\n"
                          "this checkout is behind what was published, and nothing was changed. Bring it up to"
                          f" date (git pull),\nbuild its packages (scripts/packages --release {release} ...),"
                          " and run this again.")

    return Plan(signer=signer, keys=tuple(sorted(keys)), retired=tuple(sorted(retired)), shipped=shipped,
                keyring=number, renumber=renumber, new_suites=new_suites, kept_suites=kept, date=date,
                valid_for=days, set_aside=set_aside, rotating=rotation is not None, rotation=rotation,
                notes=tuple(notes), warnings=tuple(warnings))


def keyring_number(plan: Plan, changed: bool) -> int:
    """The keyring package's number: the one published while what it holds is the same, else the
    next, so that a number never stands for two contents."""
    if plan.keyring == 0 or changed or plan.renumber:
        return plan.keyring + 1
    return plan.keyring


# The methods apt has for a repository: "?*" after "//", as a host must follow; apt's mirror
# method reads its list of mirrors from a URL or from a file (mirror+file:/etc/apt/mirrors.txt).
SCHEMES = re.compile(r"(https?|tor\+https?)://.+|file:/.*|mirror\+[^/]*://.+|mirror\+file:/.+", re.DOTALL)
# What a URI may hold as it stands; everything else is percent-encoded (apt decodes it).
URI_SAFE = "/:@!$&'()*+,;="


def entry_url(url: Optional[str], folder: str) -> str:
    """The URIs of the Pis' entry: URL as given (its % are escapes already), or the folder's own
    path (whose % is a character of its name)."""
    if url is None:
        return "file:" + quote(folder, safe=URI_SAFE)
    if not SCHEMES.fullmatch(url):
        raise Refusal(f"apt reaches no repository at '{url}': give an http://, https://, file:/ or mirror+ URL")
    if "?" in url or "#" in url:
        # apt would fetch "URL/dists/…", the query or fragment in the middle of the path.
        raise Refusal(f"apt reaches no repository at '{url}': a repository's URL has no query (?) or fragment (#);"
                      " write those characters of a folder's name as %3F and %23")
    return quote(url, safe=URI_SAFE + "%")
