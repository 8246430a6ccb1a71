"""Login, logout and the mailbox page against the real binary."""
import pytest

from conftest import CONFIG_DIR, PANEL
from web_util import call, login, session_cookie

INVALID = "/login?error=Invalid+username+or+password"


@pytest.fixture
def users(panel):
    panel.user("alice", "secret")
    panel.user("empty", "")
    (PANEL / "users" / "nopw.json").write_text("{}")
    (PANEL / "users" / "broken.json").write_text("{not json")
    (CONFIG_DIR / "victim.json").write_text('{"password": "pw"}')
    return panel


@pytest.mark.parametrize("path", ["/", "/api/mail/list/", "/favicon.ico", "/api/mail/nothing"])
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_pages_without_session_redirect_to_login(service, method, path):
    service()
    response = call(method, path)
    assert response.status_code == 303
    assert response.headers["Location"] == "/login"


def test_login_page_shows_error_text_escaped(service):
    service()
    page = call("GET", "/login?error=Invalid+username+or+password")
    assert page.status_code == 200
    assert page.headers["Content-Type"] == "text/html; charset=utf-8"
    assert "Invalid username or password" in page.text
    marked = call("GET", "/login", params={"error": "<b onmouseover='x'>bold</b>"})
    assert "<b onmouseover" not in marked.text
    assert "&lt;b onmouseover=&#39;x&#39;&gt;bold&lt;/b&gt;" in marked.text


@pytest.mark.parametrize("user, password, location", [
    ("alice", "secret", "/"),
    ("alice", "wrong", INVALID),
    ("alice", "secret ", INVALID),
    ("ALICE", "secret", INVALID),          # letter case makes another user
    ("empty", "", INVALID),                # empty stored password admits nobody
    ("nopw", "", INVALID),                 # missing stored password
    ("broken", "x", "/login?error=System+error"),
    ("../config/victim", "pw", INVALID),   # never leaves the users directory
    ("ghost", "x", INVALID),
    ("", "", INVALID),
])
def test_login_outcomes(service, users, user, password, location):
    service()
    response = call("POST", "/login", data={"username": user, "password": password})
    assert response.status_code == 303
    assert response.headers["Location"] == location
    assert (session_cookie(response) is not None) == (location == "/")


def test_login_with_other_method_is_empty(service, users):
    service()
    response = call("PUT", "/login", data={"username": "alice", "password": "secret"})
    assert response.status_code == 200
    assert response.content == b""
    assert "Set-Cookie" not in response.headers


def test_cookie_attributes(service, users):
    service()
    response = call("POST", "/login", data={"username": "alice", "password": "secret"})
    attributes = [part.strip() for part in response.headers["Set-Cookie"].split(";")]
    assert "Path=/" in attributes
    assert "Max-Age=2592000" in attributes
    assert "HttpOnly" in attributes and "Secure" in attributes and "SameSite=Lax" in attributes
    assert any(part.startswith("Expires=") and part.endswith(" GMT") for part in attributes)


def test_signed_in_pages_then_logout(service, users):
    service()
    cookie = login("alice", "secret")
    for method, path in [("GET", "/"), ("POST", "/"), ("GET", "/api/mail/list/"), ("GET", "/favicon.ico")]:
        page = call(method, path, cookie)
        assert page.status_code == 200, path
        assert page.headers["Content-Type"] == "text/html"
        assert "alice" in page.text and "0.0.193" in page.text
    assert call("GET", "/login", cookie).headers.get("Location") == "/"
    tampered = cookie[:-2] + ("AA" if not cookie.endswith("AA") else "BB")
    assert call("GET", "/login", tampered).status_code == 200
    assert call("GET", "/", tampered).headers["Location"] == "/login"

    out = call("GET", "/logout", cookie)
    assert out.status_code == 303
    assert out.headers["Location"] == "/login"
    signed_out = session_cookie(out)
    assert signed_out and "Max-Age=2592000" in out.headers["Set-Cookie"]
    assert call("GET", "/", signed_out).headers["Location"] == "/login"
    assert call("GET", "/login", signed_out).status_code == 200
