"""Faults of the machine around the backend: a full file system, directories it may not write,
clients that abort or stall downloads. The backend answers each as its routes promise and keeps
serving; nothing partial is left behind and no descriptor stays open."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from helpers import (BACKEND, Browser, Server, check_data_dir, connect, cookie, free_port,
                     http, multipart_body, request_bytes, start_sharing, upload_headers,
                     wait_until, warm_up, ws_connect)

NOBODY = 65534


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


@pytest.fixture
def mounts():
    """mount(*options, source, target); every mount is undone after the test. Skips the test
    when this machine does not allow mounting."""
    made = []

    def mount(*args):
        result = run("mount", *args)
        if result.returncode != 0:
            pytest.skip(f"mount not permitted here ({result.stderr.strip()})")
        made.append(args[-1])

    yield mount
    for target in reversed(made):
        run("umount", "-l", str(target))


def tmpfs(mount, path, size):
    path.mkdir(parents=True, exist_ok=True)
    mount("-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path))
    return path


def read_only_bind(mount, path):
    mount("--bind", str(path), str(path))
    mount("-o", "remount,bind,ro", str(path))


def upload(lan_port, token, name, data):
    return http(lan_port, "POST", "/api/upload", upload_headers(token), multipart_body(name, data))


def test_upload_into_a_full_file_system(lan, mounts, tmp_path):
    full = tmpfs(mounts, tmp_path / "full", "1m")
    start_sharing(lan.server, lan.port, full, lan.shared_dir)
    response = upload(lan.port, lan.token, "big.bin", os.urandom(3 * 1024 * 1024))
    assert response.status == 500
    assert response.json() == {"error": "Upload failed: write error or connection interrupted"}
    assert list(full.iterdir()) == [], "the partial file stayed"
    # The space is free again and the next request is served.
    response = upload(lan.port, lan.token, "small.bin", b"fits")
    assert response.status == 200 and response.json() == {"message": "Uploaded: small.bin"}
    assert (full / "small.bin").read_bytes() == b"fits"


def test_data_files_on_a_full_file_system_keep_their_last_content(servers, mounts, tmp_path):
    data_dir = tmpfs(mounts, tmp_path / "data", "256k")
    server = servers(data_dir)
    lan_port = free_port()
    start_sharing(server, lan_port, tmp_path / "in", tmp_path / "out")
    browser = Browser(lan_port)
    token = browser.approve(server.port)
    assert upload(lan_port, token, "first.txt", b"1").status == 200
    before = check_data_dir(data_dir)
    filler = data_dir / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:  # fill the disk to the last block
        while os.write(fd, b"\0" * 4096):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    assert upload(lan_port, token, "second.txt", b"2").status == 200
    assert http(lan_port, "GET", "/api/status", cookie(token)).json()["status"] == "approved"
    late = Browser(lan_port, device="late")
    assert http(server.port, "POST", f"/internal/approve/{late.client_id}").status in (200, 404)
    after = check_data_dir(data_dir)
    assert after["activity.json"] == before["activity.json"]
    assert after["clients.json"]["connected"] == before["clients.json"]["connected"]
    filler.unlink()
    assert upload(lan_port, token, "third.txt", b"3").status == 200
    names = [u["filename"] for u in check_data_dir(data_dir)["activity.json"]["uploads"]]
    assert names[0] == "third.txt"
    browser.close()
    late.close()


def _nobody_can_run_the_backend(directory):
    binary = Path(BACKEND).resolve()
    probe = run("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                "sh", "-c", f'test -x "{binary}" && test -w "{directory}"')
    return probe.returncode == 0


def test_upload_into_a_directory_without_write_permission(tmp_path):
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed: cannot run the backend as an unprivileged user")
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    # Outside tmp_path, whose parents only root may enter.
    top = Path(tempfile.mkdtemp(prefix="pontoon-perm-"))
    try:
        top.chmod(0o755)
        data_dir, shared, locked = top / "data", top / "out", top / "in"
        for directory in (data_dir, shared, locked):
            directory.mkdir()
        os.chown(data_dir, NOBODY, NOBODY)
        os.chown(shared, NOBODY, NOBODY)
        locked.chmod(0o555)
        if not _nobody_can_run_the_backend(data_dir):
            pytest.skip(f"the unprivileged user cannot run {BACKEND}")
        server = Server(data_dir, prefix=("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                                          "--clear-groups", "--"), log_dir=top)
        try:
            lan_port = free_port()
            start_sharing(server, lan_port, locked, shared)
            browser = Browser(lan_port)
            token = browser.approve(server.port)
            response = upload(lan_port, token, "a.txt", b"denied")
            assert response.status == 500
            assert response.json() == {"error": "Write failed: Permission denied (os error 13)"}
            assert list(locked.iterdir()) == []
            assert http(lan_port, "GET", "/api/status", cookie(token)).json()["status"] == \
                "approved"
            browser.close()
        finally:
            assert server.stop() == 0
            assert server.sanitizer_report() is None, server.stderr_text()
    finally:
        shutil.rmtree(top, ignore_errors=True)


def test_upload_into_a_read_only_file_system(lan, mounts):
    lan.upload_dir.mkdir(exist_ok=True)
    read_only_bind(mounts, lan.upload_dir)
    response = upload(lan.port, lan.token, "a.txt", b"x")
    assert response.status == 500
    assert response.json() == {"error": "Write failed: Read-only file system (os error 30)"}
    assert upload(lan.port, lan.token, "b.txt", b"y").status == 500  # and again, unharmed


def _every_route(server, lan_port, token, client_id, shared_name):
    """(route, status) of one request on every route of both servers."""
    internal, lan = server.port, lan_port
    body = json.dumps({"port": lan_port}).encode()
    calls = [
        (internal, "GET", "/internal/status", [], b""),
        (internal, "GET", "/internal/config", [], b""),
        (internal, "PUT", "/internal/config", [("Content-Type", "application/json")], body),
        (internal, "GET", "/internal/pending", [], b""),
        (internal, "GET", "/internal/clients", [], b""),
        (internal, "GET", "/internal/ips", [], b""),
        (internal, "GET", "/internal/send-files", [], b""),
        (internal, "PUT", "/internal/send-files", [("Content-Type", "application/json")],
         b'{"files":[]}'),
        (internal, "POST", f"/internal/approve/{client_id}", [], b""),
        (internal, "POST", f"/internal/reject/{client_id}", [], b""),
        (lan, "GET", "/", [], b""),
        (lan, "GET", "/style.css", [], b""),
        (lan, "GET", "/app.js", [], b""),
        (lan, "GET", "/api/status", cookie(token), b""),
        (lan, "GET", "/api/files", [("X-Session-Token", token)], b""),
        (lan, "GET", f"/api/files/{shared_name}", cookie(token), b""),
        (lan, "POST", "/api/upload", upload_headers(token), multipart_body("ro.txt", b"ro")),
    ]
    return {(method, path): http(port, method, path, headers, data).status
            for port, method, path, headers, data in calls}


def test_read_only_data_directory_leaves_every_route_answering(servers, mounts, tmp_path):
    data_dir = tmp_path / "data"
    server = servers(data_dir)
    lan_port = free_port()
    start_sharing(server, lan_port, tmp_path / "in", tmp_path / "out")
    (tmp_path / "out" / "shared.txt").write_text("shared")
    browser = Browser(lan_port)
    token = browser.approve(server.port)
    assert upload(lan_port, token, "before.txt", b"b").status == 200
    server.kill()  # leaves sharing_enabled and the files as they are
    browser.close()
    sessions = json.loads((data_dir / "sessions.json").read_text())
    sessions["sessions"].append({"id": "kept-token", "client_id": "c", "device": "kept"})
    (data_dir / "sessions.json").write_text(json.dumps(sessions))
    snapshot = {p.name: p.read_bytes() for p in data_dir.iterdir()}
    read_only_bind(mounts, data_dir)

    server = servers(data_dir)
    start_sharing(server, lan_port, tmp_path / "in", tmp_path / "out")
    waiting = Browser(lan_port, device="ro")
    statuses = _every_route(server, lan_port, "kept-token", waiting.client_id, "shared.txt")
    # The files never change, so the waiting browser never reaches clients.json: the decisions
    # find no such client, and the answers say so.
    assert statuses == {
        ("GET", "/internal/status"): 200, ("GET", "/internal/config"): 200,
        ("PUT", "/internal/config"): 200, ("GET", "/internal/pending"): 200,
        ("GET", "/internal/clients"): 200, ("GET", "/internal/ips"): 200,
        ("GET", "/internal/send-files"): 200, ("PUT", "/internal/send-files"): 200,
        ("POST", f"/internal/approve/{waiting.client_id}"): 404,
        ("POST", f"/internal/reject/{waiting.client_id}"): 200,
        ("GET", "/"): 200, ("GET", "/style.css"): 200, ("GET", "/app.js"): 200,
        ("GET", "/api/status"): 200, ("GET", "/api/files"): 200,
        ("GET", "/api/files/shared.txt"): 200, ("POST", "/api/upload"): 200}
    events, _ = ws_connect(server.port, "/internal/ws/events")
    events.close()
    waiting.close()
    assert http(server.port, "POST", "/internal/stop").status == 200
    assert {p.name: p.read_bytes() for p in data_dir.iterdir()} == snapshot
    assert server.stop() == 0
    assert "Failed to parse" not in server.stderr_text()


# --- Downloads ------------------------------------------------------------------------------

ABORTED = 1000


def _abort_download(lan_port, token, name, reset):
    sock = connect(lan_port)
    sock.sendall(request_bytes("GET", f"/api/files/{name}", cookie(token)))
    assert sock.recv(4096).startswith(b"HTTP/1.1 200")
    if reset:  # half of them vanish with a reset, the others close in order
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
    sock.close()


@pytest.mark.concurrency
def test_aborted_downloads_leave_no_descriptor_open(lan):
    (lan.shared_dir / "large.bin").write_bytes(os.urandom(8 * 1024 * 1024))
    server = lan.server
    assert http(lan.port, "GET", "/api/files/large.bin", cookie(lan.token)).status == 200
    warm_up(server.port, lan.port)
    baseline = server.fd_count()
    errors = []

    def batch(first):
        try:
            for i in range(first, ABORTED, 20):
                _abort_download(lan.port, lan.token, "large.bin", reset=i % 2 == 0)
        except Exception as error:
            errors.append(repr(error))

    threads = [threading.Thread(target=batch, args=(i,)) for i in range(20)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not errors, errors[:3]
    wait_until(lambda: server.fd_count() <= baseline, timeout=15)
    downloads = json.loads((server.data_dir / "activity.json").read_text())["downloads"]
    assert len(downloads) == ABORTED + 1
    assert http(lan.port, "GET", "/api/files/large.bin", cookie(lan.token)).status == 200


@pytest.mark.concurrency
def test_a_stalled_reader_does_not_hold_up_the_others(lan):
    """Many more stalled downloads than the backend has threads; every other request still
    completes."""
    (lan.shared_dir / "huge.bin").write_bytes(os.urandom(32 * 1024 * 1024))
    (lan.shared_dir / "small.bin").write_bytes(os.urandom(256 * 1024))
    server = lan.server
    stalled = []
    for _ in range(max(64, 2 * server.thread_count())):
        sock = connect(lan.port)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(request_bytes("GET", "/api/files/huge.bin", cookie(lan.token)))
        stalled.append(sock)
    time.sleep(0.5)  # their send buffers fill up and their writes block
    started = time.monotonic()
    for _ in range(20):
        response = http(lan.port, "GET", "/api/files/small.bin", cookie(lan.token), timeout=5)
        assert response.status == 200 and len(response.body) == 256 * 1024
        status = http(lan.port, "GET", "/api/status", cookie(lan.token), timeout=5)
        assert status.json()["status"] == "approved"
        assert http(server.port, "GET", "/internal/status", timeout=5).status == 200
    elapsed = time.monotonic() - started
    # The stalled downloads are still open (the server neither dropped nor finished them).
    for sock in stalled:
        sock.setblocking(False)
        assert sock.recv(1, socket.MSG_PEEK) == b"H"
        sock.close()
    print(f"\n60 requests beside {len(stalled)} stalled downloads in {elapsed:.2f} s")
