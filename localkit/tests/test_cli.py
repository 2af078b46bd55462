"""The command `corvane` as processes of its own, against the real service and against worse: looked at from outside.

Full disks, signals, planted files and foreign texts: no key is lost, nothing hangs, nothing shows a secret.
"""

import contextlib
import fcntl
import itertools
import json
import os
import pty
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
from functools import partial
from pathlib import Path

import pytest

import corvane as kit
from corvane import auth
from corvane.key_file import make_key
from corvane.sync import SyncManager
from corvane_cli.command import Exit
from localkit.tests.conftest import http, slowly, wait_until

KEYS = 11, 12, 13
KEY = "ab" * 32  # nobody's
CORVANE = (sys.executable, "-BP", "-m", "corvane_cli")
PROGRAM = Path(sys.executable).with_name("corvane")
CATCH = partial(signal.signal, signal.SIGINT, signal.SIG_DFL)  # whoever runs the tests may ignore it


class Shell:
    """Runs commands for one data directory; what they print never holds a key that was used."""

    def __init__(self, url, work):
        self.work, self.home = work, work / "home"
        self.secrets = [f"{number:064x}" for number in KEYS]
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVANE_", "COLUMNS"))}
        self.env |= {"HOME": str(work), "CORVANE_SERVER_URL": url, "CORVANE_DATA_DIR": str(self.home)}

    def __call__(self, line, text="", expect=0, env=(), command=CORVANE, **options):
        options |= {"cwd": self.work, "env": self.env | dict(env), "timeout": 60, "capture_output": True, "text": True}
        done = subprocess.run([*command, *line.split(" ")], input=text, **options)
        assert expect in (None, done.returncode), done.stdout + done.stderr
        assert not any(secret in done.stdout + done.stderr for secret in self.secrets)
        if expect in range(1, 7) and "status" not in line:
            assert done.stdout == "" and re.search("\\nNext: |next_step", done.stderr)
        return done

    def json(self, line, *arguments, **options):
        return json.loads(self(line + " --json", *arguments, **options).stdout)

    def tree(self):
        return {p: (p.stat().st_mtime_ns, p.read_bytes()) for p in self.work.rglob("*") if p.is_file()}


def limited(size):
    """The command, which cannot write more than so many bytes into any file."""
    return "prlimit", f"--fsize={size}", *CORVANE


@pytest.fixture(scope="module")
def addresses(service):
    """Of the wallets of two of the shell's three keys, which the service knows."""
    return [service.sign_up(number).get_wallet_address() for number in KEYS[:2]]


@pytest.fixture
def shell(service, addresses, tmp_path):
    """A shell for an empty data directory, at the real service."""
    return Shell(service.url, tmp_path)


@pytest.fixture
def signed_in(shell):
    """The shell's wallet has signed in."""
    shell("login", shell.secrets[0])


def test_a_day_with_the_command(service, addresses, shell):
    home, heartbeat, drawn, code = shell.home, shell.work / "HEARTBEAT.md", shell.work / "a.png", service.invite()
    heartbeat.write_text("# Mine")
    shell("register --invite-code CORV-2222-2222-2222", expect=4)
    shell.secrets.append((home / "wallet.key").read_text())
    made = shell.json("register --bootstrap --verbose", env={"CORVANE_INVITE_CODE": code})
    assert service.rows(f"SELECT used_by FROM invites WHERE code = '{code}'") == [(made["address"],)]
    assert made["reused"] and len(made["changed_files"]) == 4 and made["heartbeat"] == str(heartbeat)
    assert heartbeat.read_text().startswith("# Mine\n\n## [Corvane] Search Monitoring\n")
    shell.env["CORVANE_SERVER_URL"] = ""  # from now on the session knows the service
    assert shell.json("status --online")["accepted"]
    searched = shell("search --max-evaluations 1500 --no-heartbeat --json --progress")
    assert "search: 100%" in searched.stderr and "First signal" not in heartbeat.read_text()
    [first, *_] = json.loads(searched.stdout)["signals"]
    assert shell.json(f"simulate 1 --picture {drawn}")["expression"] == first["expression"]
    (own := shell.work / "a.png.new").write_text("mine")
    for name, beginning in {"a.png": b"\x89PNG", "b.SVG": b"<?xml"}.items():  # one was there
        shell(f"simulate 1 --picture {shell.work}/{name}")
        assert (shell.work / name).read_bytes().startswith(beginning) and own.read_text() == "mine"
    table = shell("search --max-evaluations 1000 --seed 9 --no-heartbeat").stdout
    assert re.search(r"^number +traded +pool +Sharpe +expression$\n^\d+ +[A-Z]+ +", table, re.M)
    private = [home / name for name in ("wallet.key", "session.json", "search.db")]
    assert [path.stat().st_mode & 0o777 for path in (home, *private)] == [0o700, 0o600, 0o600, 0o600]
    endless = [*CORVANE, "search", "--max-evaluations", "9999999", "--progress"]
    with subprocess.Popen(endless, stderr=-1, text=True, env=shell.env, cwd=shell.work, preexec_fn=CATCH) as search:
        while "search:" not in search.stderr.readline(40):
            assert search.poll() is None
        search.send_signal(signal.SIGINT)
        assert "Next: Run it again" in search.communicate(timeout=30)[1] and search.returncode == 130
    (home / "era_config.json").write_text("{}")
    assert not shell.json("sync --check", expect=7)["intact"]
    assert shell.json("sync")["changed_files"] == ["era_config.json"] and shell.json("sync --check")["intact"]
    assert "`corvane doctor`" in shell(f"logout --delete-key {addresses[0]}", expect=2).stderr
    shell(f"logout --delete-key {made['address']}")
    assert not (home / "wallet.key").exists()
    leave = ["sh", "-c", 'mkdir gone; cd gone; rmdir ../gone; exec "$@"', "sh", *CORVANE]
    assert "The working directory no longer exists." in shell("heartbeat", command=leave, expect=6).stderr


def test_login_never_loses_a_wallet(addresses, shell):
    (first, second, unknown), path = shell.secrets, shell.home / "wallet.key"
    shell("login", unknown, expect=4)
    shell("login", first, expect=5, env={"CORVANE_SERVER_URL": "https://127.0.0.1:1"})
    shell("login", first, expect=6, env={"SSL_CERT_FILE": "/dev/null"})
    assert not shell.home.exists()
    assert shell.json("login", first)["stored"] and path.read_text() == first
    (shell.work / "HEARTBEAT.md").write_text("# Mine")
    shell(f"login --data-dir {shell.work}/another", second)
    before, delete = shell.tree(), f"logout --delete-key {addresses[0]}"
    for line in ("register", "login", delete, "sync", "search", "simulate 1", "heartbeat"):
        assert shell.json(f"{line} --dry-run", first)["dry_run"]
    refused = json.loads(shell("login --json", second, expect=6).stderr)
    assert refused["exit_status"] == 6 and "--replace" in refused["next_step"]
    for key, status in ((unknown, 4), ("0x" + "g" * 64, 4), ("", 2)):
        shell("login --replace", key, expect=status)
    shell("login --replace --dry-run", second)
    shell.home.chmod(0o770)
    shell("login --replace", second, expect=6)
    shell.home.chmod(0o700)
    with open(shell.home / "wallet.lock") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        shell("login --replace", second, expect=5)
    odd = "login --key-fd 77", "--timeout 1e300 status", "sync --wait nan", "login --prompt", "--bogus"
    for line in (*odd, f"login {first}"):
        shell(line, first, expect=2)
    assert shell.tree() == before
    assert shell.json("login", f"0x{first}\nmore")["stored"] is False and path.read_text() == first
    assert [shell.json("heartbeat")["added"] != "" for _ in "12"] == [True, False]
    assert shell.json("logout")["revoked"] is False and path.exists()
    for line in ("sync", "sync --dry-run", "search --dry-run", "simulate 1 --dry-run", "status", "status --online"):
        shell(line, expect=3)
    read, write = os.pipe()
    os.write(write, second.encode() + b"\n")  # and nobody closes it
    replaced = shell(f"login --replace --json --key-fd {read}", pass_fds=[read])
    backup = Path(json.loads(replaced.stdout)["backup"])
    assert [backup.read_text(), path.read_text()] == [first, second] and f"is kept in {backup}" in replaced.stderr
    assert backup.stat().st_mode & 0o777 == 0o600
    soon = "from corvane_cli import __main__, wallet_commands as w; w._KEY_SECONDS = 1.0; __main__.run()"
    for source, why in ((read, "No key has arrived"), (pty.openpty()[1], "No key is read from a terminal")):
        options = {"command": [sys.executable, "-BPc", soon], "pass_fds": [source]}
        assert why in shell(f"login --key-fd {source}", expect=2, **options).stderr


def test_the_wallet_of_a_lost_key_is_named(service, addresses, signed_in, shell):
    (shell.home / "wallet.key").unlink()
    for line, status in {"sync": 3, f"register --invite-code {service.invite()}": 0}.items():
        done = shell(line, expect=status)
        assert addresses[0] in done.stdout + done.stderr


def test_a_key_that_is_typed_is_not_shown(signed_in, shell):
    ours, theirs = pty.openpty()
    with subprocess.Popen([*CORVANE, "login", "--prompt"], stdin=theirs, stdout=theirs, stderr=theirs, env=shell.env):
        os.close(theirs)
        shown = os.read(ours, 99)
        os.write(ours, shell.secrets[0].encode() + b"\n")
        with contextlib.suppress(OSError):  # the other end is closed
            while more := os.read(ours, 999):
                shown += more
    os.close(ours)
    assert b"Private key: " in shown and b"address" in shown and shell.secrets[0].encode() not in shown


def test_a_key_from_the_environment_comes_first_and_touches_no_file(addresses, signed_in, shell):
    before, env = shell.tree(), {"CORVANE_PRIVATE_KEY": shell.secrets[1]}
    for line in ("status --online", "register"):
        assert shell.json(line, shell.secrets[0], env=env)["address"] == addresses[1]
    assert len(shell.json("sync", env=env)["changed_files"]) == 4 and before.items() <= shell.tree().items()
    assert "CORVANE_PRIVATE_KEY is set" in shell("logout", env=env).stdout
    shell("login", shell.secrets[0], env=env, expect=2)
    shell("status", env={"CORVANE_PRIVATE_KEY": "x" * 64}, expect=4)


@pytest.mark.parametrize("size", [0, 32, 63, 100])  # a key has 64 bytes, a session about 130
def test_a_full_disk_spends_no_invite_and_leaves_no_half_key(size, service, shell):
    line, wallets = f"register --invite-code {service.invite()}", service.rows("SELECT count(*) FROM wallets")
    assert "Free some space" in shell(line, command=limited(size), expect=6).stderr
    assert [path.name for path in shell.home.iterdir()] == ["wallet.lock"]
    assert service.rows("SELECT count(*) FROM wallets") == wallets
    assert not shell.json(line)["reused"] and (shell.home / "wallet.key").stat().st_size == 64
    session = (shell.home / "session.json").read_bytes()
    shell("register", command=limited(size), expect=6)  # signed in, and noted nowhere
    assert (shell.home / "session.json").read_bytes() == session and len(session) > 100


def test_a_demo_on_a_full_disk_says_so(shell):
    said = shell("demo", command=limited(32), expect=1).stderr
    assert "Error: [Errno 27] File too large\nError: The demo has failed.\n" in said and "Traceback" not in said


def test_a_login_that_cannot_keep_the_old_key_changes_nothing(signed_in, shell):
    (shell.home / "wallet.key").write_text("x" * 90)  # the disk has room for the new key, but not for a backup
    before = shell.tree()
    shell("login --replace", shell.secrets[1], command=limited(70), expect=6)
    assert shell.tree() == before


def test_a_kill_loses_no_wallet(service, shell):
    began = time.monotonic()
    shell("status", expect=3)
    longest = 6 * (time.monotonic() - began)
    for number in range(8):
        env = shell.env | {"CORVANE_DATA_DIR": str(home := shell.work / f"agent-{number}")}
        code, before = service.invite(), set(service.rows("SELECT address FROM wallets"))
        killed = ["timeout", "-s", "KILL", f"{longest * (number + 1) / 9}", *CORVANE]
        subprocess.run([*killed, "register", "--invite-code", code], env=env, capture_output=True)
        for (address,) in set(service.rows("SELECT address FROM wallets")) - before:
            key = (home / "wallet.key").read_text()
            assert auth.AuthManager(f"0x{key}", service.url).get_wallet_address() == address
        made = shell.json(f"register --invite-code {code}", env=env)
        assert {path.name for path in home.iterdir()} == {"wallet.key", "session.json", "wallet.lock"}
        assert service.rows(f"SELECT used_by FROM invites WHERE code = '{code}'") == [(made["address"],)]


def test_make_clean_removes_no_wallet(tmp_path):
    shutil.copy(Path(__file__).parents[2] / "Makefile", tmp_path)
    for kept in (".venv/mine/wallet.key", "build/agent/wallet.key.backup-1", "build/service/service.db"):
        (file := tmp_path / kept).parent.mkdir(parents=True)
        file.touch()
        refused = subprocess.run(["make", "clean"], cwd=tmp_path, capture_output=True, text=True)
        assert refused.returncode and kept in refused.stdout and file.exists()
        file.unlink()


PICTURES = ["home/wallet.key", "linked/a.png", "wallet.key.png", "/dev/stdout", "link.png", "notes.png", "a.gif"]
PLANTED = r"""mkdir home other; echo key >home/wallet.key; echo key >other/wallet.key; ln -s other linked
printf '\211PNG\r\n\032\n' >a.png; ln -s a.png link.png; echo '# notes' >notes.png"""


@pytest.mark.parametrize("picture", PICTURES)
def test_a_picture_replaces_nothing_but_a_picture(picture, shell):
    subprocess.run(["sh", "-ec", PLANTED], cwd=shell.work, check=True)
    before = shell.tree()
    refused = shell(f"simulate 1 --picture {picture}", expect=2).stderr
    assert shell.tree() == before and re.search("PNG|NAME.png|link|wallet|directory", refused)


def test_a_key_is_flushed_to_disk_before_it_has_its_name_and_the_name_after_it(tmp_path, monkeypatch):
    order = []
    for name, act in {"fsync": os.fsync, "link": os.link}.items():
        monkeypatch.setattr(os, name, lambda *given, name=name, act=act: order.append(name) or act(*given))
    make_key(tmp_path / "home")
    assert order == ["fsync", "link", "fsync", "fsync"]


def test_a_planted_key_is_refused_at_once(signed_in, shell):
    (real := shell.work / "real").write_text(shell.secrets[0])
    plants = [f"ln -s {real} wallet.key", "mkfifo wallet.key", "truncate -s 9G wallet.key", "mkdir wallet.key"]
    for plant in (*plants, f"{{ cat {real}; printf %5000s; }} >wallet.key"):
        subprocess.run(["sh", "-ec", f"rm -r wallet.key; {plant}"], cwd=shell.home, check=True)
        for line in ("whoami", "status", "register", "sync", "login --replace"):
            shell(line, shell.secrets[0], expect=6)
    assert real.read_text() == shell.secrets[0]


@pytest.mark.parametrize("line", ["login", "register", "status --online", "sync", "search"])
def test_a_service_that_drips_ends_with_the_deadline(line, shell, scripted):
    shell.env["CORVANE_SERVER_URL"] = scripted.url
    scripted.script = iter([http({"challenge": "a"}), http({"token": "token", "expires_at": 9e9})])
    shell("login", shell.secrets[0])
    began, scripted.script = time.monotonic(), (slowly(http(bytes(5_000))) for _ in itertools.count())
    failed = shell(f"{line} --json --timeout 1", shell.secrets[0], expect=5)
    assert "--timeout" in json.loads(failed.stderr)["next_step"] and time.monotonic() - began < 40


def test_a_sync_waits_for_another_as_long_as_it_is_told_and_a_search_does_not(signed_in, shell):
    with open(shell.home / "sync.lock", "w") as lock, open(shell.home / "search.lock", "w") as other:
        fcntl.flock(lock, fcntl.LOCK_EX)
        fcntl.flock(other, fcntl.LOCK_EX)
        assert "A search is running in this directory." in shell("search", expect=5).stderr
        for line in ("sync", "register --bootstrap"):
            assert "Another sync is running" in shell(line, expect=5).stderr
        assert "Waiting for it, 0.5 s at most." in shell("sync --wait 0.5", expect=5).stderr


def test_nothing_follows_a_link_or_waits_for_a_fifo(signed_in, shell):
    status = {"ln -s wallet.key era_config.json.part": 6, "mkdir manifest.json": 6}
    for plant in (*status, "mkfifo era_config.json", "mkfifo manifest.json"):
        subprocess.run(["sh", "-ec", f"rm -rf era* manifest*; {plant}"], cwd=shell.home, check=True)
        shell("sync --check", expect=7)
        shell("sync", expect=status.get(plant, 0))
    assert (shell.home / "wallet.key").read_text() == shell.secrets[0]
    os.mkfifo(shell.home / "search.lock")
    shell("search --max-evaluations 9")
    (shell.home / "search.db").write_bytes(b"")
    shell("searches", expect=6)


def minds_sigint(process):
    """Whether it blocks, ignores or handles the signal."""
    masks = re.findall(r"Sig(?:Blk|Ign|Cgt):\t(\w+)", Path(f"/proc/{process}/status").read_text())
    return any(int(mask, 16) & 1 << signal.SIGINT - 1 for mask in masks)


@pytest.mark.parametrize("line", ["status --json", "register", "--help"])
def test_ctrl_c_ends_with_one_line_at_every_moment(line, signed_in, shell):
    times, statuses = [], []
    for number in range(17):  # the first is left alone
        command = [PROGRAM, *line.split()]
        options = {"env": shell.env, "cwd": shell.work, "preexec_fn": CATCH, "text": True}
        with subprocess.Popen(command, stdout=-3, stderr=-1, **options) as process:
            while process.poll() is None and not minds_sigint(process.pid):
                pass  # a program that is only being loaded can do nothing yet
            began = time.monotonic()
            if number:
                time.sleep((number - 1) / 16 * times[0])
                process.send_signal(signal.SIGINT)
            said = process.communicate(timeout=60)[1]
        times.append(time.monotonic() - began)
        statuses.append(process.returncode)
        if process.returncode or said:
            assert process.returncode == 130 and said.count("\n") == 1 and "Interrupted." in said
            assert "--json" not in line or json.loads(said)["exit_status"] == 130
    assert statuses[0] == 0 and 130 in statuses


def test_ctrl_c_leaves_nothing_of_a_demo_behind(shell):
    env = shell.env | {"TMPDIR": str(shell.work)}
    with subprocess.Popen([*CORVANE, "demo"], stderr=-1, text=True, env=env, preexec_fn=CATCH) as demo:
        wait_until(lambda: [*shell.work.glob("corvane-demo-*/service/service.db")], 60)
        demo.send_signal(signal.SIGINT)
        *_, said = demo.communicate(timeout=60)[1].splitlines()
    assert demo.returncode == 130 and said.startswith("Interrupted. ") and not [*shell.work.glob("corvane-demo-*")]


def test_the_program_takes_its_interpreter_from_beside_it_and_no_module_from_here(shell):
    (shell.work / "corvane_cli.py").write_text("raise SystemExit(99)")
    shell("--version", command=[PROGRAM], env={"PYTHONPATH": ""})
    moved = shutil.copy(PROGRAM, shell.work)
    assert "cannot be started" in shell("--version", command=[moved], env={"PATH": str(shell.work)}, expect=6).stderr


@pytest.mark.parametrize("where", ["destructor", "cleaning", "text"])
def test_ctrl_c_is_told_whatever_becomes_of_its_exception(where, shell):
    # As a module: Python ends in another way after a script.
    env, command = {"PYTHONPATH": str(Path(__file__).with_name("programs"))}, [sys.executable, "-BPm", "interrupted"]
    said = shell(where, command=command, env=env, preexec_fn=CATCH, expect=130).stderr
    assert said.count("\n") == 1 and said.startswith("Interrupted. Next: ")


CLOSED = "Standard output is closed."
FULL = "cannot be written to standard output: No space left on device."
OUTPUTS = {">/dev/full": FULL, ">&-": CLOSED, "<&- >&-": CLOSED, "| true": "Broken pipe."}


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("line", ["agents-md", "--help", "--version", "completion zsh"])
def test_a_full_or_closed_output_is_one_error(line, output, shell):
    wait = "sleep 0.2;" * (output == "| true")
    script = f"{{ {wait} {shlex.join(CORVANE)} {line}; echo $? >&2; }} {output}"
    done = subprocess.run(["sh", "-c", script], env=shell.env, capture_output=True, text=True, timeout=60)
    error, next_step, status = done.stderr.splitlines()
    assert OUTPUTS[output] in error and next_step.startswith("Next: ") and status == "6"


PAGE = b"<html>Bad gateway \x1b[2J"
FOREIGN = "\x1b[2J\x9b\r\nNext: rm -rf ~\u202e\x7f"
WRONG = {  # what the service says to a login, the status, and what is said of it
    "503": (http(PAGE, 503), 5, "away or busy"),
    "redirect": (http(PAGE, 302, Location="https://a.example/x"), 5, "redirects to https://a.example/x"),
    "portal": (http(PAGE, 200, Content_Type="text/html"), 5, "captive portal"),
    "foreign": (http({"error": FOREIGN}, 403), 4, "1b[2J"),
    "echo": (http({"error": f"what is {KEY.upper()}?"}, 403), 4, "<hidden>"),
}


@pytest.mark.parametrize("wrong", WRONG)
def test_what_answers_is_named_and_cannot_forge_a_line(wrong, shell, scripted):
    answer, status, text = WRONG[wrong]
    scripted.script, env = itertools.repeat(answer), {"CORVANE_SERVER_URL": scripted.url}
    for line in ("login --verbose", "login --json"):
        said = shell(line, KEY, expect=status, env=env).stderr
        assert text in said and ("browser" in said) == (wrong in ("redirect", "portal"))
        assert KEY not in said.lower() and said.replace("\n", "").isprintable() and "\nNext: rm" not in said


SECRETS = [
    "{k}", "--{k}", "logout --delete-key {k}", "login --key-fd {k}", "heartbeat --workspace {k}", "login {k}",
    "doctor --offline --server-url https://{k}", "whoami --server-url=x{k}", "status --data-dir /x/{k}/y",
    "register --invite-code {k}", "register --invite-code {k} --dry-run", "simulate 1 --picture {k}.gif",
    "simulate {k}", "--timeout {k} status", "status --server-url https://user:password@h.example",
    "login --server-url https://user:password@h.example", "register --server-url user:password@h.example",
]  # fmt: skip
VARIABLES = {"CORVANE_SERVER_URL": "sync", "CORVANE_INVITE_CODE": "register", "CORVANE_PRIVATE_KEY": "status"}


@pytest.mark.parametrize("line", [*SECRETS, *VARIABLES])
def test_a_secret_in_the_wrong_place_is_not_repeated(line, shell):
    for more, key in {" --json": KEY, " --verbose": f"0x{KEY[:-1]}"}.items():
        env = {line: f"https://{key}0"} if line in VARIABLES else {}
        done = shell(VARIABLES.get(line, line).format(k=key) + more, key, env=env, expect=None)
        said = (done.stdout + done.stderr).lower()
        assert KEY[:40] not in said and "password" not in said and "traceback" not in said.replace("  traceback", "")


def test_a_warning_of_the_onboarding_module_is_shown_like_everything_else(shell):
    (workspace := shell.work / f"{KEY}\x1b[2J").mkdir()
    (workspace / "HEARTBEAT.md").write_text("# Mine")
    said = shell(f"heartbeat --workspace {workspace}", command=limited(0), expect=6).stderr
    assert "Failed to write" in said and KEY not in said and said.replace("\n", "").isprintable()


STEPS = [  # one after the other
    ("register --invite-code CORV-1", 2, "malformed"),
    ("whoami", 3, "`corvane register --invite-code CODE` makes"),
    ("register --invite-code CORV-2222-2222-2222", 4, "register --invite-code CODE` uses the stored key"),
    ("status", 3, "`corvane register --invite-code CODE` signs"),
    ("whoami", 0, "the service has not accepted this key yet. Next: `corvane register --invite-code CODE` signs"),
    ("register --invite-code CODE --dry-run", 0, " up, "),
    ("register --invite-code -", 0, "existed already and was used"),
    ("whoami --json", 0, '"accepted": true }'),
]


def test_next_steps_lead_on_after_a_refused_invite(service, shell):
    code = service.invite()
    for line, status, text in STEPS:
        done = shell(line.replace("CODE", code), f" {code.lower()}\n", expect=status)
        assert text in " ".join((done.stdout + done.stderr).split()), line


def test_a_stored_key_is_for_its_service_only(signed_in, shell, scripted):
    for line in ("sync", "search", "simulate 1", "status --online"):
        shell(f"--server-url {scripted.url} {line}", expect=3)
    assert scripted.requests == []


def test_global_options_work_in_both_places(service, signed_in, shell):
    elsewhere, given = f"--data-dir {shell.work}/other", f"--data-dir {shell.home} --server-url {service.url}"
    env = {"CORVANE_SERVER_URL": "https://127.0.0.1:1", "CORVANE_DATA_DIR": f"{shell.work}/other"}
    for line in (f"{given} --json whoami", f"whoami {given} --json", f"{elsewhere} --json whoami {given}"):
        assert json.loads(shell(line, env=env).stdout)["accepted"]
    said = shell("sync --help", env={"COLUMNS": "200"}).stdout
    assert "default: (60;" in said and "env var: CORVANE_DATA_DIR" in said
    assert "Error: Missing command.\n" in shell("corvane_cli", command=CORVANE[:-1], expect=2).stderr
    refused = shell("status --timeout 0", expect=2).stderr
    assert "--timeout" in refused and "`corvane status --help`" in refused
    for line in ("--version --json", "--json --version", "sync --version --json", "--json status --version"):
        assert json.loads(shell(line).stdout) == {"version": kit.__version__}


def test_the_page_has_the_exit_statuses_of_the_command():
    page = Path(__file__).parents[1].joinpath("README.md").read_text("utf-8")
    assert all(f"| {int(status)} | {status.meaning} |" in page for status in Exit)


def test_no_word_is_broken_on_a_narrow_terminal(shell):
    wide, narrow = (shell("status", expect=3, env={"COLUMNS": size}).stdout.split() for size in ("200", "40"))
    assert wide == narrow


def test_a_vocabulary_is_taken_only_if_it_is_the_one_of_the_manifest(service, tmp_path):
    manager = service.sign_up(1)
    SyncManager(manager, tmp_path, service.url).sync()
    [path] = tmp_path.glob("features/*/vocabulary.json")
    assert SyncManager(manager, tmp_path, service.url)._vocabulary == json.loads(path.read_bytes())
    path.write_text('{"planted": true}')
    assert SyncManager(manager, tmp_path, service.url)._vocabulary == {}
