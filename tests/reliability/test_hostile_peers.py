"""Slow, idle and hostile peers: every limit of the servers is reached on purpose, the peer that
reached it is refused or closed, and the owner and legitimate browsers are served throughout.
The time limits are shortened through the backend's environment settings, so that each test
runs in seconds."""

import concurrent.futures
import json
import os
import re
import socket
import time
from pathlib import Path

import pytest

from helpers import (SANITIZED, TIMEOUT, Browser, check_data_dir, closed_by_peer, connect,
                     cookie, free_port, http, multipart_body, read_data_file, read_response,
                     request_bytes, start_sharing, upload_headers, wait_until, ws_connect,
                     ws_frame, ws_read_frame, ws_upgrade_bytes)
from test_faults import mounts, tmpfs  # noqa: F401  (the fixture is used by name)

JSON = [("Content-Type", "application/json")]
SMUGGLED = request_bytes("POST", "/internal/stop")

# (transfer coding, expected status): every coding but a single "chunked" is refused and the
# connection closed, so that the bytes after the head are never read as a request of their own.
CODINGS = [("xchunked", 400), ("chunked, identity", 400), ("gzip", 400), ("identity", 400),
           ("chunked, chunked", 400), ("chunked;ext=1", 400), ("gzip, chunked", 501)]


@pytest.mark.parametrize("coding,status", CODINGS, ids=[c for c, _ in CODINGS])
def test_unknown_transfer_codings_cannot_smuggle_a_request(lan, coding, status):
    events_before = http(lan.server.port, "GET", "/internal/status").json()
    assert events_before["sharing_enabled"] is True
    with connect(lan.server.port) as sock:
        sock.sendall(request_bytes("PUT", "/internal/config",
                                   JSON + [("Transfer-Encoding", coding)]) + SMUGGLED)
        response, _ = read_response(sock)
        assert response.status == status, response
        assert closed_by_peer(sock), "connection left open after an unknown transfer coding"
    status_after = http(lan.server.port, "GET", "/internal/status").json()
    assert status_after["sharing_enabled"] is True, "the smuggled stop ran"
    assert http(lan.port, "GET", "/api/status",
                [("X-Session-Token", lan.token)]).json()["status"] == "approved"


def test_a_single_chunked_coding_is_still_read(lan):
    body = b'{"auto_start":true}'
    chunked = f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n\r\n"
    with connect(lan.server.port) as sock:
        sock.sendall(request_bytes("PUT", "/internal/config",
                                   JSON + [("Transfer-Encoding", " Chunked ")]) + chunked)
        assert read_response(sock)[0].json() == {"status": "success"}
    assert http(lan.server.port, "GET", "/internal/config").json()["auto_start"] is True


# --- Time limits ----------------------------------------------------------------------------

SHORT_LIMITS = {"PONTOON_HEADER_TIMEOUT_MS": "1000", "PONTOON_IDLE_TIMEOUT_MS": "1000",
                "PONTOON_PROGRESS_TIMEOUT_MS": "1000"}
SHORT_SILENCE = {**SHORT_LIMITS, "PONTOON_WEBSOCKET_SILENCE_MS": "1500"}
# Long enough for every short limit to run out, with room for a slow (sanitized) backend.
PAST_THE_LIMITS = 4


def sharing(servers, tmp_path, env=None, fd_limit=None, source=None, data_dir=None):
    """A backend with `env`, sharing, with one approved browser from `source`."""
    server = servers(data_dir, env=env, fd_limit=fd_limit)
    lan_port = free_port()
    start_sharing(server, lan_port, tmp_path / "in", tmp_path / "out")
    browser = Browser(lan_port, source=source)
    browser.approve(server.port)
    return server, lan_port, browser


def is_open(sock):
    """False when the server has closed the connection (end of stream or reset)."""
    sock.settimeout(0)
    try:
        while True:
            if not sock.recv(65536):
                return False
    except BlockingIOError:
        return True
    except (ConnectionResetError, BrokenPipeError):
        return False
    finally:
        sock.settimeout(TIMEOUT)


def trickle(sock, data, interval, until):
    """Sends `data` a byte at a time every `interval` seconds until `until` (monotonic) or until
    the server closes the connection; returns whether it was still open at the end."""
    for byte in data:
        if time.monotonic() > until:
            break
        try:
            sock.sendall(bytes([byte]))
        except (BrokenPipeError, ConnectionResetError):
            return False
        time.sleep(interval)
    return is_open(sock)


def test_slow_and_idle_connections_are_closed_while_others_are_served(servers, tmp_path):
    server, lan_port, browser = sharing(servers, tmp_path, SHORT_LIMITS)
    (tmp_path / "out" / "big.bin").write_bytes(os.urandom(32 << 20))
    silent = connect(lan_port, source="127.0.0.2")
    idle = connect(lan_port, source="127.0.0.2")
    idle.sendall(request_bytes("GET", "/api/status"))
    assert read_response(idle)[0].status == 200
    unread = socket.socket()
    unread.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    unread.bind(("127.0.0.3", 0))
    unread.connect(("127.0.0.1", lan_port))
    unread.sendall(request_bytes("GET", "/api/files/big.bin", cookie(browser.token)))
    slow_head = connect(lan_port, source="127.0.0.4")
    slow_body = connect(lan_port, source="127.0.0.5")
    body = multipart_body("slow.bin", b"x" * 64)
    slow_body.sendall(request_bytes("POST", "/api/upload", upload_headers(browser.token)
                                    + [("Content-Length", str(len(body)))]))
    until = time.monotonic() + PAST_THE_LIMITS
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        head_open = pool.submit(trickle, slow_head, request_bytes("GET", "/") * 10, 0.2, until)
        body_open = pool.submit(trickle, slow_body, body, 2, until)
        # A legitimate client is served throughout.
        while time.monotonic() < until:
            assert http(lan_port, "GET", "/api/status", [("X-Session-Token", browser.token)]
                        ).json()["status"] == "approved"
            time.sleep(0.25)
        assert not head_open.result(), "a head sent a byte at a time was never cut off"
        assert not body_open.result(), "a body trickling at 0.5 B/s was never cut off"
    assert not is_open(silent), "a silent connection was kept"
    assert not is_open(idle), "an idle keep-alive connection was kept"
    received = 0
    try:
        while chunk := unread.recv(1 << 20):
            received += len(chunk)
    except ConnectionResetError:
        pass
    assert received < 32 << 20, "a download nobody reads was kept open"
    assert list((tmp_path / "in").iterdir()) == [], "the cut-off upload left a file"
    for sock in (silent, idle, unread, slow_head, slow_body):
        sock.close()


def test_slow_transfers_that_keep_moving_are_not_cut(servers, tmp_path):
    server, lan_port, browser = sharing(servers, tmp_path, SHORT_LIMITS)
    data = os.urandom(4 << 20)
    (tmp_path / "out" / "steady.bin").write_bytes(data)
    # An upload of 16 KiB every 0.25 s for longer than the progress limit.
    body = multipart_body("steady.bin", os.urandom(256 << 10))
    with connect(lan_port) as sock:
        sock.sendall(request_bytes("POST", "/api/upload", upload_headers(browser.token)
                                   + [("Content-Length", str(len(body)))]))
        for at in range(0, len(body), 16 << 10):
            sock.sendall(body[at:at + (16 << 10)])
            time.sleep(0.25 if at < 12 * (16 << 10) else 0)
        assert read_response(sock)[0].json() == {"message": "Uploaded: steady.bin"}
    # A download read at 128 KiB per 0.1 s, and keep-alive pauses shorter than the idle limit.
    with connect(lan_port) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.sendall(request_bytes("GET", "/api/files/steady.bin", cookie(browser.token)))
        received = b""
        deadline = time.monotonic() + 20
        while b"0\r\n\r\n" not in received[-16:] and time.monotonic() < deadline:
            chunk = sock.recv(256 << 10)
            assert chunk, f"the download was cut after {len(received)} bytes"
            received += chunk
            time.sleep(0.1)
    assert len(received) > len(data)
    with connect(lan_port) as sock:
        for _ in range(3):
            sock.sendall(request_bytes("GET", "/api/status"))
            assert read_response(sock)[0].status == 200
            time.sleep(0.5)


def test_stalled_uploads_hold_little_disk_until_they_are_cut(servers, tmp_path):
    server, lan_port, browser = sharing(servers, tmp_path, SHORT_LIMITS)
    body = multipart_body("stalled.bin", b"x" * (1 << 20))
    stalled = []
    for i in range(10):
        sock = connect(lan_port, source=f"127.0.0.{2 + i}")
        sock.sendall(request_bytes("POST", "/api/upload", upload_headers(browser.token)
                                   + [("Content-Length", str(len(body)))]) + body[:300])
        stalled.append(sock)
    wait_until(lambda: len(list((tmp_path / "in").iterdir())) == 10)
    held = sum(f.stat().st_blocks * 512 for f in (tmp_path / "in").iterdir())
    assert held <= 10 << 20, f"{held >> 20} MiB of disk held by ten stalled one-line uploads"
    wait_until(lambda: list((tmp_path / "in").iterdir()) == [], timeout=PAST_THE_LIMITS + 2)
    for sock in stalled:
        sock.close()


def answer_pings(sock, until, rest=b""):
    """Reads frames and answers every Ping until `until`; False when the server closed."""
    sock.settimeout(0.2)
    while time.monotonic() < until:
        try:
            opcode, payload, rest = ws_read_frame(sock, rest)
        except socket.timeout:
            continue
        except ConnectionError:
            return False
        if opcode == 0x9:
            sock.sendall(ws_frame(payload, opcode=0xA))
        elif opcode == 0x8:
            return False
    return True


def test_silent_websockets_are_closed_and_answering_ones_kept(servers, tmp_path):
    server, lan_port, browser = sharing(servers, tmp_path, SHORT_SILENCE)
    silent = Browser(lan_port, device="silent", source="127.0.0.2")
    until = time.monotonic() + PAST_THE_LIMITS
    assert answer_pings(browser.sock, until, browser.rest), "an answering browser was closed"
    assert not is_open(silent.sock), "a browser that never answers was kept"
    wait_until(lambda: all(c["device"] != "silent" for c in pending(server)))
    assert http(lan_port, "GET", "/api/status", [("X-Session-Token", browser.token)]
                ).json()["status"] == "approved"


def pending(server):
    return http(server.port, "GET", "/internal/pending").json()["pending"]


# --- Caps and the descriptor reserve --------------------------------------------------------

LOW_FDS = (256, 256)


def flood(lan_port, count, first_source=2):
    """`count` idle connections spread over peer addresses 127.0.0.<first_source>...; those the
    server refuses at once are dropped. Returns the open ones."""
    held = []
    for i in range(count):
        try:
            held.append(connect(lan_port, source=f"127.0.0.{first_source + i // 40}"))
        except OSError:
            pass
    return held


def test_the_descriptor_limit_is_raised_to_the_hard_limit(servers):
    server = servers(fd_limit=(256, 4096))
    limits = Path(f"/proc/{server.proc.pid}/limits").read_text()
    assert re.search(r"^Max open files\s+4096\s+4096", limits, re.M), limits


def test_internal_api_answers_while_the_lan_side_is_at_its_cap(servers, tmp_path):
    server, lan_port, browser = sharing(servers, tmp_path, fd_limit=LOW_FDS)
    held = flood(lan_port, 600)
    time.sleep(0.5)
    still_open = [sock for sock in held if is_open(sock)]
    assert len(still_open) < 128, "the LAN side took every descriptor"
    assert http(server.port, "GET", "/internal/status").json()["sharing_enabled"] is True
    assert http(server.port, "GET", "/internal/pending").status == 200
    assert http(server.port, "POST", "/internal/stop").json() == {"status": "success"}
    assert "Too many open files" not in server.stderr_text()
    for sock in held:
        sock.close()


def test_connections_per_address_are_capped_quietly(servers, tmp_path):
    server, lan_port, browser = sharing(
        servers, tmp_path, {"PONTOON_LAN_MAX_CONNECTIONS_PER_ADDRESS": "8"})
    log_before = server.stderr_text()
    held = [connect(lan_port, source="127.0.0.2") for _ in range(20)]
    time.sleep(0.3)
    assert sum(is_open(sock) for sock in held) == 8
    # Another address, and the owner's machine, are still served.
    with connect(lan_port, source="127.0.0.3") as sock:
        sock.sendall(request_bytes("GET", "/api/status"))
        assert read_response(sock)[0].status == 200
    assert http(lan_port, "GET", "/").status == 200
    assert server.stderr_text() == log_before, "refusals were logged"
    for sock in held:
        sock.close()


def test_no_data_is_lost_near_the_descriptor_limit(servers, tmp_path):
    server, lan_port, browser = sharing(servers, tmp_path, fd_limit=LOW_FDS)
    assert http(lan_port, "POST", "/api/upload", upload_headers(browser.token),
                multipart_body("before.txt", b"kept")).status == 200
    (tmp_path / "out" / "listed.txt").write_bytes(b"shared")
    config_before = read_data_file(server.data_dir / "config.json")
    for _ in range(3):
        held = flood(lan_port, 600)
        # Whatever the approved browser is told meanwhile, it is never "pending".
        for _ in range(10):
            try:
                answer = http(lan_port, "GET", "/api/status", [("X-Session-Token", browser.token)],
                              timeout=2)
            except (ConnectionError, OSError):
                continue
            if answer.status == 200:
                assert answer.json()["status"] == "approved", answer
        for sock in held:
            sock.close()
    files = check_data_dir(server.data_dir)
    assert [s["id"] for s in files["sessions.json"]["sessions"]] == [browser.token]
    assert [u["filename"] for u in files["activity.json"]["uploads"]] == ["before.txt"]
    assert files["config.json"] == config_before
    wait_until(lambda: http(lan_port, "POST", "/api/upload", upload_headers(browser.token),
                            multipart_body("after.txt", b"x")).status == 200)
    assert (tmp_path / "in" / "after.txt").exists(), "the upload went elsewhere"
    listing = http(lan_port, "GET", "/api/files", cookie(browser.token)).json()
    assert [entry["name"] for entry in listing] == ["listed.txt"]


# --- Announcements --------------------------------------------------------------------------

@pytest.mark.skipif(SANITIZED, reason="a sanitizer's own memory use hides the backend's")
def test_huge_device_names_are_refused_or_cut_with_memory_bounded(servers, tmp_path):
    server, lan_port, browser = sharing(servers, tmp_path)
    baseline = server.memory_kib()
    huge = json.dumps({"device": "n" * (4 << 20), "user_agent": "u" * (4 << 20)}).encode()
    socks = []
    for i in range(32):
        sock, _ = ws_connect(lan_port, source=f"127.0.0.{2 + i // 8}")
        try:
            sock.sendall(ws_frame(huge))
        except (BrokenPipeError, ConnectionResetError):
            pass
        socks.append(sock)
    assert all(closed_by_peer(sock) for sock in socks), "a 4 MiB announcement was read"
    # Long names that a frame may still carry are cut to what a device name needs.
    long_name = "é" * 2000
    named = Browser(lan_port, device=long_name, source="127.0.0.9")
    device = next(c["device"] for c in pending(server) if c["id"] == named.client_id)
    assert long_name.startswith(device) and len(device.encode()) <= 256
    assert (server.data_dir / "clients.json").stat().st_size < 64 << 10
    assert server.memory_kib() - baseline < 64 << 10, "memory grew with the names"
    for sock in socks:
        sock.close()
    named.close()


def test_registrations_per_address_are_capped(servers, tmp_path):
    server, lan_port, browser = sharing(servers, tmp_path)
    held, refused = [], 0
    for i in range(40):
        sock, rest = ws_connect(lan_port, source="127.0.0.2")
        sock.sendall(ws_frame(json.dumps({"device": f"fake-{i}"}).encode()))
        opcode, payload, _ = ws_read_frame(sock, rest)
        if opcode == 0x1:
            held.append(sock)
        else:
            assert opcode == 0x8, (opcode, payload)
            refused += 1
            sock.close()
    assert len(held) == 16 and refused == 24
    assert sum(c["ip"] == "127.0.0.2" for c in pending(server)) == 16
    # Another device still registers, and a freed place can be taken again.
    Browser(lan_port, device="phone", source="127.0.0.3").close()
    held.pop().close()
    wait_until(lambda: sum(c["ip"] == "127.0.0.2" for c in pending(server)) == 15)
    Browser(lan_port, device="again", source="127.0.0.2").close()
    for sock in held:
        sock.close()


# --- Event stream and the browsers' decisions -----------------------------------------------

def upload_many(lan_port, token, count):
    """One upload request of `count` small files with long names: one event each."""
    boundary = "manyFilesBoundary"
    parts = b"".join(
        (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
         f"filename=\"{i:05d}{'n' * 190}.txt\"\r\n\r\nx\r\n").encode() for i in range(count))
    body = parts + f"--{boundary}--\r\n".encode()
    return http(lan_port, "POST", "/api/upload", upload_headers(token, boundary), body,
                timeout=60)


def test_a_stalled_event_stream_is_closed_and_the_others_get_everything(servers, tmp_path):
    server, lan_port, browser = sharing(servers, tmp_path, SHORT_LIMITS)
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", server.port))
    stalled.sendall(ws_upgrade_bytes("/internal/ws/events"))
    reader, rest = ws_connect(server.port, "/internal/ws/events")
    count = 1500

    def read_uploads(rest):
        received = 0
        while received < count:
            opcode, payload, rest = ws_read_frame(reader, rest)
            assert opcode == 0x1, "a stream that keeps up was closed"
            received += json.loads(payload)["data"]["action"] == "upload_completed"
        return received

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        received = pool.submit(read_uploads, rest)
        assert upload_many(lan_port, browser.token, count).status == 200
        assert received.result() == count
    # The stalled one was overtaken by more than 256 events: its queue is dropped and its
    # connection ends, though it never reads.
    time.sleep(PAST_THE_LIMITS)
    frames = b""
    stalled.settimeout(TIMEOUT)
    try:
        while chunk := stalled.recv(1 << 20):
            frames += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        pytest.fail("the stalled event stream was kept open")
    assert frames.count(b"upload_completed") < count
    assert is_open(reader), "a stream that keeps up was closed"
    stalled.close()
    reader.close()


@pytest.mark.concurrency
def test_every_browser_gets_its_token_in_a_burst_of_approvals(servers, tmp_path):
    server, lan_port, browser = sharing(servers, tmp_path)
    count = 150 if SANITIZED else 500
    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        browsers = list(pool.map(lambda i: Browser(lan_port, device=f"b{i}"), range(count)))
        tokens = list(pool.map(lambda b: b.approve(server.port), browsers))

        def token_of(b):
            opcode, payload, b.rest = ws_read_frame(b.sock, b.rest)
            return json.loads(payload).get("token")

        delivered = list(pool.map(token_of, browsers))
    assert delivered == tokens
    for b in browsers:
        b.close()


def test_a_close_handshake_ends_the_session_with_the_socket_left_open(lan):
    events, events_rest = ws_connect(lan.server.port, "/internal/ws/events")
    lan.browser.sock.sendall(ws_frame(b"", opcode=0x8))
    opcode, _, rest = ws_read_frame(lan.browser.sock, lan.browser.rest)
    if opcode == 0x1:  # the approved message, not read so far
        opcode, _, rest = ws_read_frame(lan.browser.sock, rest)
    assert opcode == 0x8, "the Close frame was not answered"
    # The TCP connection stays open on this side; the session ends all the same.
    opcode, payload, _ = ws_read_frame(events, events_rest)
    assert json.loads(payload) == {"data": {"action": "client_disconnected",
                                            "session_id": lan.token}, "event": "client"}
    assert http(lan.port, "GET", "/api/status", [("X-Session-Token", lan.token)]
                ).json() == {"status": "pending"}
    events.close()


# --- Links swapped while downloads run ------------------------------------------------------

@pytest.mark.concurrency
def test_a_link_swapped_in_during_downloads_serves_no_outside_byte(lan, tmp_path):
    swapped, outside = lan.shared_dir / "dir", tmp_path / "elsewhere"
    for folder, text in ((swapped, b"inside"), (outside, b"OUTSIDE")):
        folder.mkdir()
        (folder / "file.txt").write_bytes(text)
    (outside / "only-outside.txt").write_bytes(b"OUTSIDE")
    parked = lan.shared_dir / ".parked"
    stop = time.monotonic() + (2 if SANITIZED else 4)

    def swap():
        """The real folder and a link to the outside one take turns under the same name."""
        flips = 0
        while time.monotonic() < stop:
            os.rename(swapped, parked)
            os.symlink(outside, swapped)
            os.unlink(swapped)
            os.rename(parked, swapped)
            flips += 1
        return flips

    def fetch():
        seen = []
        while time.monotonic() < stop:
            with connect(lan.port) as sock:
                sock.sendall(request_bytes("GET", "/api/files/dir/file.txt", cookie(lan.token)))
                seen.append(read_response(sock)[0])
            listing = http(lan.port, "GET", "/api/files?path=dir", cookie(lan.token))
            seen.append(listing)
        return seen

    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        flips = pool.submit(swap)
        answers = [r for f in [pool.submit(fetch) for _ in range(4)] for r in f.result()]
    assert flips.result() > 100
    assert not [r for r in answers if b"OUTSIDE" in r.body or b"only-outside" in r.body]
    served = [r for r in answers if r.body == b"inside"]
    assert served, "no download was served at all"


# --- A full data disk at a stop -------------------------------------------------------------

def test_a_stop_on_a_full_data_disk_still_ends_every_session(servers, mounts, tmp_path):
    data_dir = tmpfs(mounts, tmp_path / "data", "256k")
    server, lan_port, browser = sharing(servers, tmp_path, data_dir=data_dir)
    token = browser.token
    filler = data_dir / "filler"
    with open(filler, "wb", buffering=0) as out:
        try:
            for _ in range(1024):
                out.write(b"\0" * 4096)
        except OSError:
            pass
    assert http(server.port, "POST", "/internal/stop").json() == {"status": "success"}
    wait_until(lambda: "could not be saved" in server.stderr_text())
    filler.unlink()
    start_sharing(server, lan_port, tmp_path / "in", tmp_path / "out")
    assert http(lan_port, "GET", "/api/status", [("X-Session-Token", token)]
                ).json() == {"status": "pending"}
    assert http(lan_port, "GET", "/api/files", cookie(token)).status == 401
    # A device approved after the stop is served.
    fresh = Browser(lan_port, device="after")
    fresh_token = fresh.approve(server.port)
    assert http(lan_port, "GET", "/api/files", cookie(fresh_token)).status == 200
    browser.close()
    fresh.close()
