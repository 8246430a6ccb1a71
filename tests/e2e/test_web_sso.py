"""Single sign-on with one-time tokens against the real binary."""
import json
import threading

from conftest import CONFIG_DIR
from web_util import call, session_cookie

TOKENS = CONFIG_DIR / "sso_tokens.json"


def test_token_is_required_and_file_must_exist(service, panel):
    service()
    for path in ["/sso-login", "/sso-login?token="]:
        response = call("GET", path)
        assert (response.status_code, response.text) == (400, "Token is required\n")
        assert response.headers["Content-Type"] == "text/plain; charset=utf-8"
    response = call("GET", "/sso-login?token=abc")
    assert (response.status_code, response.text) == (401, "Invalid or expired token (no token file)\n")


def test_token_signs_in_once(service, panel):
    panel.sso_tokens({"t-1": "alice", "t-2": "bob"})
    service()
    assert call("GET", "/sso-login?token=nope").text == "Invalid or expired token\n"
    first = call("POST", "/sso-login?token=t-1")
    assert first.status_code == 303
    assert first.headers["Location"] == "/"
    page = call("GET", "/", session_cookie(first))
    assert page.status_code == 200 and "alice" in page.text
    assert json.loads(TOKENS.read_text()) == {"t-2": "bob"}
    again = call("GET", "/sso-login?token=t-1")
    assert (again.status_code, again.text) == (401, "Invalid or expired token\n")


def test_token_redeemed_twice_at_once(service, panel):
    panel.sso_tokens({"race": "alice"})
    service()
    barrier = threading.Barrier(2)
    statuses = []

    def redeem():
        barrier.wait()
        statuses.append(call("GET", "/sso-login?token=race").status_code)

    threads = [threading.Thread(target=redeem) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(statuses) == [303, 401]
    assert json.loads(TOKENS.read_text()) == {}
