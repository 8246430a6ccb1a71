#!/usr/bin/python3
"""Fills a mail store (already created by the service) with a benchmark data
set: 50 users with two addresses each, 100,000 emails spread over them and
the seven folders, and 2,000 queued messages.

Usage: make_store.py DB_PATH [EMAILS]
"""
import random
import sqlite3
import sys

USERS = 50
FOLDERS = [("inbox", 60), ("sent", 15), ("archive", 10), ("trash", 5),
           ("starred", 4), ("autosend", 3), ("drafts", 3)]
QUEUED = 2000


def user_name(n):
    return f"user{n:02d}"


def main():
    path = sys.argv[1]
    emails = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    rng = random.Random(7)
    db = sqlite3.connect(path)
    addresses = []
    for n in range(1, USERS + 1):
        domain = f"d{n:02d}.test"
        for local in (user_name(n), f"info{n:02d}"):
            addresses.append((f"{local}@{domain}", domain, local, f"User {n}", user_name(n), "2026-01-01 00:00:00"))
    db.executemany("INSERT OR IGNORE INTO mail_addresses VALUES (?, ?, ?, ?, ?, ?)", addresses)

    folder_names = [name for name, weight in FOLDERS for _ in range(weight)]
    body = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 24
    rows = []
    for i in range(emails):
        address = rng.choice(addresses)[0]
        folder = rng.choice(folder_names)
        outside = f"peer{rng.randrange(5000)}@outside{rng.randrange(300)}.example"
        if folder in ("sent", "drafts"):
            sender, recipient = f"\"User\" <{address}>", outside
        else:
            sender = outside
            recipient = address if rng.random() < 0.7 else f"Someone <{address}>"
        stamp = f"2025-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d} " \
                f"{rng.randrange(24):02d}:{rng.randrange(60):02d}:{rng.randrange(60):02d}"
        rows.append((sender, recipient, f"Message {i}", body, "", stamp, rng.randrange(2), folder, ""))
    db.executemany("INSERT INTO emails (sender, recipient, subject, body, raw_content, received_at, is_read, "
                   "folder, file_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)

    statuses = ["pending", "failed", "sent", "sent"]
    queued = [(rng.choice(addresses)[0], f"far{i}@outside.example", "Queued", body, rng.choice(statuses))
              for i in range(QUEUED)]
    db.executemany("INSERT INTO outbox (sender, recipient, subject, body, status) VALUES (?, ?, ?, ?, ?)", queued)
    db.commit()
    db.close()


if __name__ == "__main__":
    main()
