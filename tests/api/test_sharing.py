"""Starting, switching, repeating and stopping sharing, and the shutdown clean-up."""

import concurrent.futures
import socket

import pytest
import requests

from conftest import free_port
from lan_helpers import (APPROVED_TEXT, STOPPED_FRAME, TIMEOUT, Browser, Controller, approve,
                         approved_browser, lan_status, port_is_bindable, port_is_closed,
                         sharing_body, start_sharing)

RESET_CLIENTS = {"pending": [], "connected": []}


@pytest.fixture
def held_port():
    """A port on 0.0.0.0 that another program listens on."""
    holder = socket.socket()
    holder.bind(("0.0.0.0", free_port()))
    holder.listen()
    yield holder.getsockname()[1]
    holder.close()


def test_start_on_a_held_port_fails_and_resets(backend, tmp_path, held_port):
    running = start_sharing(backend, tmp_path)
    Browser(running).announce()

    response = backend.post("/internal/start", json=sharing_body(tmp_path, held_port))
    assert (response.status_code, response.text) == (200, '{"status":"error"}')
    assert backend.stderr_text().splitlines()[len(backend.stderr_lines):] == [
        f"LAN server failed to bind on 0.0.0.0:{held_port}: Address already in use"]
    assert backend.get("/internal/status").json()["running"] is False
    assert backend.read_file("config.json")["sharing_enabled"] is False
    assert backend.read_file("config.json")["port"] == held_port
    assert backend.read_file("clients.json") == RESET_CLIENTS
    assert port_is_closed(running)  # the server that ran before is gone too


def test_port_switch_closes_the_old_port_and_keeps_its_connections(backend, tmp_path):
    old = start_sharing(backend, tmp_path, name="first")
    browser = Browser(old)
    browser.announce()

    new = free_port()
    start_sharing(backend, tmp_path, port=new, name="second")
    assert port_is_closed(old)
    assert lan_status(new) == '{"status":"pending"}'
    assert (tmp_path / "second" / "in").is_dir() and (tmp_path / "second" / "out").is_dir()
    assert backend.read_file("config.json")["port"] == new

    # The socket accepted by the old server still gets its decision.
    token = approve(backend, browser.client_id).json()["session_id"]
    assert browser.recv() == APPROVED_TEXT.format(token)


def test_repeated_start_keeps_the_server_and_its_connections(backend, tmp_path):
    lan = start_sharing(backend, tmp_path, name="first")
    browser = Browser(lan)
    browser.announce()
    offered = tmp_path / "offered.txt"
    offered.write_text("x")
    backend.put("/internal/send-files", json={"files": [str(offered)]})
    assert len(backend.get("/internal/send-files").json()["files"]) == 1

    start_sharing(backend, tmp_path, port=lan, name="second")
    assert backend.get("/internal/send-files").json() == {"files": []}
    config = backend.read_file("config.json")
    assert config["shared_dir"] == str(tmp_path / "second" / "out")
    assert config["sharing_enabled"] is True

    token = approve(backend, browser.client_id).json()["session_id"]
    assert browser.recv() == APPROVED_TEXT.format(token)
    assert lan_status(lan, {"X-Session-Token": token}).startswith('{"session_id"')


def test_stop_twice_emits_two_events_and_frees_the_port(backend, tmp_path):
    lan = start_sharing(backend, tmp_path)
    controller = Controller(backend)
    browser, token = approved_browser(backend, lan)
    kept_alive = requests.Session()
    lan_base = f"http://127.0.0.1:{lan}"
    assert kept_alive.get(lan_base + "/api/status", cookies={"session_id": token},
                          timeout=TIMEOUT).json()["status"] == "approved"
    assert controller.next_event()["data"]["action"] == "client_connected"
    assert controller.next_event()["data"]["action"] == "client_approved"

    for _ in range(2):
        response = backend.post("/internal/stop")
        assert (response.status_code, response.text) == (200, '{"status":"success"}')
        assert controller.next_frame() == STOPPED_FRAME
        assert port_is_bindable(lan)  # free the moment the stop has answered

    assert backend.read_file("sessions.json") == {"sessions": []}
    assert backend.read_file("clients.json") == RESET_CLIENTS
    assert backend.read_file("config.json")["sharing_enabled"] is False
    # Accepted connections run on, but the token no longer validates.
    assert kept_alive.get(lan_base + "/api/status", cookies={"session_id": token},
                          timeout=TIMEOUT).json() == {"status": "pending"}
    assert browser.ping("abc") == b"abc"

    # The port can be bound again at once.
    start_sharing(backend, tmp_path, port=lan)
    assert lan_status(lan) == '{"status":"pending"}'


NO_DETAIL = '{"message":"Invalid config","status":"error"}'


@pytest.mark.parametrize("body, text", [
    ({"port": 80}, '{"detail":["port must be in range 1000-10000"],"message":"Invalid config",'
                   '"status":"error"}'),
    ({"port": 80, "internal_port": 20000},
     '{"detail":["port must be in range 1000-10000","internal_port must be in range 1000-10000"],'
     '"message":"Invalid config","status":"error"}'),
    ({"port": "8080"}, NO_DETAIL),
    ({"port": 70000}, NO_DETAIL),
    ({"port": None}, NO_DETAIL),
    ({"auto_start": "yes"}, NO_DETAIL),
    ([], NO_DETAIL),
])
def test_invalid_start_bodies_change_nothing(backend, body, text):
    response = backend.post("/internal/start", json=body)
    assert (response.status_code, response.text) == (400, text)
    assert not (backend.data_dir / "config.json").exists()
    assert backend.get("/internal/status").json()["running"] is False


def test_concurrent_starts_leave_exactly_one_server(backend, tmp_path):
    ports = []
    while len(ports) < 4:
        port = free_port()
        if port not in ports:
            ports.append(port)
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        answers = list(pool.map(
            lambda i: backend.post("/internal/start",
                                   json=sharing_body(tmp_path, ports[i % 4])).json(),
            range(8)))
    assert answers == [{"status": "success"}] * 8
    assert sum(not port_is_closed(port) for port in ports) == 1
    backend.post("/internal/stop")
    assert all(port_is_closed(port) for port in ports)
