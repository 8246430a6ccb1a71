"""Helpers for SMTP end-to-end tests: start the service, raw dialogues."""
import socket
import time

SMTP_READY = "[SMTP] Service listening on 0.0.0.0:587"


def start_smtp(service, wait_for=SMTP_READY):
    return service(wait_for=wait_for)


class Dialog:
    """A raw SMTP connection: send bytes, read whole (multi-line) replies."""

    def __init__(self, port=25, host="127.0.0.1", timeout=15):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""

    def _line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; buffered %r" % self.buffer)
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode("utf-8", "replace").rstrip("\r")

    def reply(self):
        """One reply as a list of its lines."""
        lines = [self._line()]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self._line())
        return lines

    def last(self):
        return self.reply()[-1]

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def command(self, line):
        self.send(line + "\r\n")
        return self.last()

    def closed(self, timeout=5):
        """True when the server has closed the connection."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def greeted(port=25):
    d = Dialog(port)
    assert d.last().startswith("220 ")
    d.command("EHLO client.test")
    return d


def wait_rows(db_path, sql, expected, timeout=5):
    import sqlite3
    deadline = time.time() + timeout
    while True:
        with sqlite3.connect(db_path) as db:
            rows = db.execute(sql).fetchall()
        if rows == expected or time.time() > deadline:
            return rows
        time.sleep(0.05)
