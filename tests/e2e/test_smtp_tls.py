"""Certificate choice at the STARTTLS handshake, seen with openssl s_client."""
import json
import subprocess

import pytest

from conftest import PANEL
from smtp_dialog import start_smtp


def make_panel_cert(host, common_name):
    directory = PANEL / "certs" / host
    directory.mkdir(parents=True, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                    "-subj", f"/CN={common_name}", "-keyout", str(directory / "privkey.pem"),
                    "-out", str(directory / "fullchain.pem")], check=True, capture_output=True)


def presented(*server_name_args):
    client = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:25", "-starttls", "smtp",
                             *server_name_args],
                            input="QUIT\n", capture_output=True, text=True, timeout=30)
    pem = client.stdout[client.stdout.index("-----BEGIN CERTIFICATE-----"):]
    pem = pem[:pem.index("-----END CERTIFICATE-----") + 25]
    text = subprocess.run(["openssl", "x509", "-noout", "-subject", "-issuer", "-serial", "-dates"],
                          input=pem, capture_output=True, text=True, check=True).stdout
    return text


@pytest.fixture
def hosted(panel, service):
    panel.server_config({"hostname": "mail.example.org"})
    make_panel_cert("mail.example.org", "panel-issued")
    return start_smtp(service)


def test_no_sni_gets_panel_certificate_of_hostname(hosted):
    assert "subject=CN = panel-issued" in presented("-noservername")


def test_sni_without_directory_gets_temporary_certificate(hosted):
    text = presented("-servername", "other.example.net")
    assert "subject=O = Velarix Mail Temporary, CN = other.example.net" in text
    assert "issuer=O = Velarix Mail Temporary, CN = other.example.net" in text
    assert "serial=01" in text


def test_unsafe_sni_falls_back_to_hostname(hosted):
    assert "subject=CN = panel-issued" in presented("-servername", "..")


def test_placeholder_hostname_uses_fixed_local_name(panel, service):
    panel.server_config({"hostname": "Velarix Panel"})
    start_smtp(service)
    assert "CN = localhost.localdomain" in presented("-noservername")
