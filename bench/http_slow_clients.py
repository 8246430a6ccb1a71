"""Latency of ordinary requests while idle and slowloris clients hold
connections to the HTTP front. Run by hand inside the sandbox:

  scripts/run-in-sandbox /usr/bin/python3 bench/http_slow_clients.py [HOLDERS]

Starts build/velarix-mail, opens HOLDERS idle and HOLDERS slowloris
connections (a header that never ends), then times 200 GET /login requests
on fresh connections and prints the median and the worst.
"""
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

BINARY = Path(__file__).resolve().parents[1] / "build" / "velarix-mail"
PORT = 4031


def wait_for_port():
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("service did not open port 4031")


def timed_request():
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as client:
        client.sendall(b"GET /login HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        while client.recv(65536):
            pass
    return time.perf_counter() - start


def main():
    holders = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    service = subprocess.Popen([str(BINARY)], stderr=subprocess.DEVNULL)
    held = []
    try:
        wait_for_port()
        for _ in range(holders):
            held.append(socket.create_connection(("127.0.0.1", PORT)))
            slow = socket.create_connection(("127.0.0.1", PORT))
            slow.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            held.append(slow)
        times = [timed_request() for _ in range(200)]
        print(f"{holders} idle + {holders} slowloris connections held: "
              f"median {statistics.median(times) * 1000:.2f} ms, worst {max(times) * 1000:.2f} ms")
    finally:
        for client in held:
            client.close()
        service.kill()
        service.wait()


if __name__ == "__main__":
    main()
