"""What reaches a terminal: no control characters, no secrets; addresses and digests stay readable."""

import json
import re
from pathlib import Path

import pytest

from corvane_cli import display
from corvane_cli.identity import KeyFile

KEY, DIGEST = "ab" * 32, "cd" * 32
FOREIGN = {
    "\x1b[2J\rNext: rm -rf /\n": "\\x1b[2J\\rNext: rm -rf /\\n",
    "\x00\x07\x7f\x85\x9b2J": "\\x00\\x07\\x7f\\x85\\x9b2J",
    "a\u202egnp.exe\u2066\u200f\u2028\u2029": "a\\u202egnp.exe\\u2066\\u200f\\u2028\\u2029",
    "\udc80 \u00e9 \u4e2d \U0001f600": "\\udc80 \u00e9 \u4e2d \U0001f600",
}
GIVEN = [
    KEY, "0x" + KEY, KEY + "0", KEY[:-4], f"x{KEY}y", f"--server-url={KEY}", KEY.upper(), f"https://{KEY}.x",
    "https://user:pass word'/x@h.example", "user:pass@h.example", "https://user:pa@ss@h.example/",
]  # fmt: skip
READABLE = ["0x" + "ab" * 20, f"expected {DIGEST}, got {'ef' * 32}", "https://h.example:8443/a", "CORV-2222-3333-4444"]


@pytest.fixture(autouse=True)
def secrets(monkeypatch):
    monkeypatch.setattr(display, "_secrets", set())


@pytest.mark.parametrize("foreign", FOREIGN)
def test_foreign_text_is_one_line_that_controls_nothing(foreign):
    assert display.one_line(foreign) == FOREIGN[foreign]
    text = display.as_json({foreign: [foreign, (foreign,)]})
    assert json.loads(text) == {foreign: [foreign, [foreign]]} and text.isascii() and text.isprintable()


@pytest.mark.parametrize("given", GIVEN)
def test_what_was_handed_over_is_hidden_wherever_it_comes_back(given):
    display.remember(given)
    for back in (given, given.lower(), f"No such command {given!r}.", f"{given}{given}"):
        for shown in (display.one_line(back), display.as_json([back]), display.as_json({back: ()})):
            assert display.HIDDEN in shown and not re.search(f"{KEY[:40]}|pass|pa@|user", shown, re.I)


def test_the_rest_stays_readable():
    display.remember(KEY)
    for text in READABLE:
        assert display.one_line(text) == text and display.as_json(text) == json.dumps(text)
    assert display.one_line("GET https://user:password@h.example/x failed") == "GET https://<hidden>@h.example/x failed"


def test_what_lies_at_the_path_of_a_key_does_not_show_it():
    assert KEY not in repr(KeyFile(Path("wallet.key"), "good", KEY.encode()))
