"""Fixtures for end-to-end tests of the real velarix-mail binary.

The whole pytest run executes inside scripts/run-in-sandbox: /home is a
private tmpfs and the network is loopback only, so the binary's fixed paths
(/home/root/velarix/...) and ports (25, 587, 4031) belong to the test. Each
test starts from an empty /home.
"""
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("VX_BINARY", REPO / "build" / "velarix-mail"))
HOME = Path("/home")
PANEL = HOME / "root" / "velarix"
CONFIG_DIR = PANEL / "config"
MAIL_DB = CONFIG_DIR / "velarix-mail.db"
HTTP_PORT = 4031


def _require_sandbox():
    # Refuse to wipe a real /home: the sandbox mounts a tmpfs there.
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            if fields[4] == "/home" and " - tmpfs " in line:
                return
    pytest.exit("e2e tests must run inside scripts/run-in-sandbox", returncode=2)


class Panel:
    """Seeds the host panel's files under /home/root/velarix."""

    def __init__(self):
        CONFIG_DIR.mkdir(parents=True, exist_ok=True)

    def server_config(self, value):
        text = value if isinstance(value, str) else json.dumps(value)
        (CONFIG_DIR / "serverconfig.json").write_text(text)

    def user(self, name, password):
        users = PANEL / "users"
        users.mkdir(parents=True, exist_ok=True)
        (users / f"{name}.json").write_text(json.dumps({"password": password}))

    def sso_tokens(self, tokens):
        (CONFIG_DIR / "sso_tokens.json").write_text(json.dumps(tokens))

    def domains(self, rows):
        """rows: list of (domain, owner[, is_subdomain])."""
        with sqlite3.connect(CONFIG_DIR / "domains.db") as db:
            db.execute("CREATE TABLE IF NOT EXISTS Domains (key TEXT, value TEXT)")
            for i, row in enumerate(rows):
                domain, owner = row[0], row[1]
                sub = row[2] if len(row) > 2 else False
                db.execute("INSERT INTO Domains VALUES (?, ?)",
                           (f"d{i}", json.dumps({"Domain": domain, "Owner": owner, "IsSubdomain": sub})))

    def addresses(self, rows):
        """rows: list of (address, owner[, full_name]); creates the table the
        way the service does when it is missing."""
        with sqlite3.connect(MAIL_DB) as db:
            db.execute("CREATE TABLE IF NOT EXISTS mail_addresses ( address TEXT UNIQUE, domain TEXT, "
                       "local_part TEXT, full_name TEXT, owner TEXT, created_at TEXT )")
            for row in rows:
                address, owner = row[0], row[1]
                full_name = row[2] if len(row) > 2 else ""
                local, _, domain = address.partition("@")
                db.execute("INSERT INTO mail_addresses VALUES (?, ?, ?, ?, ?, ?)",
                           (address, domain, local, full_name, owner, "2026-01-01 00:00:00"))


class Service:
    """The real binary, started with no arguments; its log is collected."""

    def __init__(self):
        self.proc = None
        self.lines = []
        self._lock = threading.Lock()

    LISTENING = "[HTTP] Service listening on"

    def start(self, wait_for=LISTENING, timeout=20):
        self.proc = subprocess.Popen([str(BINARY)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()
        if wait_for:
            self.wait_for_log(wait_for, timeout)
        if wait_for == self.LISTENING:
            # The line is logged before the listener is bound.
            self.wait_for_port(HTTP_PORT, timeout=timeout)
        return self

    def _read(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def log(self):
        with self._lock:
            return list(self.lines)

    def wait_for_log(self, needle, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in self.log():
                if (needle.search(line) if isinstance(needle, re.Pattern) else needle in line):
                    return line
            if self.proc.poll() is not None:
                time.sleep(0.2)  # let the reader drain
                break
            time.sleep(0.05)
        for line in self.log():
            if (needle.search(line) if isinstance(needle, re.Pattern) else needle in line):
                return line
        raise AssertionError(f"log line {needle!r} not seen; log so far:\n" + "\n".join(self.log()))

    def wait_for_port(self, port, host="127.0.0.1", timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection((host, port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"port {port} not open")

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture(scope="session", autouse=True)
def sandbox_only():
    _require_sandbox()
    assert BINARY.exists(), f"build {BINARY} first"


@pytest.fixture
def home():
    """An empty /home for each test."""
    for entry in HOME.iterdir():
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()
    yield HOME


@pytest.fixture
def panel(home):
    return Panel()


@pytest.fixture
def service(home):
    running = []

    def start(**kwargs):
        svc = Service().start(**kwargs)
        running.append(svc)
        return svc

    yield start
    for svc in running:
        svc.stop()


def timestamped(line):
    """True when the line starts with the logger's YYYY/MM/DD hh:mm:ss prefix."""
    return re.match(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", line) is not None
