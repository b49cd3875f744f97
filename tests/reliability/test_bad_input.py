"""Hostile and malformed input on raw sockets: each gets a clear refusal, the connection is
closed where HTTP requires it, and the process is unharmed (still serving, no descriptor left
behind, no sanitizer report; the fixture checks the last at the end)."""

import json
import socket

import pytest

from helpers import (closed_by_peer, connect, http, multipart_body, read_response,
                     request_bytes, upload_headers, wait_until, warm_up, ws_connect, ws_frame,
                     ws_read_frame, ws_upgrade_bytes)

JSON = [("Content-Type", "application/json")]


def chunked_put(body):
    return (b"PUT /internal/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + body)


# (name, request bytes, expected status, whether the server must close the connection)
INTERNAL_CASES = [
    ("request line too long", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n", 431, True),
    ("header too long", request_bytes("GET", "/internal/status", [("X-A", "a" * 20000)]),
     431, True),
    ("too many headers", request_bytes("GET", "/internal/status",
                                       [(f"X-{i}", "a") for i in range(3000)]), 431, True),
    ("no version", b"GET /internal/status\r\n\r\n", 400, True),
    ("unknown version", b"GET /internal/status HTTP/9.9\r\n\r\n", 400, True),
    ("bad method", b"G@T /internal/status HTTP/1.1\r\n\r\n", 400, True),
    ("bare line feeds", b"GET /internal/status HTTP/1.1\nHost: x\n\n", 400, True),
    ("header without colon", b"GET /internal/status HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400,
     True),
    ("blank before colon", b"GET /internal/status HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400,
     True),
    ("NUL in the target", b"GET /internal/status\x00 HTTP/1.1\r\n\r\n", 400, True),
    ("percent-encoded invalid UTF-8", request_bytes("POST", "/internal/approve/%ff%fe"), 400,
     False),
    ("broken percent escape", request_bytes("POST", "/internal/approve/%zz"), 400, False),
    ("percent-encoded NUL", request_bytes("POST", "/internal/approve/a%00b"), 404, False),
    ("chunk size not hex", chunked_put(b"zz\r\n{}\r\n0\r\n\r\n"), 400, True),
    ("chunk size overflows", chunked_put(b"fffffffffffffffffff\r\n{}\r\n0\r\n\r\n"), 400, True),
    ("chunk without its line end", chunked_put(b"2\r\n{}XX0\r\n\r\n"), 400, True),
    ("chunked and Content-Length", request_bytes(
        "PUT", "/internal/config", JSON + [("Transfer-Encoding", "chunked"),
                                           ("Content-Length", "2")], b"2\r\n{}\r\n0\r\n\r\n"),
     400, True),
    ("two Content-Lengths", request_bytes(
        "PUT", "/internal/config", JSON + [("Content-Length", "2"), ("Content-Length", "3")],
        b"{}"), 400, True),
    ("negative Content-Length", request_bytes(
        "PUT", "/internal/config", JSON + [("Content-Length", "-2")], b"{}"), 400, True),
    ("Content-Length beyond the limit", request_bytes(
        "PUT", "/internal/config", JSON + [("Content-Length", "99999999999")], b"{}"), 413,
     True),
    ("JSON cut by a NUL byte", request_bytes("PUT", "/internal/config", JSON, b"{}\x00{\"port\":1}"),
     400, False),
    ("JSON with invalid UTF-8", request_bytes("PUT", "/internal/config", JSON,
                                              b'{"server_secret":"\xff"}'), 400, False),
]


@pytest.mark.parametrize("name,data,status,closes", INTERNAL_CASES,
                         ids=[case[0] for case in INTERNAL_CASES])
def test_malformed_requests_are_refused(servers, name, data, status, closes):
    server = servers()
    config_before = (server.data_dir / "config.json").exists()
    with connect(server.port) as sock:
        sock.sendall(data)
        response, _ = read_response(sock)
        assert response.status == status, response
        if closes:
            assert closed_by_peer(sock), "connection left open after a framing error"
        else:
            # The connection carries on with the next request.
            sock.sendall(request_bytes("GET", "/internal/status"))
            assert read_response(sock)[0].status == 200
    assert (server.data_dir / "config.json").exists() == config_before, "a refusal saved"
    assert http(server.port, "GET", "/internal/status").status == 200


def test_body_longer_than_declared_is_read_as_the_next_request(servers):
    server = servers()
    with connect(server.port) as sock:
        sock.sendall(request_bytes("PUT", "/internal/config", JSON + [("Content-Length", "2")],
                                   b"{}garbage\r\n\r\n"))
        first, rest = read_response(sock)
        assert first.status == 200 and first.json() == {"status": "success"}
        second, _ = read_response(sock, rest)
        assert second.status == 400
        assert closed_by_peer(sock)


def test_body_shorter_than_declared_fails_the_request(servers):
    server = servers()
    with connect(server.port) as sock:
        sock.sendall(request_bytes("PUT", "/internal/config", JSON + [("Content-Length", "100")],
                                   b'{"port":'))
        sock.shutdown(socket.SHUT_WR)
        response, _ = read_response(sock)
        assert response.status == 400
        assert response.body.startswith(b"Failed to buffer the request body: ")
    assert not (server.data_dir / "config.json").exists()


def test_upload_cut_short_leaves_no_file(lan):
    body = multipart_body("cut.bin", b"x" * 100000)
    with connect(lan.port) as sock:
        headers = upload_headers(lan.token) + [("Content-Length", str(len(body)))]
        sock.sendall(request_bytes("POST", "/api/upload", headers, body[:50000]))
        sock.shutdown(socket.SHUT_WR)
        response, _ = read_response(sock)
        assert response.status == 500
        assert response.json() == {"error": "Upload failed: write error or connection interrupted"}
    assert list(lan.upload_dir.iterdir()) == []


@pytest.mark.parametrize("body", [b"zz\r\n", b"5\r\nabc\r\n0\r\n\r\n", b"ffffffffffffffffffff\r\n"],
                         ids=["size not hex", "short chunk", "size overflows"])
def test_upload_with_bad_chunked_encoding(lan, body):
    with connect(lan.port) as sock:
        headers = upload_headers(lan.token) + [("Transfer-Encoding", "chunked")]
        sock.sendall(request_bytes("POST", "/api/upload", headers) + body)
        response, _ = read_response(sock)
        assert response.status in (400, 500), response
        assert closed_by_peer(sock)
    assert list(lan.upload_dir.iterdir()) == []


@pytest.mark.parametrize("query", ["..%00", "..%00/", "a/..%00", "%00", "..%2500", "%ff%fe",
                                   "..%00/../.."])
def test_nul_and_invalid_utf8_in_the_listing_path_stay_inside(lan, query):
    (lan.shared_dir / "inside.txt").write_text("x")
    (lan.shared_dir.parent / "outside-secret.txt").write_text("secret")
    response = http(lan.port, "GET", f"/api/files?path={query}",
                    [("X-Session-Token", lan.token)])
    assert response.status in (200, 400), response
    entries = response.json()
    assert isinstance(entries, (list, dict))
    assert "outside-secret.txt" not in response.body.decode(errors="replace")


@pytest.mark.parametrize("path", ["/api/files/..%00", "/api/files/a%00/../../x",
                                  "/api/files/%ff", "/api/files/inside.txt%00.png"])
def test_nul_and_invalid_utf8_in_the_download_path_are_refused(lan, path):
    (lan.shared_dir / "inside.txt").write_text("x")
    response = http(lan.port, "GET", path, [("Cookie", f"session_id={lan.token}")])
    assert response.status in (400, 404), response


# --- WebSocket frames ---------------------------------------------------------------------------

def _pending(server):
    return http(server.port, "GET", "/internal/pending").json()["pending"]


HOSTILE_FRAMES = [
    # A declared length far beyond any message size the server accepts.
    ("huge text frame", ws_frame(b"{" * 65536, length=1 << 40)),
    ("huge binary frame", ws_frame(b"\0" * 65536, opcode=0x2, length=1 << 33)),
    ("unmasked frame", ws_frame(b'{"device":"x"}', mask=False)),
    ("reserved opcode", ws_frame(b"{}", opcode=0x3)),
    ("oversized ping", ws_frame(b"p" * 200, opcode=0x9)),
    ("fragmented ping", ws_frame(b"p", opcode=0x9, fin=False)),
    ("invalid UTF-8 text", ws_frame(b'{"device":"\xff\xfe"}')),
    ("continuation without start", ws_frame(b"{}", opcode=0x0)),
]


@pytest.mark.parametrize("path", ["/ws/client", "/internal/ws/events"])
@pytest.mark.parametrize("name,frame", HOSTILE_FRAMES, ids=[f[0] for f in HOSTILE_FRAMES])
def test_hostile_websocket_frames_close_the_socket(lan, path, name, frame):
    port = lan.port if path == "/ws/client" else lan.server.port
    sock, rest = ws_connect(port, path)
    try:
        sock.sendall(frame)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server may close before it has read everything
    assert closed_by_peer(sock), f"{name}: socket left open"
    sock.close()
    assert _pending(lan.server) == []  # nothing was taken for an announcement


def test_huge_frame_from_a_waiting_browser_ends_its_registration(lan):
    sock, rest = ws_connect(lan.port)
    sock.sendall(ws_frame(b'{"device":"waiting"}'))
    opcode, payload, _ = ws_read_frame(sock, rest)
    assert json.loads(payload)["action"] == "pending"
    assert [c["device"] for c in _pending(lan.server)] == ["waiting"]
    try:
        sock.sendall(ws_frame(b"x" * 65536, length=1 << 40))
    except (BrokenPipeError, ConnectionResetError):
        pass
    assert closed_by_peer(sock)
    sock.close()
    wait_until(lambda: _pending(lan.server) == [])


def test_message_beyond_the_size_limit_is_refused(lan):
    """A real 17 MiB announcement, sent in fragments, is refused without being registered."""
    sock, _ = ws_connect(lan.port)
    piece = b" " * (1 << 20)
    try:
        sock.sendall(ws_frame(b"{", fin=False))
        for _ in range(17):
            sock.sendall(ws_frame(piece, opcode=0x0, fin=False))
        sock.sendall(ws_frame(b"}", opcode=0x0))
    except (BrokenPipeError, ConnectionResetError):
        pass
    assert closed_by_peer(sock)
    sock.close()
    assert _pending(lan.server) == []


def test_ping_is_answered_and_the_announcement_still_works(lan):
    sock, rest = ws_connect(lan.port)
    sock.sendall(ws_frame(b"are you there", opcode=0x9))
    opcode, payload, rest = ws_read_frame(sock, rest)
    assert (opcode, payload) == (0xA, b"are you there")
    sock.sendall(ws_frame(json.dumps({"device": "after ping"}).encode()))
    opcode, payload, rest = ws_read_frame(sock, rest)
    assert json.loads(payload)["action"] == "pending"
    assert [c["device"] for c in _pending(lan.server)] == ["after ping"]
    sock.close()
    wait_until(lambda: _pending(lan.server) == [])


def test_the_process_is_unharmed_after_a_barrage(lan):
    """Every case above once more on one backend, then: still serving, no descriptor left."""
    server = lan.server
    warm_up(server.port, lan.port)
    baseline = server.fd_count()
    for _, data, _, _ in INTERNAL_CASES:
        with connect(server.port) as sock:
            sock.sendall(data)
            read_response(sock)
    for _, frame in HOSTILE_FRAMES:
        for port, path in ((lan.port, "/ws/client"), (server.port, "/internal/ws/events")):
            sock, _ = ws_connect(port, path)
            try:
                sock.sendall(frame)
            except OSError:
                pass
            closed_by_peer(sock)
            sock.close()
    with connect(lan.port) as sock:
        sock.sendall(ws_upgrade_bytes("/ws/client") + ws_frame(b"{}"))
        sock.close()
    wait_until(lambda: server.fd_count() <= baseline, timeout=10)
    assert http(lan.port, "GET", "/api/status", [("Cookie", f"session_id={lan.token}")]).json() \
        == {"session_id": lan.token, "status": "approved"}
    assert server.alive()
