"""Helpers for end-to-end tests of the Mail API: login through POST /login,
seeding the mail store, and JSON calls with the session cookie.

The session cookie is marked Secure, so a cookie jar would not send it over
plain HTTP to 127.0.0.1; the helpers pass it as a Cookie header instead.
"""
import sqlite3

import requests

from conftest import MAIL_DB

BASE = "http://127.0.0.1:4031"
COOKIE = "velarix-mail-session"


class Client:
    """A logged-in user of the API."""

    def __init__(self, user, password):
        response = requests.post(f"{BASE}/login", data={"username": user, "password": password},
                                 allow_redirects=False, timeout=10)
        assert response.status_code == 303 and response.headers["Location"] == "/", response.text
        value = response.cookies.get(COOKIE)
        assert value, response.headers
        self.headers = {"Cookie": f"{COOKIE}={value}"}

    def get(self, path, **kwargs):
        return requests.get(BASE + path, headers={**self.headers, **kwargs.pop("headers", {})},
                            timeout=10, **kwargs)

    def post(self, path, **kwargs):
        return requests.post(BASE + path, headers={**self.headers, **kwargs.pop("headers", {})},
                             timeout=10, **kwargs)

    def api(self, path, body=None, **params):
        """GET with query params, or POST with a JSON body; returns the envelope."""
        response = self.post(path, json=body) if body is not None else self.get(path, params=params)
        assert response.status_code == 200, response.text
        assert response.headers["Content-Type"] == "application/json"
        return response.json()


def store(sql, params=()):
    """Runs one statement on the mail store; returns the rows or lastrowid."""
    with sqlite3.connect(MAIL_DB, timeout=10) as db:
        cursor = db.execute(sql, params)
        rows = cursor.fetchall()
        return rows if cursor.description else cursor.lastrowid


def add_email(sender, recipient, folder="inbox", is_read=0, subject="Subject"):
    return store("INSERT INTO emails (sender, recipient, subject, body, is_read, folder, file_path) "
                 "VALUES (?, ?, ?, 'Body', ?, ?, '')", (sender, recipient, subject, is_read, folder))


def add_queued(sender, recipient, status="pending", attachment_paths=None):
    return store("INSERT INTO outbox (sender, recipient, subject, body, status, attachment_paths) "
                 "VALUES (?, ?, 'Queued', 'Text', ?, ?)", (sender, recipient, status, attachment_paths))


def ok(envelope):
    assert envelope["status"] == "success", envelope
    assert envelope["message"] == "OK", envelope
    return envelope["data"]


def error(envelope):
    assert envelope["status"] == "error" and envelope["data"] is None, envelope
    return envelope["message"]
