"""Start-up of the real binary: banner, configuration, mail store."""
import sqlite3
import time

from conftest import MAIL_DB, timestamped

DB_LINE = "[DB] Database initialized at /home/root/velarix/config/velarix-mail.db"


def test_fresh_machine_logs_banner_warning_and_database_once(service):
    svc = service(wait_for=DB_LINE)
    time.sleep(0.3)
    log = svc.log()
    assert svc.proc.poll() is None, "service must keep running"
    assert all(timestamped(line) for line in log), log
    assert log[0].endswith("[Velarix-mail] Starting Velarix Mail Service v0.0.193...")
    assert log[1].endswith("[CONFIG] Warning: serverconfig.json not found at "
                           "/home/root/velarix/config/serverconfig.json. Using defaults.")
    assert not any("[CONFIG] Loaded configuration" in line for line in log)
    assert sum(DB_LINE in line for line in log) == 1
    with sqlite3.connect(MAIL_DB) as db:
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        assert {"emails", "outbox", "mail_config", "mail_addresses"} <= tables
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"


def test_config_values_are_logged(service, panel):
    panel.server_config({"bind_config": {"server_ip": "127.0.0.1"}, "timezone": "UTC"})
    svc = service(wait_for=DB_LINE)
    svc.wait_for_log("[CONFIG] Loaded configuration: ip=127.0.0.1")
    assert not any("Error decoding" in line for line in svc.log())


def test_empty_object_and_bad_types(service, panel):
    panel.server_config("{}")
    svc = service(wait_for=DB_LINE)
    assert any(line.endswith("[CONFIG] Loaded configuration: ip=") for line in svc.log())
    svc.stop()
    panel.server_config('{"bind_config": {"server_ip": 42}}')
    svc = service(wait_for=DB_LINE)
    svc.wait_for_log("[CONFIG] Error decoding config: ")
    assert any(line.endswith("[CONFIG] Loaded configuration: ip=") for line in svc.log())


def test_second_start_logs_no_error(service):
    first = service(wait_for=DB_LINE)
    first.stop()
    second = service(wait_for=DB_LINE)
    time.sleep(0.3)
    assert not any("rror" in line for line in second.log()), second.log()


def test_older_file_gains_folder_and_old_rows_read_inbox(service, panel):
    with sqlite3.connect(MAIL_DB) as db:
        db.execute("CREATE TABLE emails ( id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, "
                   "recipient TEXT, subject TEXT, body TEXT, raw_content BLOB, received_at TIMESTAMP "
                   "DEFAULT CURRENT_TIMESTAMP, is_read INTEGER DEFAULT 0 )")
        db.execute("CREATE TABLE outbox ( id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, recipient TEXT, "
                   "subject TEXT, body TEXT, status TEXT DEFAULT 'pending', attempts INTEGER DEFAULT 0, "
                   "last_error TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP )")
        db.execute("INSERT INTO emails (sender, recipient, subject, body) VALUES ('a@x', 'b@y', 's', 'b')")
    svc = service(wait_for=DB_LINE)
    time.sleep(0.2)
    assert not any("Fatal" in line for line in svc.log())
    with sqlite3.connect(MAIL_DB) as db:
        assert db.execute("SELECT folder, file_path FROM emails").fetchall() == [("inbox", None)]
        columns = [row[1] for row in db.execute("PRAGMA table_info(outbox)")]
        assert columns[-3:] == ["cc", "bcc", "attachment_paths"]


def test_unwritable_store_is_fatal(service, panel):
    MAIL_DB.mkdir(parents=True)  # a directory where the file should be
    svc = service(wait_for=None)
    assert svc.wait_exit() == 1
    assert any("[DB] Fatal error opening database: " in line or "[DB] Fatal error creating table: " in line
               for line in svc.log()), svc.log()
