#!/usr/bin/python3
"""Benchmark of /api/mail/list and /api/mail/counts against the real binary
(run by hand, not in CI). Inside the sandbox:

    scripts/run-in-sandbox /usr/bin/python3 bench/api/run.py [SECONDS]

Builds a store of 100,000 emails over 50 users (make_store.py), logs in as
"root" and as the ordinary user "user07", and measures with wrk: requests
per second and p50/p99 latency with 8 connections, and the mean latency of
one connection. Beside it, in the same run, the same SQL through the sqlite3
command line (mean time per request's statements), so the cost that the
HTTP layer adds can be read off.
"""
import os
import re
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("VX_BINARY", REPO / "build" / "velarix-mail"))
PANEL = Path("/home/root/velarix")
DB = PANEL / "config" / "velarix-mail.db"
URL = "http://127.0.0.1:4031"
USER = "user07"

VISIBLE = ("( EXISTS (SELECT 1 FROM mail_addresses WHERE owner = ? AND (recipient = address OR recipient LIKE "
           "'%<' || address || '>')) OR EXISTS (SELECT 1 FROM mail_addresses WHERE owner = ? AND ( sender = "
           "address OR sender LIKE '%<' || address || '>' OR sender LIKE '%@' || domain OR sender LIKE '%@' || "
           "domain || '>' )) )")
LIST = ("SELECT id, sender, recipient, subject, body, datetime(received_at) as received_at, is_read, folder, "
        "IFNULL(file_path,'') FROM emails WHERE folder = ?")
ORDER = " ORDER BY received_at DESC LIMIT 100"
FOLDERS = ["inbox", "starred", "sent", "autosend", "archive", "trash", "drafts"]


def sql_for(endpoint, admin):
    """The statements of one request, with their parameters."""
    if endpoint == "list":
        return [(LIST + ORDER, ["inbox"])] if admin else [(LIST + " AND " + VISIBLE + ORDER, ["inbox", USER, USER])]
    statements = []
    for folder in FOLDERS:
        sql = f"SELECT COUNT(*) FROM emails WHERE folder = '{folder}'" + ("" if admin else " AND " + VISIBLE)
        if folder in ("inbox", "autosend"):
            sql += " AND is_read = 0"
        statements.append((sql, [] if admin else [USER, USER]))
    queue = "SELECT COUNT(*) FROM outbox WHERE status IN ('pending', 'failed')"
    statements.append((queue, []) if admin else
                      (queue + " AND sender IN (SELECT address FROM mail_addresses WHERE owner = ?)", [USER]))
    return statements


def sqlite_script(statements, repeat):
    lines = [".output /dev/null"]
    for _ in range(repeat):
        for sql, params in statements:
            lines.append(".parameter clear")
            lines += [f".parameter set ?{i} '{value}'" for i, value in enumerate(params, 1)]
            lines.append(sql + ";")
    return "\n".join(lines) + "\n"


def sqlite_cost(statements, budget=3.0):
    """Mean seconds of one request's statements through the sqlite3 CLI."""
    def run(script):
        start = time.perf_counter()
        subprocess.run(["sqlite3", str(DB)], input=script, text=True, check=True)
        return time.perf_counter() - start
    single = run(sqlite_script(statements, 1))
    repeat = max(3, int(budget / max(single, 1e-4)))
    empty = run(sqlite_script([("SELECT 1", [])], repeat))  # CLI start-up and command parsing
    return (run(sqlite_script(statements, repeat)) - empty) / repeat


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[unit]


def wrk(path, cookie, seconds, connections):
    out = subprocess.run(["wrk", f"-t{min(2, connections)}", f"-c{connections}", f"-d{seconds}s", "--latency",
                          "--timeout", "30s",
                          "-H", f"Cookie: {cookie}", URL + path], capture_output=True, text=True, check=True).stdout
    if not re.search(r"99%\s+\d", out):
        raise SystemExit(f"wrk gave no latency figures for {path}:\n{out}")
    try:
        result = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
                  "avg": to_ms(re.search(r"^\s+Latency\s+(\S+)", out, re.M).group(1)),
                  "p50": to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)),
                  "p99": to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))}
    except (AttributeError, KeyError):
        raise SystemExit(f"unexpected wrk output for {path}:\n{out}")
    if re.search(r"Non-2xx", out):
        raise SystemExit(f"wrk saw errors for {path}:\n{out}")
    return result


def login(user):
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None
    data = urllib.parse.urlencode({"username": user, "password": f"bench-{user}"}).encode()
    try:
        urllib.request.build_opener(NoRedirect).open(URL + "/login", data)
    except urllib.error.HTTPError as answer:
        cookie = answer.headers["Set-Cookie"].split(";")[0]
        assert answer.code == 303 and cookie, answer
        return cookie
    raise SystemExit("login did not redirect")


def start_service():
    (PANEL / "users").mkdir(parents=True, exist_ok=True)
    for user in ("root", USER):
        (PANEL / "users" / f"{user}.json").write_text(f'{{"password": "bench-{user}"}}')
    proc = subprocess.Popen([str(BINARY)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", 4031), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("service did not listen on 4031")


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    mounts = Path("/proc/self/mountinfo").read_text().splitlines()
    if not any(line.split()[4] == "/home" and " - tmpfs " in line for line in mounts):
        raise SystemExit("run inside scripts/run-in-sandbox: it fills /home")
    proc = start_service()
    try:
        subprocess.run([sys.executable, str(Path(__file__).with_name("make_store.py")), str(DB)], check=True)
        print(f"{'endpoint':8} {'user':7} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8} {'1-conn ms':>10} "
              f"{'sqlite3 ms':>10} {'HTTP adds':>9}")
        for user in ("root", USER):
            cookie = login(user)
            for endpoint, path in (("list", "/api/mail/list?folder=inbox"), ("counts", "/api/mail/counts")):
                # One connection and the raw statements first: requests still
                # running in the service after a loaded run (seconds each for
                # an ordinary user's counts) would be measured with them.
                single = wrk(path, cookie, seconds, 1)
                raw = sqlite_cost(sql_for(endpoint, user == "root")) * 1000
                loaded = wrk(path, cookie, seconds, 8)
                time.sleep(min(10.0, 2 * loaded["p99"] / 1000))  # let its last requests finish
                print(f"{endpoint:8} {user:7} {loaded['rps']:8.1f} {loaded['p50']:8.2f} {loaded['p99']:8.2f} "
                      f"{single['avg']:10.2f} {raw:10.2f} {100 * (single['avg'] - raw) / raw:8.0f}%", flush=True)
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
