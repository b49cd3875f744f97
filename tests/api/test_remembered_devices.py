"""Devices the owner chose to remember: a later announcement carrying the same device key is
approved at once, through the same events as a manual approval, for the current sharing period
only. Without the opt-in nothing changes."""

import json
import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from lan_helpers import (APPROVED_TEXT, Browser, Controller, approve, start_sharing,
                         wait_until)

KEY = "k3Y_" + "a1b2c3d4" * 6  # 52 characters of the accepted alphabet


def announce(lan_port, key=KEY, device="Pixel"):
    browser = Browser(lan_port)
    browser.announce({"device": device, "ip": "", "user_agent": "UA/1", "device_key": key})
    return browser


def next_client_events(controller, client_id, count):
    """The next `count` client events about `client_id`; events about earlier devices (a late
    client_disconnected of a socket that closed before the controller subscribed) are skipped."""
    events = []
    while len(events) < count:
        frame = json.loads(controller.next_frame())
        if frame["event"] == "client" and frame["data"].get("client_id") == client_id:
            events.append(frame["data"])
    return events


def pending_ids(backend):
    return [c["id"] for c in backend.get("/internal/pending").json()["pending"]]


def approve_remembering(backend, client_id, body):
    return backend.post(f"/internal/approve/{client_id}", data=body,
                        headers={"Content-Type": "application/json"})


def test_remembered_device_is_approved_again_without_the_owner(backend, tmp_path):
    port = start_sharing(backend, tmp_path)
    first = announce(port)
    response = approve_remembering(backend, first.client_id, '{"remember": true}')
    assert response.status_code == 200
    assert sorted(response.json()) == ["session_id", "status"]
    assert first.recv() == APPROVED_TEXT.format(response.json()["session_id"])
    first.close()
    wait_until(lambda: backend.get("/internal/clients").json()["connected"] == [])

    controller = Controller(backend)
    again = announce(port, device="Pixel again")
    approved = json.loads(again.recv())
    assert approved["action"] == "approved"
    connected, granted = next_client_events(controller, again.client_id, 2)
    assert connected == {"action": "client_connected", "client_id": again.client_id,
                         "device": "Pixel again", "ip": "127.0.0.1"}
    assert granted == {"action": "client_approved", "client_id": again.client_id,
                       "device": "Pixel again", "session_id": approved["token"]}
    assert [c["session_id"] for c in backend.get("/internal/clients").json()["connected"]] == [
        approved["token"]]
    # The key is kept in memory only, and only as a digest.
    for name in os.listdir(backend.data_dir):
        if (backend.data_dir / name).is_file():
            assert KEY not in (backend.data_dir / name).read_text()
    assert KEY not in backend.stderr_text()
    again.close()
    controller.close()


@pytest.mark.parametrize("body,key", [
    (None, KEY),                       # no body: approval as always
    ('{"remember": false}', KEY),
    ('{"remember": "yes"}', KEY),
    ("not json", KEY),
    ('{"remember": true}', "short"),   # a malformed key is never remembered
    ('{"remember": true}', "x" * 129),
    ('{"remember": true}', "spaces are not allowed in a key!!"),
])
def test_without_remembering_a_new_announcement_waits(backend, tmp_path, body, key):
    port = start_sharing(backend, tmp_path)
    first = announce(port, key)
    response = (approve(backend, first.client_id) if body is None
                else approve_remembering(backend, first.client_id, body))
    assert response.status_code == 200
    first.close()
    again = announce(port, key)
    assert pending_ids(backend) == [again.client_id]
    again.ws.settimeout(0.5)
    with pytest.raises(Exception):
        again.recv()  # no approval arrives
    again.close()


def test_device_reconnecting_the_moment_it_is_approved_is_remembered(backend, tmp_path):
    """A page reloads as soon as it shows the approval: its old socket ends while the approval
    request may still be finishing, and the key must already be remembered by then."""
    port = start_sharing(backend, tmp_path)
    for round_number in range(10):
        key = f"{KEY[:-2]}{round_number:02d}"
        first = announce(port, key=key)
        with ThreadPoolExecutor(max_workers=1) as pool:
            answer = pool.submit(approve_remembering, backend, first.client_id,
                                 '{"remember": true}')
            assert json.loads(first.recv())["action"] == "approved"
            first.close()
            again = announce(port, key=key)
            assert json.loads(again.recv())["action"] == "approved"
            assert answer.result().status_code == 200
        again.close()


def test_stop_of_sharing_forgets_remembered_devices(backend, tmp_path):
    port = start_sharing(backend, tmp_path)
    first = announce(port)
    assert approve_remembering(backend, first.client_id, '{"remember": true}').status_code == 200
    first.close()
    assert backend.post("/internal/stop").json() == {"status": "success"}
    port = start_sharing(backend, tmp_path, name="again")
    again = announce(port)
    assert pending_ids(backend) == [again.client_id]
    again.close()


def test_unknown_client_with_remember_is_still_not_found(backend, tmp_path):
    start_sharing(backend, tmp_path)
    response = approve_remembering(backend, "nobody", '{"remember": true}')
    assert (response.status_code, response.json()) == (
        404, {"message": "Client not found", "status": "error"})
