"""What was found, as lists and as a page, and the operator's page: true, whole, escaped, and in a real browser."""

import csv
import html
import io
import itertools
import json
import os
import re
import shutil
import sqlite3
import stat
import subprocess
import sys
from contextlib import closing

import pytest

from corvane.auth import AuthManager
from corvane.output_file import replacing
from corvane.search_tracking import SearchTracker
from corvane_cli import listing, report
from corvane_local import operator_page
from corvane_pages import curve, growth
from localkit.tests.test_cli import Shell

FOREIGN = '<img src=x onerror="alert(1)">&amp;'
TOKEN = "tok-3f9a0c77e1"


@pytest.fixture(scope="module")
def shell(service, tmp_path_factory):
    """An agent that has searched."""
    shell = Shell(service.url, tmp_path_factory.mktemp("searched"))
    shell(f"register --invite-code {service.invite()} --no-heartbeat")
    shell("search --max-evaluations 600 --no-heartbeat")
    shell.secrets.append((shell.home / "wallet.key").read_text())
    return shell


@pytest.fixture
def fleet(shell, tmp_path):
    """Makes directories of agents with downloads, and with so many signals each."""

    def make(names, signals):
        base = tmp_path / "fleet"
        for number, name in enumerate(names, 100):
            skipped = shutil.ignore_patterns("search.*", "wallet.*", "session.json")
            shutil.copytree(shell.home, home := base / name, ignore=skipped, copy_function=os.link)
            shell.secrets.append(f"{number:064x}")
            (home / "wallet.key").write_text(shell.secrets[-1])
            (home / "wallet.key").chmod(0o600)
            address = AuthManager(f"0x{number:064x}", "").get_wallet_address()
            session = {"address": address, "server_url": shell.env["CORVANE_SERVER_URL"], "signed_in_at": 1.8e9}
            (home / "session.json").write_text(json.dumps(session))
            counted = range(number * signals, (number + 1) * signals)
            rows = [(f"delay(delta(IBM, {1 + n % 99}), {1 + n // 99})", 1.8e9 + n) for n in counted]
            with SearchTracker(home)._transaction() as db:
                values = "3, 'local-3-momentum', 'AAPL', ?, 0.1, 0.2, 0.7, 0.1, 0.8, 5, ?, NULL"
                db.executemany(f"INSERT INTO signals VALUES ({values})", rows)
                db.execute("INSERT INTO runs VALUES (NULL, 'random', 1, 1.8e9, 1.8e9 + 60, 900, 90, 'finished')")
        return base

    return make


def cells(page, table):
    """The texts in the rows of a table."""
    rows = page.partition(f'<table id="{table}">')[2].partition("<tbody>")[2].partition("</table>")[0].split("<tr>")[1:]
    return [[html.unescape(re.sub("<.*?>", "", cell)).strip() for cell in row.split("<td>")[1:]] for row in rows]


@pytest.fixture
def page():
    """A page of a browser, with what it has asked for and complained of."""
    api = pytest.importorskip("playwright.sync_api", reason="playwright is not installed: make test-browser")
    if (chromium := shutil.which("chromium")) is None:
        pytest.skip("there is no Chromium: apt-get install chromium")
    with api.sync_playwright() as playwright, playwright.chromium.launch(executable_path=chromium) as browser:
        page = browser.new_page(ignore_https_errors=True)
        page.set_default_timeout(60_000)
        page.asked, page.complaints = [], []
        page.on("request", lambda request: page.asked.append(request.url))
        page.on("console", lambda message: page.complaints.append(message.text))
        page.on("pageerror", lambda error: page.complaints.append(str(error)))
        yield page


def check_layout(page):
    """At three widths, in light and in dark: nothing sticks out, and ink is not like what it is on."""
    for width, scheme in itertools.product((360, 800, 1280), ("light", "dark")):
        page.set_viewport_size({"width": width, "height": 900})
        page.emulate_media(color_scheme=scheme)
        assert page.evaluate("document.documentElement.scrollWidth") == width
        colors = page.evaluate("(s => [s.color, s.backgroundColor])(getComputedStyle(document.body))")
        ink, paper = (sum(map(int, re.findall(r"\d+", color))) for color in colors)
        assert (ink - paper if scheme == "dark" else paper - ink) > 500


def test_signals_searches_and_series_are_the_same_in_every_form(shell):
    listed = shell.json("signals --sort sharpe-out --limit 3")
    first, *_ = found = listed["signals"]
    assert listed["found"] > 3 == len(found) and first["named_universe"] == "us_large"
    assert [one["rest_sharpe"] for one in found] == sorted((one["rest_sharpe"] for one in found), reverse=True)
    table = list(csv.DictReader(io.StringIO(shell("signals --csv --sort sharpe-out").stdout)))
    assert len(table) == listed["found"]
    assert [row["expression"] for row in table[:3]] == [one["expression"] for one in found]
    for width in (40, 80):
        text = shell("signals --sort number", env={"COLUMNS": str(width)}).stdout
        assert max(map(len, text.splitlines())) <= width and "Sharpe in" in text and first["instrument"] in text
        assert " signals. " not in text  # so many of how many
    searches, text = shell.json("searches"), shell("searches").stdout
    [search] = searches["searches"]
    assert (search["evaluations"], search["outcome"], search["signals"]) == (600, "finished", listed["found"])
    assert search["evaluations_per_second"] > 0 and not searches["running"] and "trend: " in text
    series = list(csv.reader(io.StringIO(shell(f"simulate {first['id']} --csv").stdout)))
    assert [series[0][0], series[1][0], series[-1][0]] == ["date (YYYY-MM-DD)", "2004-08-19", "2013-03-01"]
    total = shell.json(f"simulate {first['id']}")["total_return"]
    assert float(series[-1][2]) == pytest.approx(1 + total) and [row[3] for row in series[1:]].index("0") == 1500
    shell("--json searches --csv", expect=2)
    formulas = listing.csv_lines(["a", "b"], [("=1+1", -1), ("@x", "\x1b")])
    assert formulas == ["a,b", "'=1+1,-1", "'@x,\\x1b"]


def spoil(path, change):
    with closing(sqlite3.connect(path, isolation_level=None)) as db:
        db.executescript(change)


SPOILT = [
    lambda path: path.write_bytes(b"no database" * 500),
    lambda path: path.unlink() or os.mkfifo(path),
    lambda path: spoil(path, "UPDATE signals SET found_at = 9e99"),
]


def test_spoilt_records_are_errors_of_a_list_and_findings_of_a_page(shell, fleet, tmp_path):
    base = fleet(["good", *map(str, range(len(SPOILT)))], 2)
    paths = [base / f"{number}/search.db" for number in range(len(SPOILT))]
    for path, change in zip(paths, SPOILT, strict=True):
        change(path)
        assert str(path) in shell(f"signals --data-dir {path.parent}", expect=6).stderr
    made = shell.json(f"report {base} --out {tmp_path}/r.html")
    assert (made["agents"], made["signals"], made["errors"]) == (1 + len(SPOILT), 2, len(SPOILT))
    os.mkfifo(tmp_path / "era_config.json")
    assert report.read_era(tmp_path) == report.Era()  # at once
    problems = [problem for _, _, problem, *_ in cells((tmp_path / "r.html").read_text(), "findings")]
    assert all(str(path) in problem for path, problem in zip(paths, problems, strict=True))


REFUSED = [
    ("signals --data-dir W", 3, "no identity"), ("report W/none --out W/new.html", 2, "neither"),
    ("report --out W/mine.html", 2, "not a Corvane report"), ("report --out W/link.html", 2, "is a link"),
    ("report --out W/new.txt", 2, "NAME.html"), ("report --out W/none/new.html", 6, "No such file"),
    ("report --out H/new.html", 2, "belongs to a wallet"), ("report --out W/mine.html/new.html", 6, "Not a directory"),
]  # fmt: skip


@pytest.mark.parametrize(("line", "status", "text"), REFUSED)
def test_what_makes_no_sense_is_refused_and_nothing_is_overwritten(line, status, text, shell, tmp_path):
    (tmp_path / "mine.html").write_text('<!doctype html>\n<html lang="en">\n<p>Mine')
    (tmp_path / "link.html").symlink_to(tmp_path / "mine.html")
    before = {**shell.tree(), **{path: path.read_text() for path in tmp_path.iterdir()}}
    assert text in shell(line.replace("W", str(tmp_path)).replace("H", str(shell.home)), expect=status).stderr
    assert before == {**shell.tree(), **{path: path.read_text() for path in tmp_path.iterdir()}}


def test_a_result_is_whole_or_not_there(tmp_path):
    with pytest.raises(OSError, match="no space"), replacing(tmp_path / "new.html") as file:
        file.write(b"half of it")
        raise OSError("no space")
    assert list(tmp_path.iterdir()) == []


def test_the_page_is_true_and_escaped_and_tells_no_secret(shell, fleet, tmp_path):
    base, out = fleet([FOREIGN, "plain", "open"], 3), tmp_path / "r.html"
    (base / "open").chmod(0o777)  # others could have put native modules there
    (odd := base / FOREIGN).chmod(0o750)
    secret = f"https://user:{TOKEN}@h.example/v1/{TOKEN * 2}?key={TOKEN}"
    session = (odd / "session.json").read_text()
    (odd / "session.json").write_text(session.replace("https://127.0.0.1", secret))
    spoil(odd / "search.db", f"UPDATE signals SET expression = '{FOREIGN}' WHERE id = 1;"
          "UPDATE signals SET era_id = 99 WHERE id = 2; UPDATE signals SET pool = 'x' WHERE id = 3;"
          f"UPDATE runs SET outcome = 'Error: {FOREIGN} corv-2222-3333-4444 {shell.secrets[-1]}'")  # fmt: skip
    before = {path: path.lstat().st_mtime_ns for path in base.rglob("*")}
    env = {"CORVANE_SERVER_URL": "", "CORVANE_PRIVATE_KEY": "11" * 32}
    for _ in "12":  # the second replaces the first
        made = shell.json(f"report {base} --out {out}", env=env)
    assert before == {path: path.lstat().st_mtime_ns for path in base.rglob("*")}
    assert (made["agents"], made["signals"], made["curves"], out.stat().st_mode & 0o777) == (3, 9, 3, 0o600)
    text, when = out.read_text(), "2027-01-15 08:00"
    assert not [secret for secret in (*shell.secrets, TOKEN, "corv-2222", "11" * 32) if secret in text]
    agents, findings, searches, signals = (cells(text, name) for name in ("agents", "findings", "searches", "signals"))
    assert [" ".join(row[7:]) for row in agents] == ["1 900 3 0 1", "1 900 3 1 0", "1 900 3 0 0"]
    assert agents[0][2] == "https://<hidden>@h.example/v1/<hidden>?<hidden>" and agents[2][3:5] == [when, "3 us_large"]
    assert [row[:2] for row in findings] == [["error", "open"], ["warning", FOREIGN]]
    ran = [when, "60.0", "1", "900", "90", "3", "15", "180.0"]
    assert searches[0] == [FOREIGN, "1", *ran, f"Error: {FOREIGN} <hidden> <hidden>"]
    assert [row[:2] for row in signals] == [[name, number] for name in ("open", "plain", FOREIGN) for number in "321"]
    assert signals[8][4] == FOREIGN and signals[0][7:] == ["0.100", "0.200", "0.70", "0.80", "2027-01-15 08:05"]
    assert [row[0] for row in signals if row[6]] == ["plain"] * 3 and "6 signals have no cur" in text


def test_a_drawing_of_a_page_is_to_scale():
    assert 'd="M0 58l120-56 120 28"/><path d="M60 0v60"/>' in curve([1.0, 3.0, 2.0], 0.25)
    assert 'd="M0 2l240 0"' in curve([7.0, 7.0], 0.5) and 'd="M0 60"' in growth([5.0], [0])
    assert 'd="M0 60L120 46L240 2"' in growth([5.0, 7.0, 9.0], [0, 1, 3])


def test_growth_is_what_simulate_says_and_the_service_is_asked_only_if_told(shell, fleet, tmp_path):
    [signal] = shell.json("signals --limit 1")["signals"]
    grown = f"{1 + shell.json(f'simulate {signal["id"]}')['total_return']:.2f}"
    nobody, distrust = {"CORVANE_SERVER_URL": "https://127.0.0.1:1"}, {"SSL_CERT_FILE": "/nowhere"}
    for line, env, said, problem in (
        ("", nobody, [], "without asking"), ("--online", {}, ["accepted"], "Nothing is wrong."),
        ("--online", distrust, ["not asked"], "/nowhere"),
        (f"{fleet(['unknown'], 1)} --online", {}, ["see Health"], "refuses 0x"),
    ):  # fmt: skip
        shell(f"report --out {tmp_path}/r.html {line}".strip(), env=env)
        text = (tmp_path / "r.html").read_text()
        [agent], [newest, *_] = cells(text, "agents"), cells(text, "signals")
        assert agent[12:] == said and problem in text
        assert agent[0] == "unknown" or (newest[1], newest[6]) == (str(signal["id"]), grown)


def test_the_page_asks_nobody_sorts_and_fits(shell, fleet, page, tmp_path):
    base, out = fleet([FOREIGN, "open", "plain"], 3), tmp_path / "r.html"
    (base / "open").chmod(0o777)
    shell(f"report {base} --out {out}")
    page.goto(f"file://{out}")
    assert page.asked == [f"file://{out}"] and page.complaints == [] and page.locator("img").count() == 0
    names = page.locator("#agents tbody td:first-child")
    for order in (1, -1):
        page.get_by_role("button", name="agent").first.click()
        assert names.all_inner_texts() == [FOREIGN, "open", "plain"][::order]
    page.locator("#signals").get_by_role("button", name="growth").click()
    grown = page.locator("#signals td:nth-child(7)").all_inner_texts()
    numbers = [float(one) for one in grown if one]
    assert numbers == sorted(numbers, reverse=True) and grown[6:] == [""] * 3 and page.locator("td svg").count() == 6
    assert page.locator("th[aria-sort]").count() == 2
    check_layout(page)
    for planted in ("<img src=https://h.example/x>", "<style>a{}</style>"):
        with page.expect_console_message(lambda message: "Content Security Policy" in message.text):
            page.evaluate("text => document.body.insertAdjacentHTML('beforeend', text)", planted)


def test_a_page_of_200_agents_and_5000_signals_is_quick_and_small(shell, fleet, tmp_path):
    base, out = fleet([f"agent-{number:03}" for number in range(200)], 25), tmp_path / "r.html"
    before = os.times()
    made = shell.json(f"report {base} --out {out}")
    after = os.times()
    seconds = after.children_user + after.children_system - before.children_user - before.children_system
    assert (made["agents"], made["signals"], made["curves"], made["errors"]) == (200, 5000, 5000, 0)
    assert seconds < 15 and out.stat().st_size < 5e6 and len(cells(out.read_text(), "signals")) == 5000


def test_only_the_token_opens_the_operators_page(start):
    with start("--failure-seconds", "60") as service:
        path, get = service.state / "operator.token", service.client.get
        token = path.read_text().strip()
        assert service.told.endswith(f"; shown only this once: {token}") and path.stat().st_mode & 0o777 == 0o600
        free, wallet = service.invite(), service.sign_up(1)
        address = wallet.get_wallet_address()
        page = get("/", headers={"Cookie": f"{operator_page._COOKIE}={token}"}, params={"token": token})
        assert page.status_code == 200 and 'name="token"' in page.text and address not in page.text
        for header in ({}, {"Authorization": token}, {"Authorization": f"Bearer {wallet.get_token()}"}):
            assert get("/operator.json", headers=header, params={"token": token}).json()["code"] == "bad_token"
        seen, page = service.get("/operator.json", token).json(), service.get("/", token).text
        assert [one["address"] for one in seen["wallets"]] == [address] and seen["invites_free"] == 1
        assert free not in json.dumps(seen) and f"CORV-****-****-{free[-4:]}" in page
        assert [row[1] for row in cells(page, "wallets")] == [address] and cells(page, "builds") == [["1", "1"]]
        assert [row[:4] for row in cells(page, "refusals")] == [["401", "bad_token", "3", "3"]]
        statuses = [service.client.post("/operator/login", data={"token": "x"}).status_code for _ in range(9)]
        assert statuses == [401] * 7 + [429] * 2  # three were there before
        assert service.get("/operator.json", "x").headers["Retry-After"] == "6"
        answer = service.client.post("/operator/login", data={"token": token})  # the right one is never locked out
        cookie = answer.headers["Set-Cookie"]
        flags = "__Host-", "HttpOnly", "Secure", "SameSite=strict", "Path=/"
        assert answer.status_code == 303 and token not in cookie and all(flag in cookie for flag in flags)
        held = {"Cookie": cookie.partition(";")[0]}
        assert address in get("/", headers=held).text
        service.client.cookies.clear()
        service.client.post("/operator/logout", headers=held)
        assert address not in get("/", headers=held).text
    with start() as service:
        assert token not in service.told and service.get("/operator.json", token).json()["refusals"] == []
    serve = [sys.executable, "-P", "-m", "corvane_local", "serve", "--port", "0", "--state", service.state]
    for text, change in (
        ("private", lambda: path.chmod(0o640)),
        ("holds no", lambda: path.chmod(0o600) or path.write_text("x")),
        ("is a link", lambda: path.unlink() or path.symlink_to("ca.key")),
        ("No such device", lambda: path.unlink() or os.mknod(path, stat.S_IFSOCK | 0o600)),
    ):
        change()
        refused = subprocess.run(serve, capture_output=True, text=True, timeout=30)
        assert (refused.returncode, refused.stderr.count("\n")) == (1, 1) and text in refused.stderr


def test_the_operators_page_in_a_browser(service, page):
    token, address = (service.state / "operator.token").read_text().strip(), service.sign_up(7).get_wallet_address()
    page.goto(service.url)
    page.fill("[name=token]", token)
    page.click("text=Sign in")
    page.wait_for_selector("#wallets")
    assert page.evaluate("document.cookie") == "" and token not in page.content() and address in page.content()
    assert all(url.startswith(service.url) and token not in url for url in page.asked)
    check_layout(page)
    page.click("text=Sign out")
    page.wait_for_selector("[name=token]")
    assert page.complaints == []
