"""Slow, idle and hostile peers: every limit of the servers is reached on purpose, the peer that
reached it is refused or closed, and the owner and legitimate browsers are served throughout.
The time limits are shortened through the backend's environment settings, so that each test
runs in seconds."""

import json

import pytest

from helpers import (closed_by_peer, connect, http, read_response, request_bytes, wait_until)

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
