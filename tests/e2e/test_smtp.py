"""SMTP sessions against the real binary with real clients (swaks, smtplib)."""
import smtplib
import sqlite3
import ssl
import subprocess
from pathlib import Path

import pytest

from conftest import MAIL_DB
from smtp_dialog import Dialog, greeted, start_smtp


@pytest.fixture
def mail(panel, service):
    panel.addresses([("alice@example.com", "alice"), ("carol@corp.test", "carol")])
    panel.user("carol", "hunter2")
    return start_smtp(service)


def swaks(*args):
    run = subprocess.run(["swaks", "--server", "127.0.0.1", "--timeout", "20", *args],
                         capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout + run.stderr


def rows(sql):
    with sqlite3.connect(MAIL_DB) as db:
        return db.execute(sql).fetchall()


def tls_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def test_plain_session_stores_inbox_row_and_raw_copy(mail):
    code, out = swaks("--port", "25", "--from", "sender@far.org", "--to", "someone@example.com",
                      "--header", "Subject: Hello Alice", "--body", "Line one")
    assert code == 0, out
    assert "<-  250 2.0.0 OK: queued" in out
    [(sender, recipient, subject, body, folder, is_read, path, raw)] = rows(
        "SELECT sender, recipient, subject, body, folder, is_read, file_path, raw_content FROM emails")
    assert (sender, recipient, subject, folder, is_read) == (
        "sender@far.org", "someone@example.com", "Hello Alice", "inbox", 0)
    assert body.startswith("Line one")
    copy = Path(path)
    assert copy.parent == Path("/home/alice/.velarix/mail")
    assert copy.name.endswith("_sender_far.org.eml") and copy.name.split("_")[0].isdigit()
    assert copy.read_bytes() == raw
    assert oct(copy.stat().st_mode & 0o777) == "0o600"
    mail.wait_for_log("[SMTP] Rcpt to: someone@example.com")
    mail.wait_for_log(f"[SMTP] Data received from sender@far.org ({len(raw)} bytes). Subject: Hello Alice")


def test_starttls_auth_plain_relays_for_owned_sender(mail):
    code, out = swaks("--port", "587", "--tls", "--auth", "PLAIN", "--auth-user", "carol",
                      "--auth-password", "hunter2", "--from", "carol@corp.test",
                      "--to", "friend@outside.net", "--header", "Subject: Out")
    assert code == 0, out
    assert "235 2.0.0 Authentication succeeded" in out
    assert rows("SELECT sender, recipient, subject, status FROM outbox") == [
        ("carol@corp.test", "friend@outside.net", "Out", "pending")]
    assert rows("SELECT recipient, folder, is_read, file_path FROM emails") == [
        ("friend@outside.net", "sent", 1, "")]
    mail.wait_for_log("[SMTP-AUTH] User carol authenticated successfully")
    mail.wait_for_log("[SMTP] External mail from carol@corp.test to friend@outside.net queued in outbox")


def test_unauthenticated_relay_denied_then_local_accepted(mail):
    d = greeted()
    d.command("MAIL FROM:<x@far.org>")
    assert d.command("RCPT TO:<y@outside.net>") == "554 5.7.1 Relay access denied. Please authenticate."
    assert d.command("RCPT TO:<alice@example.com>") == "250 2.0.0 I'll make sure <alice@example.com> gets this"
    mail.wait_for_log("[SMTP] Denied unauthenticated relay attempt to y@outside.net")


def test_ehlo_and_auth_rules_with_smtplib(mail):
    with smtplib.SMTP("127.0.0.1", 587, timeout=20) as client:
        code, text = client.ehlo("client.test")
        lines = text.decode().split("\n")
        assert code == 250 and lines[0] == "Hello client.test"
        assert lines[-2:] == ["SIZE 10485760", "LIMITS RCPTMAX=50"]
        assert "STARTTLS" in lines and not any(l.startswith("AUTH") for l in lines)
        assert client.docmd("AUTH", "PLAIN AGNhcm9sAGh1bnRlcjI=") == (523, b"5.7.10 TLS is required")
        client.starttls(context=tls_context())
        code, text = client.ehlo("client.test")
        lines = text.decode().split("\n")
        assert "AUTH PLAIN" in lines and "STARTTLS" not in lines
        assert lines[-2:] == ["SIZE 10485760", "LIMITS RCPTMAX=50"]
        assert client.docmd("AUTH", "LOGIN") == (504, b"5.7.4 Unsupported authentication mechanism")
        with pytest.raises(smtplib.SMTPAuthenticationError) as refused:
            client.login("carol", "wrong")
        assert refused.value.smtp_code == 454
        assert refused.value.smtp_error == b"4.7.0 invalid username or password"
        client.login("carol", "hunter2")
        client.rset()
        client.mail("bob@other.org")
        code, text = client.rcpt("z@outside.net")
        assert (code, text) == (554, b"5.7.1 You do not own the address 'bob@other.org'")
    mail.wait_for_log("[SMTP-AUTH] Auth failed for user carol")


def test_unknown_user_and_second_auth(mail):
    with smtplib.SMTP("127.0.0.1", 25, timeout=20) as client:
        client.starttls(context=tls_context())
        client.ehlo("c")
        with pytest.raises(smtplib.SMTPAuthenticationError) as refused:
            client.login("ghost", "x")
        assert refused.value.smtp_error == b"4.7.0 auth error"
        client.login("carol", "hunter2")
        assert client.docmd("AUTH", "PLAIN AGNhcm9sAGh1bnRlcjI=") == (503, b"5.5.1 Already authenticated")
    mail.wait_for_log("[SMTP-AUTH] User not found: ghost")


def test_multipart_message_stores_html_part(mail):
    message = ("Subject: Alt\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
               "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
               "pl=C3=A4in\r\n--b\r\nContent-Type: text/html\r\n\r\n<b>rich</b>\r\n--b--\r\n")
    with smtplib.SMTP("127.0.0.1", 25, timeout=20) as client:
        client.sendmail("a@far.org", ["alice@example.com"], message.encode())
    assert rows("SELECT subject, body FROM emails") == [("Alt", "<b>rich</b>")]
