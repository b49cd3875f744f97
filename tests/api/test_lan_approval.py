"""A browser announces itself on /ws/client, the owner decides through the internal API, and the
browser learns the decision on its socket; /api/status and the session-token rules."""

import concurrent.futures
import json
import os

import pytest
import requests
import websocket

from conftest import Backend
from harness import free_port, has_sanitizer_report
from lan_helpers import (APPROVED_TEXT, PENDING_TEXT, REJECTED_TEXT, STOPPED_FRAME, TIMEOUT,
                         Browser, Controller, approve, approved_browser, compact, lan_status,
                         raw_request, start_sharing, upgrade_head, wait_until)

PENDING_STATUS = '{"status":"pending"}'


def approved_status(token):
    return f'{{"session_id":"{token}","status":"approved"}}'


def test_full_road_from_announcement_to_disconnect(backend, tmp_path):
    lan = start_sharing(backend, tmp_path)
    controller = Controller(backend)
    browser = Browser(lan)

    pending = browser.announce({"device": "Pixel 7", "ip": "10.9.9.9", "user_agent": "UA/1"})
    client_id = browser.client_id
    assert len(client_id) == 36
    assert pending == PENDING_TEXT.format(client_id)
    # The recorded address is the peer's, never the announced one.
    assert controller.next_frame() == (
        '{"data":{"action":"client_connected","client_id":"%s","device":"Pixel 7",'
        '"ip":"127.0.0.1"},"event":"client"}' % client_id)
    [entry] = backend.get("/internal/pending").json()["pending"]
    assert {k: v for k, v in entry.items() if k != "connected_at"} == {
        "device": "Pixel 7", "id": client_id, "ip": "127.0.0.1", "user_agent": "UA/1"}
    assert len(entry["connected_at"]) == 26

    browser.ws.send('{"device":"something else"}')  # later text has no effect

    response = approve(backend, client_id)
    assert response.status_code == 200
    token = response.json()["session_id"]
    assert len(token) == 36
    assert response.text == f'{{"session_id":"{token}","status":"success"}}'
    assert browser.recv() == APPROVED_TEXT.format(token)
    assert controller.next_frame() == compact({"data": {
        "action": "client_approved", "client_id": client_id, "device": "Pixel 7",
        "session_id": token}, "event": "client"})
    assert backend.get("/internal/pending").json() == {"pending": []}
    [connected] = backend.get("/internal/clients").json()["connected"]
    assert connected == {**entry, "session_id": token}

    [session] = backend.read_file("sessions.json")["sessions"]
    assert lan_status(lan, {"Cookie": f"session_id={token}"}) == approved_status(token)
    [refreshed] = backend.read_file("sessions.json")["sessions"]
    assert refreshed["last_active"] > session["last_active"]

    browser.close()
    assert controller.next_frame() == compact(
        {"data": {"action": "client_disconnected", "session_id": token}, "event": "client"})
    assert backend.read_file("sessions.json") == {"sessions": []}
    assert backend.read_file("clients.json") == {"pending": [], "connected": []}
    assert lan_status(lan, {"Cookie": f"session_id={token}"}) == PENDING_STATUS


def test_rejection_keeps_the_socket_open_for_a_later_approval(backend, tmp_path):
    lan = start_sharing(backend, tmp_path)
    browser = Browser(lan)
    browser.announce(device="Tablet")
    rejected_entry = backend.read_file("clients.json")["pending"][0]

    assert backend.post(f"/internal/reject/{browser.client_id}").json() == {"status": "success"}
    assert browser.recv() == REJECTED_TEXT
    assert backend.read_file("clients.json")["pending"] == []
    assert backend.post(f"/internal/reject/{browser.client_id}").json() == {"status": "error"}
    assert approve(backend, browser.client_id).status_code == 404
    assert browser.ping("still there") == b"still there"

    # Put the client back, as a racing approval would find it: the socket still listens.
    clients_file = backend.data_dir / "clients.json"
    clients_file.write_text(json.dumps({"pending": [rejected_entry], "connected": []}))
    token = approve(backend, browser.client_id).json()["session_id"]
    assert browser.recv() == APPROVED_TEXT.format(token)

    controller = Controller(backend)
    browser.close()
    assert controller.next_event()["data"] == {"action": "client_disconnected",
                                               "session_id": token}


@pytest.mark.parametrize("announcement, device, user_agent", [
    ("not json at all", "Unknown Device", ""),
    ("{}", "Unknown Device", ""),
    ("[1, 2]", "Unknown Device", ""),
    ('{"device": 5, "user_agent": null}', "Unknown Device", ""),
    ('{"device": ""}', "", ""),
    ('{"device": "Deep", "x": ' + "[" * 200 + "]" * 200 + "}", "Unknown Device", ""),
    ('{"device": "Laptop", "ip": "192.168.1.20", "user_agent": "UA", "extra": 1}', "Laptop", "UA"),
])
def test_announcement_defaults(backend, tmp_path, announcement, device, user_agent):
    lan = start_sharing(backend, tmp_path)
    controller = Controller(backend)
    browser = Browser(lan)
    browser.announce(announcement)
    [entry] = backend.get("/internal/pending").json()["pending"]
    assert (entry["device"], entry["ip"], entry["user_agent"]) == (device, "127.0.0.1", user_agent)
    assert controller.next_event()["data"] == {"action": "client_connected",
                                               "client_id": browser.client_id,
                                               "device": device, "ip": "127.0.0.1"}


def test_frames_before_the_announcement(backend, tmp_path):
    lan = start_sharing(backend, tmp_path)
    browser = Browser(lan)
    assert browser.ping("abc") == b"abc"
    browser.ws.send_binary(b'{"device": "binary is ignored"}')
    browser.announce(device="Phone")
    assert backend.read_file("clients.json")["pending"][0]["device"] == "Phone"


def test_sockets_that_end_without_approval_leave_no_trace(backend, tmp_path):
    lan = start_sharing(backend, tmp_path)
    controller = Controller(backend)
    Browser(lan).close()  # never announced: no client, no event

    announced = Browser(lan)
    announced.announce()
    assert controller.next_event()["data"]["action"] == "client_connected"
    announced.close()
    wait_until(lambda: backend.read_file("clients.json")["pending"] == [])

    # Nothing was emitted for either socket besides the one client_connected.
    backend.post("/internal/stop")
    assert controller.next_frame() == STOPPED_FRAME


def test_two_sockets_are_two_clients(backend, tmp_path):
    lan = start_sharing(backend, tmp_path)
    first, second = Browser(lan), Browser(lan)
    first.announce()
    second.announce()
    assert first.client_id != second.client_id
    pending = backend.get("/internal/pending").json()["pending"]
    assert [c["id"] for c in pending] == [first.client_id, second.client_id]


def test_decisions_on_clients_that_are_not_pending(backend, tmp_path):
    lan = start_sharing(backend, tmp_path)
    browser, token = approved_browser(backend, lan)

    response = approve(backend, "no-such-client")
    assert response.status_code == 404
    assert response.text == '{"message":"Client not found","status":"error"}'
    # A connected client cannot be rejected; its session stays valid.
    assert backend.post(f"/internal/reject/{browser.client_id}").json() == {"status": "error"}
    assert lan_status(lan, {"X-Session-Token": token}) == approved_status(token)

    # Approving again answers with the token the browser already holds.
    again = approve(backend, browser.client_id)
    assert again.json() == {"session_id": token, "status": "success"}
    assert browser.recv() == APPROVED_TEXT.format(token)
    sessions = backend.read_file("sessions.json")["sessions"]
    assert [s["client_id"] for s in sessions] == [browser.client_id] * 2
    assert sessions[0]["id"] == token


def test_ping_on_the_client_socket_is_answered_with_its_payload(backend, tmp_path):
    lan = start_sharing(backend, tmp_path)
    browser = Browser(lan)
    browser.announce()
    assert browser.ping("abc") == b"abc"


# --- Upgrade refusals and the same-origin rule ------------------------------------------------

REFUSALS = [
    pytest.param({"omit": ("Connection", "Upgrade")}, 400,
                 "Connection header did not include 'upgrade'", id="plain-get"),
    pytest.param({"omit": ("Connection",), "extra": ("Connection: keep-alive",)}, 400,
                 "Connection header did not include 'upgrade'", id="no-upgrade-token"),
    pytest.param({"omit": ("Upgrade",)}, 400,
                 "`Upgrade` header did not include 'websocket'", id="no-upgrade-header"),
    pytest.param({"omit": ("Upgrade",), "extra": ("Upgrade: h2c",)}, 400,
                 "`Upgrade` header did not include 'websocket'", id="other-protocol"),
    pytest.param({"omit": ("Sec-WebSocket-Version", "Sec-WebSocket-Key"),
                  "extra": ("Sec-WebSocket-Version: 8",)}, 400,
                 "`Sec-WebSocket-Version` header did not include '13'", id="old-version"),
    pytest.param({"omit": ("Sec-WebSocket-Key",)}, 400,
                 "`Sec-WebSocket-Key` header missing", id="no-key"),
    pytest.param({"version": "1.0"}, 426,
                 "WebSocket request couldn't be upgraded since no upgrade state was present",
                 id="http-1.0"),
]


def lan_and_internal_paths(backend, tmp_path):
    return [(start_sharing(backend, tmp_path), "/ws/client"), (backend.port, "/internal/ws/events")]


@pytest.mark.parametrize("request_options, status, text", REFUSALS)
def test_upgrade_refusals(backend, tmp_path, request_options, status, text):
    for port, path in lan_and_internal_paths(backend, tmp_path):
        got_status, headers, body = raw_request(port, upgrade_head(path, port, **request_options))
        assert (got_status, body.decode()) == (status, text), path
        assert headers["content-type"] == "text/plain; charset=utf-8"


def test_head_upgrade_is_refused_for_its_method(backend, tmp_path):
    for port, path in lan_and_internal_paths(backend, tmp_path):
        status, headers, _ = raw_request(port, upgrade_head(path, port, method="HEAD"))
        assert status == 405, path
        assert headers["content-length"] == str(len("Request method must be `GET`"))


@pytest.mark.parametrize("host, origin, allowed", [
    (None, None, True),
    (None, "http://127.0.0.1:{port}", True),
    ("pontoon.local", "http://pontoon.local", True),
    ("pontoon.local", "http://PONTOON.local:80", True),
    ("[::1]:{port}", "http://[::1]:{port}", True),
    (None, "http://evil.example", False),
    (None, "http://evil.example:{port}", False),
    (None, "http://127.0.0.1:{other}", False),
    (None, "http://127.0.0.1", False),
    ("pontoon.local", "http://pontoon.local:8080", False),
    ("[::1]:{port}", "http://[::2]:{port}", False),
    (None, "null", False),
    (None, "file://", False),
])
def test_client_socket_refuses_pages_of_other_origins(backend, tmp_path, host, origin, allowed):
    lan = start_sharing(backend, tmp_path)
    values = {"port": lan, "other": lan + 1 if lan < 10000 else lan - 1}
    extra = () if origin is None else (f"Origin: {origin.format(**values)}",)
    head = upgrade_head("/ws/client", lan, extra=extra,
                        host=host.format(**values) if host else None)
    status, headers, body = raw_request(lan, head)
    if allowed:
        assert status == 101
    else:
        assert (status, body) == (403, b"Forbidden")
        assert headers["content-type"] == "text/plain; charset=utf-8"


# --- /api/status and the cookie rules ---------------------------------------------------------

@pytest.fixture(scope="module")
def approved(tmp_path_factory):
    """One backend sharing on a LAN port with one approved browser, shared by the cookie table."""
    tmp_path = tmp_path_factory.mktemp("cookies")
    backend = Backend(tmp_path / "data", free_port())
    lan = start_sharing(backend, tmp_path)
    browser, token = approved_browser(backend, lan)
    yield backend, lan, token
    browser.close()
    backend.stop()
    text = backend.stderr_text()
    assert not has_sanitizer_report(text), text


@pytest.mark.parametrize("headers, result", [
    ({"Cookie": "session_id={token}"}, "approved"),
    ({"X-Session-Token": "{token}"}, "approved"),
    ({"Cookie": "theme=dark; session_id = {token}  "}, "approved"),
    ({"Cookie": "session_id={token}; session_id=unknown"}, "approved"),
    ({"Cookie": "session_id=unknown; session_id={token}"}, "pending"),
    ({"Cookie": "session_id=unknown", "X-Session-Token": "{token}"}, "pending"),
    ({"Cookie": "session_id", "X-Session-Token": "{token}"}, "approved"),
    ({"Cookie": "Session_ID={token}"}, "pending"),
    ({"Cookie": "Session_ID={token}", "X-Session-Token": "{token}"}, "approved"),
    ({"Cookie": "x=\u00e9; session_id=unknown", "X-Session-Token": "{token}"}, "approved"),
    ({"Cookie": "session_id={token}\u00e9"}, "pending"),
    ({"Cookie": "session_id={upper}"}, "pending"),
])
def test_session_token_rules(approved, headers, result):
    backend, lan, token = approved
    sent = {name: value.format(token=token, upper=token.upper()).encode("utf-8")
            for name, value in headers.items()}
    expected = approved_status(token) if result == "approved" else PENDING_STATUS
    assert lan_status(lan, sent) == expected


def test_status_without_any_token_touches_no_file(approved):
    backend, lan, _ = approved
    sessions_file = backend.data_dir / "sessions.json"
    before = os.stat(sessions_file).st_mtime_ns, sessions_file.read_text()
    assert lan_status(lan) == PENDING_STATUS
    assert (os.stat(sessions_file).st_mtime_ns, sessions_file.read_text()) == before


# --- Many browsers at once --------------------------------------------------------------------

def test_two_hundred_browsers_approved_concurrently(backend, tmp_path):
    lan = start_sharing(backend, tmp_path)
    count = 200
    with concurrent.futures.ThreadPoolExecutor(max_workers=40) as pool:
        browsers = list(pool.map(lambda i: Browser(lan), range(count)))
        list(pool.map(lambda pair: pair[1].announce(device=f"device-{pair[0]}"),
                      enumerate(browsers)))
        ids = {b.client_id for b in browsers}
        assert len(ids) == count
        pending = backend.read_file("clients.json")["pending"]
        assert {c["id"] for c in pending} == ids

        def approve_one(browser):
            response = requests.post(f"{backend.base}/internal/approve/{browser.client_id}",
                                     timeout=60)
            assert response.status_code == 200
            return response.json()["session_id"]

        tokens = list(pool.map(approve_one, browsers))
        delivered = list(pool.map(lambda b: b.recv(), browsers))

    assert delivered == [APPROVED_TEXT.format(t) for t in tokens]
    assert len(set(tokens)) == count
    clients = backend.read_file("clients.json")
    assert clients["pending"] == []
    assert {c["id"] for c in clients["connected"]} == ids
    sessions = backend.read_file("sessions.json")["sessions"]
    assert sorted((s["id"], s["client_id"]) for s in sessions) == sorted(
        (t, b.client_id) for t, b in zip(tokens, browsers))
    for browser in browsers:
        browser.close()
