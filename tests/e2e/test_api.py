"""The Mail API through real HTTP: every endpoint's main path and its error
messages, with a session cookie from POST /login."""
import json
import os
import stat

import pytest
import requests

from api_util import BASE, Client, add_email, add_queued, error, ok, store

API_PATHS = ["/api/mail/list", "/api/mail/addresses", "/api/mail/read", "/api/mail/move", "/api/mail/send",
             "/api/mail/config", "/api/mail/outbox", "/api/mail/counts", "/api/mail/bulk-move", "/api/mail/dkim",
             "/api/mail/attachment", "/api/mail/unread", "/api/mail/outbox/retry",
             "/api/mail/addresses/create", "/api/mail/addresses/delete"]


@pytest.fixture
def api(panel, service):
    """Users root, alice and bob; alice owns alice@a.test, bob owns bob@b.test."""
    for user in ("root", "alice", "bob"):
        panel.user(user, f"{user}-pw")
    panel.addresses([("alice@a.test", "alice", "Alice A"), ("bob@b.test", "bob")])
    panel.domains([("a.test", "alice"), ("sub.a.test", "alice", True), ("b.test", "bob")])
    service()
    return {user: Client(user, f"{user}-pw") for user in ("root", "alice", "bob")}


def ids(data):
    return sorted(row["id"] for row in data or [])


def test_every_api_path_needs_a_session(api):
    for path in API_PATHS:
        for method in (requests.get, requests.post):
            response = method(BASE + path, data="{}", timeout=10)
            assert response.status_code == 401, path
            assert response.text == "Unauthorized\n"


def test_list_counts_and_queue(api):
    alice, bob, root = api["alice"], api["bob"], api["root"]
    to_alice = add_email("x@out.test", "Alice <alice@a.test>")
    from_domain = add_email("other@a.test", "z@c.test")
    to_bob = add_email("x@out.test", "bob@b.test", is_read=1)
    queued = add_queued("alice@a.test", "r@out.test", "failed")
    add_queued("Alice <alice@a.test>", "r@out.test")

    assert ids(ok(alice.api("/api/mail/list"))) == [to_alice, from_domain]
    assert ids(ok(bob.api("/api/mail/list", folder="inbox"))) == [to_bob]
    assert ids(ok(root.api("/api/mail/list"))) == [to_alice, from_domain, to_bob]
    assert ok(alice.api("/api/mail/list", folder="trash")) is None
    record = ok(alice.api("/api/mail/list"))[0]
    assert list(record) == ["id", "sender", "recipient", "subject", "body", "received_at", "is_read", "folder",
                            "file_path"]

    assert ids(ok(alice.api("/api/mail/outbox"))) == [queued]
    assert ok(bob.api("/api/mail/outbox")) is None
    counts = ok(alice.api("/api/mail/counts"))
    assert list(counts) == ["inbox", "starred", "sent", "autosend", "archive", "trash", "drafts", "outbox"]
    assert (counts["inbox"], counts["outbox"]) == (2, 1)
    assert ok(bob.api("/api/mail/counts"))["inbox"] == 0  # his one email is read


def test_read_unread_and_errors(api, service):
    alice, bob = api["alice"], api["bob"]
    email = add_email("x@out.test", "alice@a.test", subject="Hi <b>")
    response = alice.post("/api/mail/read", json={"id": email, "folder": "inbox"})
    assert "\\u003cb\\u003e" in response.text
    data = ok(response.json())
    assert data["attachments"] is None and data["email"]["subject"] == "Hi <b>"
    assert store("SELECT is_read FROM emails WHERE id = ?", (email,)) == [(1,)]

    assert error(bob.api("/api/mail/read", {"id": email, "folder": "inbox"})) == "Permission denied"
    assert error(alice.api("/api/mail/read", {"id": 999, "folder": "inbox"})) == "Email not found"
    assert error(alice.api("/api/mail/read", {"id": 999, "folder": "outbox"})) == "Outbox item not found"
    response = alice.post("/api/mail/read", data='{"id": 1.5}')
    assert error(response.json()) == "Invalid request"

    assert ok(alice.api("/api/mail/unread", {"ID": email})) is None
    assert store("SELECT is_read FROM emails WHERE id = ?", (email,)) == [(0,)]
    assert error(bob.api("/api/mail/unread", {"id": email})) == "Permission denied"


def test_move_bulk_move_and_retry(api):
    alice, bob, root = api["alice"], api["bob"], api["root"]
    mine = add_email("x@out.test", "alice@a.test")
    theirs = add_email("x@out.test", "bob@b.test")
    queued = add_queued("alice@a.test", "r@out.test", "failed")

    assert ok(alice.api("/api/mail/move", {"id": mine, "folder": "archive", "from_folder": "inbox"})) is None
    assert store("SELECT folder FROM emails WHERE id = ?", (mine,)) == [("archive",)]
    assert error(alice.api("/api/mail/move", {"id": theirs, "folder": "trash"})) == "Permission denied"
    assert error(alice.api("/api/mail/move", {"id": 999, "folder": "trash"})) == "Email not found"
    assert error(alice.api("/api/mail/move", {"id": queued, "folder": "archive", "from_folder": "outbox"})) == \
        "Folders not supported for outbox items"

    assert ok(alice.api("/api/mail/bulk-move", {"ids": [mine, theirs], "folder": "trash", "from_folder": "x"})) is None
    assert store("SELECT id, folder FROM emails ORDER BY id") == [(mine, "trash"), (theirs, "inbox")]
    assert ok(alice.api("/api/mail/bulk-move", {"ids": [mine], "folder": "trash", "from_folder": "trash"})) is None
    assert store("SELECT id FROM emails") == [(theirs,)]
    assert error(alice.api("/api/mail/bulk-move", {"ids": ["1"]})) == "Invalid request"

    store("UPDATE outbox SET attempts = 3, last_error = 'boom' WHERE id = ?", (queued,))
    assert error(bob.api("/api/mail/outbox/retry", {"id": queued})) == "Permission denied"
    assert ok(alice.api("/api/mail/outbox/retry", {"id": queued})) is None
    assert store("SELECT status, attempts, last_error FROM outbox WHERE id = ?", (queued,)) == [("pending", 0, "")]
    assert ok(root.api("/api/mail/move", {"id": queued, "folder": "trash", "from_folder": "outbox"})) is None
    assert store("SELECT COUNT(*) FROM outbox") == [(0,)]


def test_send_with_attachments_and_download_with_range(api):
    alice, bob, root = api["alice"], api["bob"], api["root"]
    content = bytes(range(256)) * 4
    files = [("attachments", ("../../etc/report.bin", content, "application/octet-stream")),
             ("attachments", ("notes.txt", b"plain notes", "text/plain"))]
    form = {"from": "alice@a.test", "to": "r@out.test", "cc": "c@out.test", "subject": "Files", "body": "<p>x</p>"}
    response = alice.post("/api/mail/send", data=form, files=files)
    assert response.json() == {"data": None, "message": "Email queued for delivery", "status": "success"}

    (queued, paths_text), = store("SELECT id, attachment_paths FROM outbox")
    paths = json.loads(paths_text)
    assert [os.path.dirname(p) for p in paths] == ["/home/root/.velarix/mail/attachments"] * 2
    assert stat.S_IMODE(os.stat(paths[0]).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(paths[0])).st_mode) == 0o700
    names = ok(alice.api("/api/mail/read", {"id": queued, "folder": "outbox"}))["attachments"]
    assert names == [os.path.basename(p) for p in paths] and names[0].endswith("_report.bin")
    assert store("SELECT sender, folder, is_read FROM emails") == [('"Alice A" <alice@a.test>', "sent", 1)]

    whole = alice.get("/api/mail/attachment", params={"id": queued, "file": names[0]})
    assert whole.status_code == 200 and whole.content == content
    part = alice.get("/api/mail/attachment", params={"id": queued, "file": names[0]},
                     headers={"Range": "bytes=10-19"})
    assert part.status_code == 206 and part.content == content[10:20]
    assert part.headers["Content-Range"] == f"bytes 10-19/{len(content)}"
    assert root.get("/api/mail/attachment", params={"id": queued, "file": names[1]}).content == b"plain notes"

    refused = bob.get("/api/mail/attachment", params={"id": queued, "file": names[0]})
    assert error(refused.json()) == "Permission denied"
    missing = alice.get("/api/mail/attachment", params={"id": queued})
    assert (missing.status_code, missing.text) == (400, "Missing params\n")
    unknown = alice.get("/api/mail/attachment", params={"id": queued, "file": "nope"})
    assert (unknown.status_code, unknown.text) == (404, "Attachment not found\n")


def test_send_json_and_refusals(api):
    alice = api["alice"]
    envelope = alice.api("/api/mail/send", {"from": "alice@a.test", "to": "r@out.test", "cc": "c@out.test"})
    assert envelope["message"] == "Email queued for delivery"
    assert store("SELECT cc, attachment_paths FROM outbox") == [("", "null")]
    assert error(alice.api("/api/mail/send", {"from": "bob@b.test"})) == "You do not own the address 'bob@b.test'"
    assert error(alice.get("/api/mail/send").json()) == \
        "Failed to parse form: request Content-Type isn't multipart/form-data"


def test_addresses(api):
    alice, bob, root = api["alice"], api["bob"], api["root"]
    created = alice.api("/api/mail/addresses/create", {"local_part": " Sales ", "domain": "A.TEST"})
    assert created["message"] == "Email address sales@a.test created successfully"
    assert [row["address"] for row in ok(alice.api("/api/mail/addresses"))] == ["sales@a.test", "alice@a.test"]
    assert len(ok(root.api("/api/mail/addresses"))) == 3
    assert error(alice.api("/api/mail/addresses/create", {"local_part": "sales", "domain": "a.test"})) == \
        "Email address 'sales@a.test' already exists"
    assert error(alice.api("/api/mail/addresses/create", {"local_part": "x", "domain": "sub.a.test"})) == \
        "Domain 'sub.a.test' is not registered under your account"
    assert error(alice.api("/api/mail/addresses/create", {"local_part": "a+b", "domain": "a.test"})) == \
        "Invalid characters in local part. Use only a-z, 0-9, ., -, _"
    assert error(alice.api("/api/mail/addresses/create", {"domain": "a.test"})) == \
        "Local part and domain are required"
    assert error(bob.api("/api/mail/addresses/delete", {"address": "sales@a.test"})) == "Permission denied"
    assert error(bob.api("/api/mail/addresses/delete", {})) == "Address is required"
    deleted = alice.api("/api/mail/addresses/delete", {"address": "sales@a.test"})
    assert deleted["message"] == "Email address deleted successfully"


def test_relay_settings_and_dkim(api):
    alice, root = api["alice"], api["root"]
    assert error(alice.api("/api/mail/config")) == "Permission denied"
    saved = root.api("/api/mail/config", {"smtp_host": "relay.test", "smtp_user": "u", "smtp_pass": "secret"})
    assert saved["message"] == "Configuration saved"
    root.api("/api/mail/config", {"smtp_pass": ""})
    assert ok(root.api("/api/mail/config")) == {"smtp_host": "relay.test", "smtp_pass": "", "smtp_user": "u"}
    assert store("SELECT value FROM mail_config WHERE key = 'smtp_pass'") == [("secret",)]
    response = requests.put(BASE + "/api/mail/config", headers=root.headers, data="{}", timeout=10)
    assert (response.status_code, response.text) == (200, "")

    assert error(alice.api("/api/mail/dkim")) == "Domain is required"
    assert error(alice.api("/api/mail/dkim", domain="elsewhere.test")) == "Permission denied"
