"""Raw SMTP dialogues: pipelining, BDAT, limits, time-outs and listeners."""
import socket
import sqlite3
import time

import pytest

from conftest import MAIL_DB
from smtp_dialog import Dialog, greeted, start_smtp

MAX_MESSAGE = 10485760


@pytest.fixture
def mail(panel, service):
    panel.addresses([("alice@example.com", "alice")])
    return start_smtp(service)


def count(sql="SELECT COUNT(*) FROM emails"):
    with sqlite3.connect(MAIL_DB) as db:
        return db.execute(sql).fetchone()[0]


def test_pipelined_commands_answered_in_order(mail):
    d = Dialog()
    d.last()
    d.send("EHLO c\r\nMAIL FROM:<a@far.org>\r\nRCPT TO:<alice@example.com>\r\nRCPT TO:<x@out.net>\r\n"
           "DATA\r\n")
    assert d.reply()[-1] == "250 LIMITS RCPTMAX=50"
    assert d.last() == "250 2.0.0 Roger, accepting mail from <a@far.org>"
    assert d.last().startswith("250 2.0.0 I'll make sure")
    assert d.last() == "554 5.7.1 Relay access denied. Please authenticate."
    assert d.last() == "354 Go ahead. End your data with <CR><LF>.<CR><LF>"
    d.send("Subject: piped\r\n\r\n..dotted\r\n.\r\nQUIT\r\n")
    assert d.last() == "250 2.0.0 OK: queued"
    assert d.last() == "221 2.0.0 Bye"
    with sqlite3.connect(MAIL_DB) as db:
        assert db.execute("SELECT subject, body FROM emails").fetchall() == [("piped", ".dotted\r\n")]


def test_bdat_chunks(mail):
    d = greeted()
    d.command("MAIL FROM:<a@far.org>")
    d.command("RCPT TO:<alice@example.com>")
    first, second = b"Subject: chunked\r\n\r\nfirst ", b"second\r\n.\r\n"
    d.send(b"BDAT %d\r\n" % len(first) + first)
    assert d.last() == "250 2.0.0 Continue"
    d.send(b"BDAT %d LAST\r\n" % len(second) + second)
    assert d.last() == "250 2.0.0 OK: queued"
    with sqlite3.connect(MAIL_DB) as db:
        assert db.execute("SELECT body FROM emails").fetchall() == [("first second\r\n.\r\n",)]


def test_fifty_first_recipient_refused_until_reset(mail):
    d = greeted()
    d.command("MAIL FROM:<a@far.org>")
    d.send("".join(f"RCPT TO:<r{i}@example.com>\r\n" for i in range(51)))
    replies = [d.last() for _ in range(51)]
    assert all(r.startswith("250 2.0.0") for r in replies[:50])
    assert replies[50] == "452 4.5.3 Maximum limit of 50 recipients reached"
    assert d.command("RSET") == "250 2.0.0 Session reset"
    d.command("MAIL FROM:<a@far.org>")
    assert d.command("RCPT TO:<again@example.com>").startswith("250 ")


def test_oversized_message_refused_and_session_goes_on(mail):
    d = greeted()
    assert d.command(f"MAIL FROM:<a@far.org> SIZE={MAX_MESSAGE + 1}") == "552 5.3.4 Max message size exceeded"
    d.command("MAIL FROM:<a@far.org>")
    d.command("RCPT TO:<alice@example.com>")
    assert d.command("DATA").startswith("354")
    line = b"x" * 998 + b"\r\n"
    d.send(line * (MAX_MESSAGE // len(line) + 1) + b".\r\n")
    assert d.last() == "552 5.3.4 Maximum message size exceeded"
    assert d.command("NOOP") == "250 2.0.0 I have successfully done nothing"
    assert count() == 0


def test_over_long_line_closes_connection(mail):
    d = greeted()
    d.send("NOOP " + "x" * 2100 + "\r\n")
    assert d.last() == "500 5.4.0 Too long line, closing connection"
    assert d.closed()


def test_idle_connection_times_out(mail):
    d = greeted()
    started = time.time()
    assert d.last() == "421 4.4.2 Idle timeout, bye bye"
    assert 9 <= time.time() - started <= 13
    assert d.closed()


def test_slow_sender_is_bounded_per_read_not_per_message(mail):
    """Each piece arrives within the 10 s read time-out, the whole text takes longer."""
    d = greeted()
    d.command("MAIL FROM:<a@far.org>")
    d.command("RCPT TO:<alice@example.com>")
    assert d.command("DATA").startswith("354")
    d.send("Subject: slow\r\n\r\n")
    for piece in range(3):
        time.sleep(4)
        d.send(f"piece {piece}\r\n")
    d.send(".\r\n")
    assert d.last() == "250 2.0.0 OK: queued"
    assert count() == 1


def test_taken_port_is_logged_and_other_listener_serves(panel, service):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", 25))
    blocker.listen()
    try:
        svc = start_smtp(service)
        line = svc.wait_for_log("[SMTP] Error listening on 0.0.0.0:25: ")
        assert "in use" in line
        d = Dialog(587)
        assert d.last().endswith(" ESMTP Service Ready")
    finally:
        blocker.close()


def test_server_ip_is_used_for_both_listeners(panel, service):
    panel.server_config({"bind_config": {"server_ip": "127.0.0.1"}, "hostname": "mx.example.org"})
    svc = start_smtp(service, wait_for="[SMTP] Service listening on 127.0.0.1:587")
    svc.wait_for_log("[SMTP] Service listening on 127.0.0.1:25")
    assert Dialog(25).last() == "220 mx.example.org ESMTP Service Ready"
