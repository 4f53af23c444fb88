# SPDX-License-Identifier: MIT
"""The cloud-init fragment: YAML that cloud-init reads, a script that the shell reads, whatever the
URL holds, and the service that runs it."""

from __future__ import annotations

import subprocess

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
