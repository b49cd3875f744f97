"""SIGKILL at random moments while several clients rewrite every data file at once.

After each kill: every data file is absent or reads as its record; nothing that was
acknowledged before the kill is missing (approved sessions, stored uploads and their records,
the latest saved configuration); the temporary siblings of the data files are never read back
(each is filled with a decoy record before the restart); and the backend starts again on the
same data directory and serves."""

import json
import random
import threading
import time

import pytest

from helpers import (FULL, SANITIZED, Browser, Server, check_data_dir, cookie, free_port, http,
                     multipart_body, start_sharing, upload_headers)

KILLS = 200 if FULL else 20 if SANITIZED else 50
# How long the clients run before a kill; a sanitized backend needs longer to get going.
WINDOW = (0.25, 2.0) if SANITIZED else (0.05, 0.5)
STOP_EVERY = 10  # an orderly stop now and then keeps sessions.json from growing without end

DECOYS = {
    "config.tmp": {"port": 4242, "server_secret": "from-tmp"},
    "sessions.tmp": {"sessions": [{"id": "tmp-token", "client_id": "tmp-client"}]},
    "clients.tmp": {"pending": [{"id": "tmp-client", "device": "tmp"}], "connected": []},
    "activity.tmp": {"uploads": [{"filename": "tmp-upload", "size": 1}], "downloads": []},
}


class Load:
    """The clients of one period between a start and a kill. Each records what the backend
    acknowledged; a failed request (the kill) ends its client."""

    def __init__(self, server, lan_port, tokens):
        self.server, self.lan_port = server, lan_port
        self.tokens = tokens  # approved since the last orderly stop
        self.uploads = {}  # acknowledged file name -> size
        self.secret_acked = self.secret_sent = None
        self.browsers = []
        self.errors = []  # (when, what): failures before the kill are the backend's fault
        self.killed_at = None
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._guard, args=(work,), daemon=True)
                        for work in (self._approve, self._check_status, self._check_status,
                                     self._upload, self._upload, self._configure)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def kill(self):
        self.killed_at = time.monotonic()
        self.server.kill()

    def finish(self):
        self.done.set()
        for thread in self.threads:
            thread.join(timeout=15)
            assert not thread.is_alive(), "a client hung after the kill"
        for browser in self.browsers:
            browser.close()
        early = [what for when, what in self.errors if when < self.killed_at]
        assert not early, f"requests failed before the kill: {early}"

    def _guard(self, work):
        try:
            while not self.done.is_set():
                work()
        except Exception as error:  # after the kill, every client ends this way
            self.errors.append((time.monotonic(), repr(error)))

    def _approve(self):
        browser = Browser(self.lan_port, device=f"kill-{random.random()}")
        self.browsers.append(browser)
        self.tokens.append(browser.approve(self.server.port))

    def _check_status(self):
        if not self.tokens:
            time.sleep(0.001)
            return
        token = random.choice(self.tokens)
        response = http(self.lan_port, "GET", "/api/status", cookie(token))
        assert response.json() == {"session_id": token, "status": "approved"}, response

    def _upload(self):
        if not self.tokens:
            time.sleep(0.001)
            return
        token = random.choice(self.tokens)
        data = random.randbytes(random.randrange(1, 64 * 1024))
        name = f"f{random.getrandbits(48):x}.bin"
        response = http(self.lan_port, "POST", "/api/upload", upload_headers(token),
                        multipart_body(name, data))
        assert response.status == 200, response
        self.uploads[response.json()["message"].removeprefix("Uploaded: ")] = len(data)

    def _configure(self):
        generation = (self.secret_sent or 0) + 1
        self.secret_sent = generation
        body = json.dumps({"server_secret": f"gen-{generation}",
                           "notify_on_upload": generation % 2 == 0}).encode()
        response = http(self.server.port, "PUT", "/internal/config",
                        [("Content-Type", "application/json")], body)
        assert response.status == 200, response
        self.secret_acked = generation


def check_after_kill(data_dir, upload_dir, load, all_uploads):
    files = check_data_dir(data_dir)
    if load.secret_acked is not None:
        generation = int(files["config.json"]["server_secret"].removeprefix("gen-"))
        assert load.secret_acked <= generation <= load.secret_sent
    stored = {s["id"] for s in (files["sessions.json"] or {}).get("sessions", [])}
    assert set(load.tokens) <= stored, "an approved session was lost"
    recorded = {u["filename"] for u in (files["activity.json"] or {}).get("uploads", [])}
    all_uploads.update(load.uploads)
    assert set(all_uploads) <= recorded, "an acknowledged upload lost its record"
    for name, size in load.uploads.items():
        assert (upload_dir / name).stat().st_size == size
    return files


def plant_decoys(data_dir):
    leftovers = sum((data_dir / name).exists() for name in DECOYS)
    for name, record in DECOYS.items():
        (data_dir / name).write_text(json.dumps(record))
    return leftovers


def check_restarted(server, lan_port, upload_dir, shared_dir, files, tokens):
    config = http(server.port, "GET", "/internal/config").json()
    assert config["server_secret"] != "from-tmp" and config["port"] != 4242
    if files["config.json"]:
        assert config["server_secret"] == files["config.json"]["server_secret"]
    pending = http(server.port, "GET", "/internal/pending").json()["pending"]
    assert all(client["id"] != "tmp-client" for client in pending)
    start_sharing(server, lan_port, upload_dir, shared_dir)
    decoy = http(lan_port, "GET", "/api/status", cookie("tmp-token")).json()
    assert decoy == {"status": "pending"}
    for token in random.sample(tokens, min(3, len(tokens))):
        status = http(lan_port, "GET", "/api/status", cookie(token)).json()
        assert status == {"session_id": token, "status": "approved"}


@pytest.mark.concurrency
def test_every_kill_leaves_valid_files_and_loses_nothing_acknowledged(tmp_path):
    data_dir, upload_dir, shared_dir = tmp_path / "data", tmp_path / "in", tmp_path / "out"
    lan_port = free_port()
    server = Server(data_dir, log_dir=tmp_path)
    start_sharing(server, lan_port, upload_dir, shared_dir)
    tokens, all_uploads, leftovers, acknowledged = [], {}, 0, 0
    try:
        for kill in range(KILLS):
            load = Load(server, lan_port, tokens)
            load.start()
            time.sleep(random.uniform(*WINDOW))
            load.kill()
            load.finish()
            acknowledged += len(load.uploads) + (load.secret_acked or 0)
            files = check_after_kill(data_dir, upload_dir, load, all_uploads)
            leftovers += plant_decoys(data_dir)
            assert server.sanitizer_report() is None, server.stderr_text()
            server = Server(data_dir, port=server.port, log_dir=tmp_path)
            check_restarted(server, lan_port, upload_dir, shared_dir, files, tokens)
            if kill % STOP_EVERY == STOP_EVERY - 1:
                assert http(server.port, "POST", "/internal/stop").status == 200
                tokens.clear()
                start_sharing(server, lan_port, upload_dir, shared_dir)
    finally:
        server.stop()
    assert server.sanitizer_report() is None, server.stderr_text()
    # The run must have exercised the files, or it proved nothing.
    assert acknowledged > KILLS and all_uploads
    print(f"\n{KILLS} kills survived, {len(all_uploads)} acknowledged uploads kept, "
          f"{leftovers} temporary files left by interrupted saves")
