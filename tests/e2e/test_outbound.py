"""Outbound delivery through the relay host and by MX lookup, against the real
binary: composition on the wire, DKIM verified by python3-dkim through a TXT
record served by dnsmasq, STARTTLS and AUTH, MX order and failures."""
import base64
import email
import os
import ssl
import stat
import subprocess
import time

import dkim
import pytest

from conftest import CONFIG_DIR
from smtp_util import Dnsmasq, Sink, make_certificates, outbox_rows, queue, txt_record

DB_LINE = "[DB] Database initialized"
DKIM_DIR = CONFIG_DIR / "dkim"


def public_key_base64(pem_path):
    der = subprocess.run(["openssl", "rsa", "-in", str(pem_path), "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return base64.b64encode(der).decode()


def row(sender="alice@example.org", recipient="bob@dest.test", **extra):
    return {"sender": sender, "recipient": recipient, "subject": "Hello", "body": "<p>Hi</p>", **extra}


def test_relay_delivery_is_signed_and_verifies(service, panel):
    panel.addresses([("alice@example.org", "alice", "Alice A")])
    queue([row(cc="carol@dest.test", bcc="dave@dest.test", attempts=5),
           row(body=None), row(subject="second", attachment_paths="null")],
          relay={"smtp_host": "127.0.0.1", "smtp_port": "2525", "smtp_pass": "ignored"})
    with Sink("127.0.0.1", 2525) as sink:
        svc = service(wait_for=DB_LINE)
        svc.wait_for_log("[OUTBOX] Successfully sent ID 3")
    log = svc.log()
    assert any(line.endswith("[OUTBOX] Processor started.") for line in log)
    assert any(line.endswith("[DKIM] Generating new 2048-bit RSA key for example.org") for line in log)
    assert any(line.endswith("[OUTBOX] Sending email ID 1 to bob@dest.test") for line in log)
    assert not any("ID 2" in line for line in log)
    assert [r[:3] for r in outbox_rows()] == [(1, "sent", 5), (2, "pending", 0), (3, "sent", 0)]

    first = sink.messages[0]
    assert first["mail_from"] == "alice@example.org"
    assert first["rcpt_tos"] == ["bob@dest.test", "carol@dest.test", "dave@dest.test"]
    assert first["login"] is None and not first["tls"]
    parsed = email.message_from_bytes(first["data"])
    assert parsed["From"] == '"Alice A" <alice@example.org>'
    assert parsed["Cc"] == "carol@dest.test" and parsed["Bcc"] is None
    assert [k for k in parsed.keys()] == ["DKIM-Signature", "Message-ID", "Date", "From", "To", "Cc",
                                          "Subject", "MIME-Version", "Content-Type"]

    key_file = DKIM_DIR / "example.org.pem"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert stat.S_IMODE(DKIM_DIR.stat().st_mode) == 0o700
    record = "v=DKIM1; k=rsa; p=" + public_key_base64(key_file)
    with Dnsmasq([txt_record("default._domainkey.example.org", record)]):
        for message in sink.messages:
            assert dkim.verify(message["data"]), message["data"][:400]


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


def tls_context(cert, key):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


# (relay host, sink address, certificate, trusted CA, credentials, AUTH without TLS, expected)
RELAY_CASES = {
    "opportunistic TLS accepts a self-signed certificate":
        ("localhost", "127.0.0.1", "self", False, None, False, "sent"),
    "verified TLS and AUTH PLAIN":
        ("localhost", "127.0.0.1", "server", True, ("relayuser", "s3cret"), False, "sent"),
    "credentials refuse an unverified certificate":
        ("localhost", "127.0.0.1", "self", False, ("relayuser", "s3cret"), False, "certificate verify failed"),
    "credentials are never sent in clear to a remote host":
        ("127.0.0.5", "127.0.0.5", None, False, ("relayuser", "s3cret"), True, "unencrypted connection"),
    "wrong password is the server's reply":
        ("localhost", "127.0.0.1", "server", True, ("relayuser", "wrong"), False, "535 "),
}


@pytest.mark.parametrize("case", RELAY_CASES.keys())
def test_relay_tls_and_auth(service, panel, certs, monkeypatch, case):
    host, listen, cert, trusted, credentials, clear_auth, expected = RELAY_CASES[case]
    if trusted:
        monkeypatch.setenv("SSL_CERT_FILE", str(certs["ca.pem"]))
    relay = {"smtp_host": host, "smtp_port": "2526"}
    if credentials:
        relay.update(smtp_user=credentials[0], smtp_pass=credentials[1])
    queue([row()], relay=relay)
    context = tls_context(certs[f"{cert}.pem"], certs[f"{cert}.key"]) if cert else None
    with Sink(listen, 2526, tls_context=context, auth=("relayuser", "s3cret"),
              auth_require_tls=not clear_auth) as sink:
        svc = service(wait_for=DB_LINE)
        svc.wait_for_log("[OUTBOX] Successfully sent ID 1" if expected == "sent" else "[OUTBOX] Failed to send ID 1")
    status, attempts, error = outbox_rows()[0][1:]
    if expected == "sent":
        assert status == "sent" and len(sink.messages) == 1
        assert sink.messages[0]["tls"]
        assert sink.messages[0]["login"] == (credentials[0].encode() if credentials else None)
    else:
        assert (status, attempts) == ("failed", 1)
        assert expected in error, error
        assert sink.messages == []


MX_RECORDS = [
    "--mx-host=multi.test,mx1.multi.test,10", "--host-record=mx1.multi.test,127.0.0.2",
    "--mx-host=multi.test,mx2.multi.test,20", "--host-record=mx2.multi.test,127.0.0.3",
    "--mx-host=good.test,mx.good.test,10", "--host-record=mx.good.test,127.0.0.3",
    "--mx-host=refuse.test,mx.refuse.test,10", "--host-record=mx.refuse.test,127.0.0.2",
    "--host-record=nomx.test,127.0.0.3",
]


def test_direct_delivery_tries_mx_hosts_in_order(service, panel):
    queue([row(recipient="ann@multi.test"), row(recipient="x@nomx.test"), row(recipient="a@b@multi.test"),
           row(recipient="ok@good.test", bcc="ann@multi.test, bad@refuse.test, never@good.test")])
    with Dnsmasq(MX_RECORDS), Sink("127.0.0.2", 25, refuse_rcpt="550 5.1.1 No such user") as refusing, \
            Sink("127.0.0.3", 25) as accepting:
        svc = service(wait_for=DB_LINE)
        svc.wait_for_log("[OUTBOX] Failed to send ID 4")
    rows = outbox_rows()
    assert rows[0][1] == "sent"
    assert rows[1][1:3] == ("failed", 1)
    assert rows[1][3].startswith("failed to lookup MX for nomx.test: "), rows[1][3]
    assert rows[2][1:] == ("failed", 1, "invalid recipient address")
    assert rows[3][1:] == ("failed", 1, "direct delivery failed after trying all MX: 550 5.1.1 No such user")
    delivered = [m["rcpt_tos"] for m in accepting.messages]
    assert delivered == [["ann@multi.test"], ["ok@good.test"], ["ann@multi.test"]]
    assert refusing.rcpt_attempts == ["ann@multi.test", "ann@multi.test", "bad@refuse.test"]
    assert refusing.messages == []


def test_refused_row_gets_three_attempts_and_25_rows_take_three_passes(service, panel):
    queue([row(recipient="bad@refuse.test")] + [row(recipient=f"u{i}@good.test") for i in range(24)])
    with Dnsmasq(MX_RECORDS), Sink("127.0.0.2", 25, refuse_rcpt="550 5.1.1 No such user"), \
            Sink("127.0.0.3", 25) as accepting:
        svc = service(wait_for=DB_LINE)
        svc.wait_for_log("[OUTBOX] Successfully sent ID 10", timeout=10)
        assert sum(r[1] == "sent" for r in outbox_rows()) == 9
        svc.wait_for_log("[OUTBOX] Successfully sent ID 19", timeout=15)
        assert sum(r[1] == "sent" for r in outbox_rows()) == 18
        assert outbox_rows()[0][1:3] == ("failed", 2)
        svc.wait_for_log("[OUTBOX] Successfully sent ID 25", timeout=15)
        svc.wait_for_log("[OUTBOX] Failed to send ID 1", timeout=1)
        # A fourth pass finds nothing due.
        time.sleep(11)
    assert outbox_rows()[0][1:] == ("failed", 3, "direct delivery failed after trying all MX: 550 5.1.1 No such user")
    assert sum("Sending email ID 1 " in line for line in svc.log()) == 3
    assert len(accepting.messages) == 24
