"""Test peers for outbound delivery: recording SMTP sinks (aiosmtpd), a
dnsmasq answering MX/TXT/A records on 127.0.0.1:53, test certificates, and
outbox rows written straight into the mail store."""
import sqlite3
import subprocess
import threading
import time
from pathlib import Path

import dns.exception
import dns.message
import dns.query
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from conftest import MAIL_DB

OUTBOX_SCHEMA = ("CREATE TABLE IF NOT EXISTS outbox ( id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, "
                 "recipient TEXT, cc TEXT, bcc TEXT, subject TEXT, body TEXT, attachment_paths TEXT, "
                 "status TEXT DEFAULT 'pending', attempts INTEGER DEFAULT 0, last_error TEXT, "
                 "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP )")
CONFIG_SCHEMA = "CREATE TABLE IF NOT EXISTS mail_config ( key TEXT PRIMARY KEY, value TEXT )"


def queue(rows, relay=None):
    """Writes outbox rows (dicts of columns) and the relay settings before the
    service starts, so its first pass, run at once, picks them up."""
    MAIL_DB.parent.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(MAIL_DB) as db:
        db.execute(OUTBOX_SCHEMA)
        db.execute(CONFIG_SCHEMA)
        db.execute("DELETE FROM mail_config")
        for key, value in (relay or {}).items():
            db.execute("INSERT INTO mail_config VALUES (?, ?)", (key, value))
        for row in rows:
            db.execute(f"INSERT INTO outbox ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})",
                       tuple(row.values()))


def outbox_rows():
    with sqlite3.connect(MAIL_DB) as db:
        return db.execute("SELECT id, status, attempts, last_error FROM outbox ORDER BY id").fetchall()


class Recorder:
    """aiosmtpd handler keeping every accepted message; optionally refuses."""

    def __init__(self, refuse_rcpt=None):
        self.refuse_rcpt = refuse_rcpt
        self.messages = []   # dicts: mail_from, rcpt_tos, data, tls, login, mail_options
        self.rcpt_attempts = []
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.rcpt_attempts.append(address)
        if self.refuse_rcpt:
            return self.refuse_rcpt
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.messages.append({
                "mail_from": envelope.mail_from, "rcpt_tos": list(envelope.rcpt_tos),
                "data": envelope.original_content, "tls": session.ssl is not None,
                "login": session.auth_data.login if session.auth_data else None, "mail_options": list(envelope.mail_options)})
        return "250 Message accepted"


def _authenticator(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == user.encode() and auth_data.password == password.encode()
        return AuthResult(success=ok, handled=False, auth_data=auth_data)
    return check


class Sink:
    """A recording SMTP server on host:port (STARTTLS with `tls_context`,
    AUTH PLAIN for `auth=(user, password)`)."""

    def __init__(self, host, port, refuse_rcpt=None, tls_context=None, auth=None, auth_require_tls=True):
        self.recorder = Recorder(refuse_rcpt)
        kwargs = {"tls_context": tls_context, "auth_require_tls": auth_require_tls}
        if auth:
            kwargs["authenticator"] = _authenticator(*auth)
        self.controller = Controller(self.recorder, hostname=host, port=port, ready_timeout=10,
                                     enable_SMTPUTF8=True, **kwargs)

    def __enter__(self):
        self.controller.start()
        return self.recorder

    def __exit__(self, *exc):
        self.controller.stop()


class Dnsmasq:
    """dnsmasq on 127.0.0.1:53 with the given record options, e.g.
    ["--mx-host=a.test,mx.a.test,10", "--host-record=mx.a.test,127.0.0.2"]."""

    def __init__(self, records):
        self.args = ["/usr/sbin/dnsmasq", "--no-daemon", "--port", "53", "--listen-address", "127.0.0.1",
                     "--bind-interfaces", "--no-resolv", "--no-hosts", *records]
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        query = dns.message.make_query("ready.invalid", "A")
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                dns.query.udp(query, "127.0.0.1", timeout=0.5)  # any answer will do
                return self
            except (OSError, dns.exception.Timeout):
                time.sleep(0.05)
        raise AssertionError("dnsmasq did not answer")

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait(timeout=10)


def txt_record(name, text):
    """A --txt-record option; DNS strings hold at most 255 octets."""
    chunks = [text[i:i + 200] for i in range(0, len(text), 200)]
    return f"--txt-record={name}," + ",".join(chunks)  # no commas inside a DKIM record


def make_certificates(directory):
    """A CA, a server certificate for "localhost" that it signs, and a
    self-signed one; returns a dict of paths."""
    d = Path(directory)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "ca.key", "-out", d / "ca.pem",
        "-days", "2", "-subj", "/CN=Test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "server.key", "-out", d / "server.csr",
        "-subj", "/CN=localhost")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
        "-CAcreateserial", "-out", d / "server.pem", "-days", "2", "-extfile", d / "ext.cnf")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "self.key", "-out", d / "self.pem",
        "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost")
    return {name: d / name for name in ("ca.pem", "server.pem", "server.key", "self.pem", "self.key")}
