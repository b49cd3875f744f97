"""A shared folder on a disk whose reads stall (a FUSE file system that holds every read back)
must not stall the backend's other connections: while one download waits for the disk, status
checks on fresh connections (which reach every I/O thread in turn) and a download of a file on
a normal disk are answered."""

import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from blocking_fs import SIZE, content
from helpers import (Browser, connect, cookie, http, read_response, request_bytes, start_sharing,
                     wait_until)
from harness import free_port

HERE = Path(__file__).resolve().parent
# Far below the file system's own hold (60 s): a request that waits for the stalled read fails.
PROMPT = 10


@pytest.fixture
def blocking_mount(tmp_path):
    """(mount point, control folder) of a running blocking_fs; skips where FUSE is unavailable."""
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse on this machine")
    try:
        import fusepy  # noqa: F401
    except (ImportError, OSError) as error:
        pytest.skip(f"fusepy (python3-fusepy) is not usable: {error}")
    mountpoint, control = tmp_path / "stalled", tmp_path / "control"
    mountpoint.mkdir()
    control.mkdir()
    log = open(tmp_path / "blocking_fs.log", "wb")
    proc = subprocess.Popen([sys.executable, str(HERE / "blocking_fs.py"), str(mountpoint),
                             str(control)], stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: (mountpoint / "slow.bin").exists() or proc.poll() is not None)
        if proc.poll() is not None:
            pytest.skip("FUSE mount not permitted here: "
                        + (tmp_path / "blocking_fs.log").read_text(errors="replace").strip())
        yield mountpoint, control
    finally:
        (control / "release").touch()
        subprocess.run(["umount", "-l", str(mountpoint)], capture_output=True)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


def test_a_stalled_disk_stalls_only_its_own_download(servers, tmp_path, blocking_mount):
    mountpoint, control = blocking_mount
    server = servers()
    lan_port = free_port()
    start_sharing(server, lan_port, tmp_path / "in", mountpoint)
    browser = Browser(lan_port)
    token = browser.approve(server.port)
    normal = tmp_path / "normal.bin"
    normal.write_bytes(os.urandom(3 * 1024 * 1024 + 5))
    offer = http(server.port, "PUT", "/internal/send-files", [("Content-Type", "application/json")],
                 f'{{"files": ["{normal}"]}}'.encode())
    assert offer.status == 200, offer

    stalled = {}

    def download_stalled():
        with connect(lan_port, timeout=90) as sock:
            sock.sendall(request_bytes("GET", "/api/files/slow.bin", cookie(token)))
            stalled["response"] = read_response(sock)[0]

    reader = threading.Thread(target=download_stalled)
    reader.start()
    try:
        wait_until(lambda: (control / "reading").exists())
        # Fresh connections go to the I/O threads in turn: these reach every one of them.
        for _ in range(2 * (os.cpu_count() or 1) + 2):
            status = http(lan_port, "GET", "/api/status", cookie(token), timeout=PROMPT)
            assert status.status == 200 and status.json()["status"] == "approved", status
        download = http(lan_port, "GET", "/api/files/normal.bin", cookie(token), timeout=PROMPT)
        assert download.status == 200 and download.body == normal.read_bytes()
        assert "response" not in stalled, "the stalled read was answered before its release"
    finally:
        (control / "release").touch()
        reader.join(timeout=60)
    assert not reader.is_alive()
    assert stalled["response"].status == 200
    assert stalled["response"].body == content(0, SIZE)
    browser.close()
