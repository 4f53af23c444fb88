# SPDX-License-Identifier: MIT
"""The publisher's decisions, as tables: what the folder publishes and what this machine holds,
and the plan or the refusal that follows."""

from __future__ import annotations

import re
from dataclasses import replace
from pathlib import Path
from typing import Any, Iterable, Optional

import pytest

from glowrepo.model import DAY, Key, Machine, Options, Plan, Published, Record, Refusal, Suite
from glowrepo.planner import chosen_key, entry_url, keyring_number, plan
from glowrepo.stage import served_architectures

NOW = 1_800_000_000
OLD, NEW, THIRD = "A" * 40, "B" * 40, "C" * 40
FOLDER = "/srv/glowdial"


def suite(codename: str = "bookworm", date: int = NOW - DAY, signers: Iterable[str] = frozenset({OLD}), sha: str = "s1",
          valid_until: Optional[int] = None, glowline: Optional[str] = "1.0.3-1~deb12") -> Suite:
    return Suite(codename, date, valid_until, sha, frozenset(signers), glowline)


def folder(keys: Iterable[str] = frozenset({OLD}), keyring: int = 3, retired: Iterable[str] = frozenset(),
           shipped: Optional[dict[str, int]] = None, **suite_fields: Any) -> Published:
    keys = frozenset(keys)
    suites = {"bookworm": suite(**suite_fields)}
    return Published(keyring, frozenset(keys), frozenset(retired),
                     shipped if shipped is not None else {k: NOW - 100 * DAY for k in keys}, suites)


EMPTY = Published()


def machine(*secret: str, built: Iterable[int] = frozenset({12, 13}), version: str = "1.0.3-1", now: int = NOW,
            numbered: int = 0, **key_fields: Any) -> Machine:
    keys = {k: Key(k, True, **key_fields) for k in secret}
    return Machine(now, version, frozenset(built), keys, numbered)


def record(keyring: int = 3, keys: Iterable[str] = frozenset({OLD}), signer: str = OLD,
           inreleases: Optional[dict[str, tuple[str, ...]]] = None, valid_for: Optional[int] = None) -> Record:
    written = inreleases if inreleases is not None else {"bookworm": ("s0", "s1")}
    return Record(keyring, frozenset(keys), signer, NOW - DAY, written, valid_for=valid_for)


def run(published: Published, asked: str = OLD, mine: Optional[Machine] = None, rec: Optional[Record] = None,
        **option_fields: Any) -> Plan:
    return plan(published, rec, mine or machine(OLD, NEW), Options(key=asked, **option_fields), asked, FOLDER)


# --- Keys and rotations ------------------------------------------------------------------------

KEY_CASES = [
    # (name, published, asked, options, signer, keys, retired, rotating)
    ("a new folder is signed by the key asked for", EMPTY, OLD, {}, OLD, (OLD,), (), False),
    ("the same key again changes nothing", folder(), OLD, {}, OLD, (OLD,), (), False),
    ("a new key: both shipped, the old one signs", folder(), NEW, {}, OLD, (OLD, NEW), (), True),
    ("a second step before the wait: the old key still signs",
     folder(keys={OLD, NEW}, shipped={OLD: NOW - 100 * DAY, NEW: NOW - 10 * DAY}), NEW, {}, OLD, (OLD, NEW), (), True),
    ("a second step after the wait: the new key alone",
     folder(keys={OLD, NEW}, shipped={OLD: NOW - 100 * DAY, NEW: NOW - 70 * DAY}), NEW, {}, NEW, (NEW,), (OLD,), False),
    ("--finish-rotation: the new key alone at once",
     folder(keys={OLD, NEW}, shipped={OLD: NOW - 100 * DAY, NEW: NOW - DAY}), NEW, {"finish_rotation": True},
     NEW, (NEW,), (OLD,), False),
    ("a second before the wait is over: the old key still signs",
     folder(keys={OLD, NEW}, shipped={OLD: NOW - 100 * DAY, NEW: NOW - 63 * DAY + 1}), NEW, {},
     OLD, (OLD, NEW), (), True),
    ("the second the wait is over: the new key alone",
     folder(keys={OLD, NEW}, shipped={OLD: NOW - 100 * DAY, NEW: NOW - 63 * DAY}), NEW, {}, NEW, (NEW,), (OLD,), False),
    ("a shorter wait by option",
     folder(keys={OLD, NEW}, shipped={OLD: NOW - 100 * DAY, NEW: NOW - 8 * DAY}), NEW, {"rotate_after": 7},
     NEW, (NEW,), (OLD,), False),
    ("the old key again while a rotation waits (a cron line left as it was): both stay, the old one signs",
     folder(keys={OLD, NEW}, shipped={OLD: NOW - 100 * DAY, NEW: NOW - 10 * DAY}), OLD, {}, OLD, (OLD, NEW), (), True),
    ("the old key again once the wait is over: still both, until the command names the new key",
     folder(keys={OLD, NEW}, shipped={OLD: NOW - 100 * DAY, NEW: NOW - 70 * DAY}), OLD, {}, OLD, (OLD, NEW), (), True),
    ("the new key already signs (a second step run elsewhere): it goes on alone",
     folder(keys={OLD, NEW}, signers={NEW}, shipped={OLD: NOW - 100 * DAY, NEW: NOW - DAY}), NEW, {},
     NEW, (NEW,), (OLD,), False),
    ("a retired key with --new-rotation: a rotation back, signed by the key the Pis trust",
     folder(keys={NEW}, retired={OLD}, signers={NEW}), OLD, {"new_rotation": True}, NEW, (OLD, NEW), (), True),
    ("retired keys stay retired through a later rotation",
     folder(keys={NEW}, retired={OLD}, signers={NEW}), THIRD, {}, NEW, (NEW, THIRD), (OLD,), True),
]


@pytest.mark.parametrize("name, published, asked, options, signer, keys, retired, rotating", KEY_CASES,
                         ids=[case[0] for case in KEY_CASES])
def test_keys(name: str, published: Published, asked: str, options: dict[str, Any], signer: str,
              keys: tuple[str, ...], retired: tuple[str, ...], rotating: bool) -> None:
    made = run(published, asked, machine(OLD, NEW, THIRD), **options)
    assert (made.signer, made.keys, made.retired, made.rotating) == (signer, keys, retired, rotating)


def test_the_second_step_says_when_it_can_run() -> None:
    shipped = NOW - 10 * DAY
    made = run(folder(keys={OLD, NEW}, shipped={OLD: NOW - 100 * DAY, NEW: shipped}), NEW)
    assert made.rotation == shipped + 63 * DAY


def test_the_first_step_of_a_rotation_says_when_the_new_key_signs_alone() -> None:
    made = run(folder(), NEW)
    assert made.rotating and made.rotation == made.date + 63 * DAY


def test_the_old_key_named_during_a_rotation_says_which_key_to_give() -> None:
    published = folder(keys={OLD, NEW}, shipped={OLD: NOW - 100 * DAY, NEW: NOW - 10 * DAY})
    done = run(published, OLD)
    [warning] = [w for w in done.warnings if "moving away from" in w]
    assert f"--key {NEW}" in warning and "signs with" in warning
    assert done.rotation == NOW - 10 * DAY + 63 * DAY


def test_finish_rotation_before_the_wait_warns_of_visits() -> None:
    made = run(folder(keys={OLD, NEW}, shipped={OLD: 0, NEW: NOW - DAY}), NEW, finish_rotation=True)
    assert any("needs a visit" in w for w in made.warnings)


def test_a_key_keeps_the_date_it_was_first_shipped() -> None:
    made = run(folder(keys={OLD, NEW}, shipped={OLD: 5, NEW: NOW - DAY}), NEW)
    assert made.shipped == {OLD: 5, NEW: NOW - DAY}
    made = run(folder(), NEW)
    assert made.shipped == {OLD: NOW - 100 * DAY, NEW: made.date}


REFUSALS: list[tuple[str, Published, str, Machine, dict[str, Any], Optional[Record], list[str]]] = [
    # (name, published, asked, machine, options, record, words of the message)
    ("no secret key", folder(), "", machine(OLD), {}, None, ["no secret key"]),
    ("a retired key without --new-rotation", folder(keys={NEW}, retired={OLD}, signers={NEW}), OLD,
     machine(OLD, NEW), {}, None, ["retired by a rotation", "--new-rotation"]),
    ("a new key without any trusted secret", folder(), NEW, machine(NEW), {}, None,
     ["no secret key of those", "by hand"]),
    ("a second step before the wait without the old secret",
     folder(keys={OLD, NEW}, shipped={OLD: 0, NEW: NOW - DAY}), NEW, machine(NEW), {}, None,
     ["--finish-rotation", "alone from"]),
    ("an expired key", folder(), OLD, machine(OLD, expires=NOW - DAY), {}, None,
     ["expired on", f"gpg --quick-set-expire {OLD} 2y"]),
    ("an expired subkey names both commands", folder(), OLD, machine(OLD, kind="subkey", expires=NOW - 1), {}, None,
     [f"gpg --quick-set-expire {OLD} 2y '*'"]),
    ("a key that cannot sign", folder(), OLD, machine(OLD, kind=None), {}, None, ["cannot sign"]),
    ("a rotation to an expired key", folder(), NEW,
     Machine(NOW, "1.0.3-1", frozenset({12, 13}), {OLD: Key(OLD), NEW: Key(NEW, expires=NOW - DAY)}), {}, None,
     [f"the signing key {NEW} expired on"]),
    ("a key made on a machine whose clock is ahead", folder(), OLD, machine(OLD, created=NOW + 545), {}, None,
     ["created 545 s after this machine's clock", "NTP"]),
    ("a checkout behind the suite", folder(glowline="1.0.4-1~deb12"), OLD, machine(OLD), {}, None,
     ["serves glowline 1.0.4-1~deb12, later than this tree's 1.0.3-1~deb12", "git pull"]),
    ("no packages and no suite", EMPTY, OLD, machine(OLD, built=frozenset()), {}, None, ["run scripts/packages first"]),
    ("a folder restored with an older keyring package", folder(keyring=2), OLD, machine(OLD), {}, record(keyring=3),
     ["is older than what this machine published there", "(keyring package 3)", "--from-backup"]),
    ("a folder restored with an earlier InRelease of this machine's", folder(sha="s0"), OLD, machine(OLD), {},
     record(), ["is older than", "--from-backup"]),
    ("the folder's parent restored, record and all: this machine numbered a later keyring package", folder(),
     OLD, machine(OLD, numbered=4), {}, record(), ["is older than what this machine published there",
                                                   "(keyring package 4)", "numbered above\n4,", "--from-backup"]),
    ("a folder restored whose record is gone", folder(), OLD, machine(OLD, numbered=4), {}, None,
     ["(keyring package 4), and its record is gone", "--from-backup"]),
]


@pytest.mark.parametrize("name, published, asked, mine, options, rec, words", REFUSALS,
                         ids=[case[0] for case in REFUSALS])
def test_refusals(name: str, published: Published, asked: str, mine: Machine, options: dict[str, Any],
                  rec: Optional[Record], words: list[str]) -> None:
    with pytest.raises(Refusal) as refused:
        plan(published, rec, mine, Options(key=asked or "nobody", **options), asked, FOLDER)
    for word in words:
        assert word in str(refused.value)


EXPIRIES = [
    # (name, the signing key's kind, its expiry, warned)
    ("never expires", "primary", None, False),
    ("90 days left: no word yet", "primary", NOW + 90 * DAY, False),
    ("a second less: warned", "primary", NOW + 90 * DAY - 1, True),
    ("far away", "primary", NOW + 700 * DAY, False),
    ("a signing subkey within the window: warned, with the subkey's command", "subkey", NOW + 10 * DAY, True),
    ("a signing subkey far away", "subkey", NOW + 400 * DAY, False),
]


@pytest.mark.parametrize("name, kind, expires, warned", EXPIRIES, ids=[case[0] for case in EXPIRIES])
def test_an_expiry_near_is_warned_of(name: str, kind: str, expires: Optional[int], warned: bool) -> None:
    made = run(folder(), OLD, machine(OLD, kind=kind, expires=expires))
    said = " ".join(made.warnings)
    assert (f"warning: the signing key {OLD} expires on" in said) == warned, said
    if warned and kind == "subkey":
        assert f"gpg --quick-set-expire {OLD} 2y '*'" in said


# --- Restored folders and other machines ----------------------------------------------------

FOLDER_CASES = [
    # (name, published, record, options, keyring, renumber, set_aside)
    ("no record: the folder alone decides", folder(), None, {}, 3, False, False),
    ("the record of the last publish", folder(), record(), {}, 3, False, False),
    ("another machine published since: an InRelease this machine never wrote", folder(sha="other"), record(), {},
     3, False, False),
    ("another machine published a later keyring package", folder(keyring=5), record(keyring=3), {}, 5, False, False),
    ("restored, with --from-backup: numbered above the record's", folder(keyring=2), record(keyring=3),
     {"from_backup": True}, 3, True, False),
    ("the folder was made anew: the record is set aside", EMPTY, record(), {}, 0, False, True),
]


@pytest.mark.parametrize("name, published, rec, options, keyring, renumber, set_aside", FOLDER_CASES,
                         ids=[case[0] for case in FOLDER_CASES])
def test_folders(name: str, published: Published, rec: Optional[Record], options: dict[str, Any], keyring: int,
                 renumber: bool, set_aside: bool) -> None:
    made = run(published, OLD, machine(OLD), rec, **options)
    assert (made.keyring, made.renumber, made.set_aside) == (keyring, renumber, set_aside)


NUMBERED = [
    # (name, published, record, this machine's number, options, keyring number published)
    ("this machine's number is the record's: nothing was put back", folder(), record(), 3, {}, 3),
    ("another machine published later ones", folder(keyring=5), record(keyring=5), 3, {}, 5),
    ("the parent restored, with --from-backup: above this machine's number", folder(), record(), 4,
     {"from_backup": True}, 5),
    ("no record, with --from-backup: above this machine's number", folder(), None, 4, {"from_backup": True}, 5),
    ("a folder published afresh: its own numbers", EMPTY, None, 4, {}, 1),
]


@pytest.mark.parametrize("name, published, rec, numbered, options, number", NUMBERED,
                         ids=[case[0] for case in NUMBERED])
def test_the_numbers_this_machine_keeps(name: str, published: Published, rec: Optional[Record], numbered: int,
                                        options: dict[str, Any], number: int) -> None:
    made = run(published, OLD, machine(OLD, numbered=numbered), rec, **options)
    assert keyring_number(made, changed=False) == number


def test_from_backup_numbers_above_a_number_a_killed_run_took() -> None:
    """A run killed midway put keyring package 5 in the pool; the folder was then restored."""
    made = run(folder(keyring=2), OLD, machine(OLD), replace(record(keyring=4), reserved=5), from_backup=True)
    assert keyring_number(made, changed=False) == 6


def test_from_backup_trusts_the_keys_the_pis_took() -> None:
    """Restored from before a rotation that ended, the old key's secret gone: the new key signs,
    as the Pis took it, and no visit is asked for."""
    before_rotation = folder(keys={OLD}, keyring=2)
    made = run(before_rotation, NEW, machine(NEW), record(keyring=4, keys={NEW}, signer=NEW), from_backup=True)
    assert (made.signer, made.keys, made.keyring, made.renumber) == (NEW, (NEW,), 4, True)


NUMBERS = [
    # (published number, content changed, renumber, number)
    (0, False, False, 1),
    (3, False, False, 3),
    (3, True, False, 4),
    (3, False, True, 4),
]


@pytest.mark.parametrize("number, changed, renumber, expected", NUMBERS)
def test_keyring_number(number: int, changed: bool, renumber: bool, expected: int) -> None:
    made = replace(run(folder(keyring=number)), keyring=number, renumber=renumber)
    assert keyring_number(made, changed) == expected


# --- Time ------------------------------------------------------------------------------------

DATES = [
    # (name, served date, now, date written, warned)
    ("this clock ahead of the served date", NOW - 10, NOW, NOW, False),
    ("a second behind: a second after the served date", NOW + 1, NOW, NOW + 2, False),
    ("ten minutes behind: later all the same, with a word", NOW + 600, NOW, NOW + 601, True),
    ("the served date is this very second: a second after it", NOW, NOW, NOW + 1, False),
    ("59 s behind: no word", NOW + 59, NOW, NOW + 60, False),
    ("60 s behind: still no word", NOW + 60, NOW, NOW + 61, False),
    ("61 s behind: a word", NOW + 61, NOW, NOW + 62, True),
]


@pytest.mark.parametrize("name, served, now, date, warned", DATES, ids=[case[0] for case in DATES])
def test_time_only_goes_forward(name: str, served: int, now: int, date: int, warned: bool) -> None:
    made = run(folder(date=served), OLD, machine(OLD, now=now))
    assert made.date == date
    assert any(f"is {served - now} s in this machine's future" in w for w in made.warnings) == warned


KEYS_NAMED = [
    # (name, secret keys that --key names, fingerprint chosen or words of the refusal)
    ("one key", [OLD], OLD),
    ("none", [], "no secret key 'pis@example.org'"),
    ("two keys of one address, as a rotation makes them", [OLD, NEW],
     f"names 2 secret keys of your GnuPG keyring: {OLD} {NEW}"),
]


@pytest.mark.parametrize("name, found, expected", KEYS_NAMED, ids=[case[0] for case in KEYS_NAMED])
def test_the_key_named_is_one_key(name: str, found: list[str], expected: str) -> None:
    if expected == OLD:
        assert chosen_key("pis@example.org", found) == OLD
    else:
        with pytest.raises(Refusal, match=re.escape(expected)):
            chosen_key("pis@example.org", found)


# The served suite is dated NOW - DAY; "legacy" is a record written before the interval was kept,
# "none" no record at all, a number the interval the record keeps.
SERVED = NOW - DAY
VALID_FOR = [
    # (name, published Valid-Until, record, option, days or the refusal's words, words said)
    ("off and not asked", None, "none", None, None, ""),
    ("asked", None, "none", 14, 14, ""),
    ("ten years at most", None, "none", 3650, 3650, ""),
    ("more refused, before a 32-bit count wraps it into the past", None, "none", 36500, "at most 3650 days", ""),
    ("one day more refused", None, "none", 3651, "at most 3650 days", ""),
    ("turned off, with a word", SERVED + 6 * DAY, 3, 0, None, "Valid-Until is turned off"),
    ("kept as last asked", SERVED + 7 * DAY, 7, None, 7, "Valid-Until stays on, 7 days"),
    # After a run whose clock was ahead, Valid-Until - Date is short: the record still says 3.
    ("kept as asked, not as a run ahead left it", SERVED + 2 * DAY - 13 * 3600, 3, None, 3, "stays on, 3 days"),
    ("kept as asked after a run ten days ahead", SERVED - 6 * DAY, 3, None, 3, "stays on, 3 days"),
    ("kept off as last asked", SERVED + 7 * DAY, 0, None, None, ""),
    ("read back from a record that predates it", SERVED + 7 * DAY, "legacy", None, 7, "stays on, 7 days"),
    ("read back without a record", SERVED + 7 * DAY, "none", None, 7, "stays on, 7 days"),
    ("read back as none: refused, never dropped", SERVED + 3600, "legacy", None, "which no run asks for", ""),
    ("read back as before the Date: refused", SERVED - 6 * DAY, "legacy", None, "which no run asks for", ""),
]


@pytest.mark.parametrize("name, until, kept, option, days, words", VALID_FOR, ids=[case[0] for case in VALID_FOR])
def test_valid_for(name: str, until: Optional[int], kept: object, option: Optional[int], days: object,
                   words: str) -> None:
    rec = None if kept == "none" else record(valid_for=None if kept == "legacy" else int(str(kept)))
    if isinstance(days, str):
        with pytest.raises(Refusal, match=re.escape(days)):
            run(folder(date=SERVED, valid_until=until), rec=rec, valid_for=option)
        return
    made = run(folder(date=SERVED, valid_until=until), rec=rec, valid_for=option)
    assert made.valid_for == days
    assert words in " ".join(made.notes + made.warnings)


def test_a_folder_published_afresh_takes_no_interval_of_the_one_gone() -> None:
    made = run(EMPTY, rec=record(valid_for=7))
    assert made.set_aside and made.valid_for is None


# --- Suites and URLs -------------------------------------------------------------------------

SUITES = [
    # (name, built, published suites, new, kept, warned)
    ("both built", {12, 13}, folder(), (12, 13), (), False),
    ("one built, the other published: signed anew as it is", {12}, Published(suites={"trixie": suite("trixie")}),
     (12,), (13,), False),
    ("none built: the published suites signed anew, with a word", set(), folder(), (), (12,), True),
]


@pytest.mark.parametrize("name, built, published, new, kept, warned", SUITES, ids=[case[0] for case in SUITES])
def test_suites(name: str, built: set[int], published: Published, new: tuple[int, ...], kept: tuple[int, ...],
                warned: bool) -> None:
    made = run(published, OLD, machine(OLD, built=frozenset(built)))
    assert (made.new_suites, made.kept_suites) == (new, kept)
    assert any("signed anew" in w for w in made.warnings) == warned


URLS = [
    ("http://127.0.0.1:8080/glowdial", "http://127.0.0.1:8080/glowdial"),
    ("https://pis.example.org/glow dial", "https://pis.example.org/glow%20dial"),
    ("https://pis.example.org/glow%20dial/", "https://pis.example.org/glow%20dial/"),
    ("file:/media/usb/repository", "file:/media/usb/repository"),
    ("mirror+file:/etc/mirrors.txt", "mirror+file:/etc/mirrors.txt"),
    ("mirror+file:", None),
    ("mirror+http://mirror.example.org/list", "mirror+http://mirror.example.org/list"),
    ("tor+https://onion.example/x", "tor+https://onion.example/x"),
    (None, "file:/srv/glowdial"),
    ("ftp://127.0.0.1/glowdial", None),
    ("http://", None),
    ("pis.example.org/glowdial", None),
    ("https://pis.example.org/glowdial?lab=2", None),
    ("https://pis.example.org/glowdial#lab", None),
    ("https://pis.example.org/glow%3Fdial", "https://pis.example.org/glow%3Fdial"),
]


@pytest.mark.parametrize("url, entry", URLS)
def test_urls(url: Optional[str], entry: str) -> None:
    if entry is None:
        with pytest.raises(Refusal, match="apt reaches no repository"):
            entry_url(url, FOLDER)
    else:
        assert entry_url(url, FOLDER) == entry


def test_a_folder_path_is_percent_encoded() -> None:
    assert entry_url(None, "/home/pi/100% pis") == "file:/home/pi/100%25%20pis"


ARCHITECTURES = [
    # (the suite's packages, the architectures its Release names)
    (["glowline_1_armhf.deb", "glowdial_1_armhf.deb", "glowline_1_arm64.deb", "glowdial-archive-keyring_1_all.deb"],
     ["armhf", "arm64"]),
    (["glowline_1_amd64.deb", "glowline-dbgsym_1_arm64.deb", "glowline_1_amd64.buildinfo"], ["amd64"]),
    (["glowdial-archive-keyring_1_all.deb"], []),
]


@pytest.mark.parametrize("files, served", ARCHITECTURES)
def test_the_release_names_only_the_architectures_served(files: list[str], served: list[str]) -> None:
    assert served_architectures([Path(f) for f in files]) == served
