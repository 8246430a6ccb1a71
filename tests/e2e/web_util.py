"""HTTP helpers for the web front's end-to-end tests.

The session cookie is marked Secure, so requests' cookie jar would never send
it over the plain-HTTP test port; tests carry it by hand instead.
"""
import requests

BASE = "http://127.0.0.1:4031"
COOKIE = "velarix-mail-session"


def call(method, path, cookie=None, **kwargs):
    headers = kwargs.pop("headers", {})
    if cookie:
        headers["Cookie"] = f"{COOKIE}={cookie}"
    return requests.request(method, BASE + path, headers=headers, allow_redirects=False,
                            timeout=10, **kwargs)


def session_cookie(response):
    """The value of the session cookie set by the response, or None."""
    header = response.headers.get("Set-Cookie", "")
    first = header.split(";")[0]
    name, _, value = first.partition("=")
    return value if name == COOKIE else None


def login(user, password):
    response = call("POST", "/login", data={"username": user, "password": password})
    assert response.status_code == 303, response.text
    assert response.headers["Location"] == "/"
    cookie = session_cookie(response)
    assert cookie
    return cookie
