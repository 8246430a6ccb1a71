"""The HTTP front as a process: the listener, the session key across
restarts, and clients that hold connections without finishing requests."""
import socket
import stat
import time

import pytest

from conftest import CONFIG_DIR, HTTP_PORT
from web_util import call, login

LISTENING = "[HTTP] Service listening on 127.0.0.1:4031 (HTTP, for proxy)"


def test_port_taken_is_fatal(service):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", HTTP_PORT))
    blocker.listen()
    try:
        svc = service(wait_for=None)
        assert svc.wait_exit() == 1
        log = svc.log()
        listening = [i for i, line in enumerate(log) if line.endswith(LISTENING)]
        fatal = [i for i, line in enumerate(log) if "[HTTP] Fatal error: " in line]
        assert listening and fatal and listening[0] < fatal[0], log
        assert "address already in use" in log[fatal[0]].lower()
    finally:
        blocker.close()


def test_key_file_is_created_private_and_sessions_survive_restart(service, panel):
    panel.user("alice", "secret")
    first = service()
    key_file = CONFIG_DIR / "velarix-mail.key"
    mode = key_file.stat().st_mode
    assert stat.S_IMODE(mode) == 0o600
    key = key_file.read_bytes()
    assert len(key) == 32
    cookie = login("alice", "secret")
    first.stop()
    service()
    assert key_file.read_bytes() == key
    page = call("GET", "/", cookie)
    assert page.status_code == 200 and "alice" in page.text


def test_idle_and_slow_clients_do_not_block_others(service):
    service()
    held = []
    try:
        for i in range(100):
            client = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=30)
            if i % 2:  # slowloris: a header that never ends
                client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            held.append(client)
        for _ in range(5):
            assert call("GET", "/login").status_code == 200
        # The header time-out ends a request that never completes; the
        # client sees the connection closed.
        slow = held[1]
        assert slow.recv(1024) == b""
    finally:
        for client in held:
            client.close()
