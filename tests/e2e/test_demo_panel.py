"""The run command on a machine without a host panel: scripts/demo-panel lays
out a small panel, the service serves it at once, and an existing panel is
never written to."""
import hashlib
import re
import subprocess

from api_util import Client
from conftest import PANEL, REPO


def run_demo_panel():
    return subprocess.run(["bash", str(REPO / "scripts" / "demo-panel")], capture_output=True,
                          text=True, check=True, timeout=60).stdout


def tree_digest():
    digest = hashlib.sha256()
    for path in sorted(PANEL.rglob("*")):
        digest.update(str(path).encode())
        if path.is_file():
            digest.update(path.read_bytes())
    return digest.hexdigest()


def test_demo_panel_serves_at_once_and_is_never_rewritten(service, home):
    output = run_demo_panel()
    password = re.search(r"password: (\S+)", output).group(1)
    assert "http://127.0.0.1:4031/login" in output

    svc = service()
    root = Client("root", password)
    page = root.get("/")
    assert page.status_code == 200 and "text/html" in page.headers["Content-Type"]
    addresses = root.api("/api/mail/addresses")["data"]
    assert [a["address"] for a in addresses] == ["postmaster@example.test"]
    svc.stop()

    before = tree_digest()
    again = run_demo_panel()
    assert "password" not in again and "exists" in again
    assert tree_digest() == before
