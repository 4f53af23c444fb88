# SPDX-License-Identifier: MIT
"""The cloud-init fragment: YAML that cloud-init reads, a script that the shell reads, whatever the
URL holds, and the service that runs it."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest
import yaml

from glowrepo.cloudinit import SCRIPT, SERVICE, UNIT, fragment

KEYS = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEZ\n=abcd\n-----END PGP PUBLIC KEY BLOCK-----\n"


@pytest.mark.parametrize("url", ["https://pis.example.org/glowdial", "file:/media/usb/it's%20here",
                                 "http://127.0.0.1:8080/a;b&c$(d)"])
def test_the_fragment_reads_as_cloud_config_and_shell(url: str) -> None:
    text = fragment(13, url, ["A" * 40, "B" * 40], KEYS)
    assert text.startswith("#cloud-config\n")
    config = yaml.safe_load(text)
    # Run through sh, from a file system that keeps it, never executed from /run (noexec).
    assert config["runcmd"] == [["sh", SCRIPT]] and set(config) == {"write_files", "runcmd"}
    [script] = [f["content"] for f in config["write_files"] if f["path"] == SCRIPT]
    [unit] = [f["content"] for f in config["write_files"] if f["path"] == SERVICE]
    assert unit == UNIT.read_text() and f"ExecStart=/bin/sh {SCRIPT} --attempt" in unit
    assert subprocess.run(["sh", "-n"], input=script, text=True).returncode == 0
    # The script's URL is the URL, word for word, and its keys those given.
    said = subprocess.run(["sh", "-c", script.split("\nsay()")[0] + '\nprintf %s "$url"'],
                          capture_output=True, text=True).stdout
    assert said == url
    assert KEYS.strip() in script and f"fingerprints='{'A' * 40} {'B' * 40}'" in script
    # The suite a Debian 13 machine reads is trixie's, by its codename, as apt names suites.
    assert "\ncodename='trixie'\n" in script


APT_SAYS = [
    # (what apt said, the cause the try names)
    ("W: GPG error: http://127.0.0.1:8080/lab trixie InRelease: The following signatures couldn't be verified because"
     " the public key is not available: NO_PUBKEY 3A1B2C3D4E5F6071", "is not signed by a key of this fragment"),
    ("W: OpenPGP signature verification failed: http://127.0.0.1:8080/lab trixie InRelease: Sub-process"
     " /usr/bin/sqv returned an error code (1), error message is: Missing key 5F5762C0DC53F5DC13DA2BB52E0CA6FCF6CBBC1E,"
     " which is needed to verify signature.\nE: The repository 'http://127.0.0.1:8080/lab trixie InRelease' is not"
     " signed.", "is not signed by a key of this fragment"),
    ("E: Release file for http://127.0.0.1:8080/lab/dists/trixie/InRelease is not valid yet (invalid for another"
     " 199d 23h 2min 1s). Updates for this repository will not be applied.", "is behind the repository's date"),
    ("E: Sub-process /usr/bin/sqv returned an error code (1), error message is: Error: Not live until"
     " 2027-01-03T10:00:00Z", "is behind the repository's date"),
    ("E: Release file for http://127.0.0.1:8080/lab/dists/trixie/InRelease is expired (invalid since 3d 2h 1min 0s).",
     "is expired"),
    ("W: Failed to fetch http://pis.lab/dists/trixie/InRelease  Temporary failure resolving 'pis.lab'",
     "does not resolve"),
    ("E: Failed to fetch http://127.0.0.1:8080/lab/dists/trixie/InRelease  Could not connect to 127.0.0.1:8080"
     " (127.0.0.1). - connect (111: Connection refused)", "cannot be reached"),
    ("E: The repository 'http://127.0.0.1:8080/lab trixie Release' does not have a Release file.",
     "serves no trixie suite"),
    ("W: GPG error: http://127.0.0.1:8080/lab trixie InRelease: The following signatures were invalid: BADSIG"
     " 3A1B2C3D4E5F6071 lab", "does not carry a good signature"),
    ("E: Something apt has not said before", "cannot be read (apt's lines above say why)"),
]


@pytest.mark.parametrize("apt, cause", APT_SAYS, ids=[case[1] for case in APT_SAYS])
def test_a_failed_try_names_the_cause_apt_gives(apt: str, cause: str, tmp_path: Path) -> None:
    script = fragment(13, "http://127.0.0.1:8080/lab", ["A" * 40], KEYS)
    [body] = [f["content"] for f in yaml.safe_load(script)["write_files"] if f["path"] == SCRIPT]
    (tmp_path / "apt.log").write_text(f"Hit:1 http://deb.example trixie InRelease\n{apt}\n")
    # The script's definitions, and the one asked.
    definitions = body.split("\n# wait_for_clock:")[0]
    said = subprocess.run(["sh", "-c", definitions + '\napt_cause "$0"', str(tmp_path / "apt.log")],
                          capture_output=True, text=True)
    assert said.returncode == 0 and cause in said.stdout, said.stdout + said.stderr
