"""Status and configuration routes, and the conventions every internal route shares."""

import json
import os
import socket

import pytest
import requests

EMPTY_STATUS = {"connected_clients": 0, "internal_port": None, "pending_clients": 0,
                "port": None, "running": False, "shared_dir": None, "sharing_enabled": False,
                "upload_dir": None}
CONFIG_KEYS = ["auto_start", "internal_port", "notify_on_download", "notify_on_upload", "port",
               "server_secret", "shared_dir", "sharing_enabled", "upload_dir"]


def test_status_on_empty_data_dir_is_exact(backend):
    r = backend.get("/internal/status")
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/json"
    assert r.text == json.dumps(EMPTY_STATUS, separators=(",", ":"))
    assert not (backend.data_dir / "config.json").exists()


def test_status_while_sharing(backend, tmp_path):
    from conftest import free_port
    port = free_port()
    backend.post("/internal/start", json={"port": port, "upload_dir": str(tmp_path / "in/"),
                                          "shared_dir": str(tmp_path / "x/../out")})
    status = backend.get("/internal/status").json()
    assert status == {**EMPTY_STATUS, "running": True, "sharing_enabled": True, "port": port,
                      "internal_port": 8765, "upload_dir": str(tmp_path / "in"),
                      "shared_dir": str(tmp_path / "out")}


def test_config_defaults_and_fresh_secret_until_saved(backend):
    first = backend.get("/internal/config")
    body = first.json()
    assert list(json.loads(first.text).keys()) == CONFIG_KEYS
    home = os.environ.get("HOME", "/")
    assert body == {"auto_start": False, "internal_port": 8765, "notify_on_download": True,
                    "notify_on_upload": True, "port": 8080, "server_secret": body["server_secret"],
                    "shared_dir": os.path.join(home, "Public"), "sharing_enabled": False,
                    "upload_dir": os.path.join(home, "Public")}
    assert len(body["server_secret"]) == 36
    assert backend.get("/internal/config").json()["server_secret"] != body["server_secret"]
    assert backend.put("/internal/config", json={}).json() == {"status": "success"}
    stored = backend.get("/internal/config").json()["server_secret"]
    assert backend.get("/internal/config").json()["server_secret"] == stored


def test_put_config_merges_and_normalises(backend):
    assert backend.put("/internal/config", json={"port": 9000}).json() == {"status": "success"}
    assert backend.put("/internal/config", json={"upload_dir": "~/in",
                                                  "unknown": 1}).json() == {"status": "success"}
    config = backend.get("/internal/config").json()
    assert config["port"] == 9000
    assert config["upload_dir"] == os.path.join(os.environ.get("HOME", "/"), "in")
    stored = backend.read_file("config.json")
    assert "unknown" not in stored
    assert list(stored.keys()) == ["upload_dir", "shared_dir", "port", "internal_port",
                                   "sharing_enabled", "server_secret", "auto_start",
                                   "notify_on_upload", "notify_on_download"]


def test_put_non_object_rewrites_current_config(backend):
    (backend.data_dir / "config.json").write_text('{"shared_dir": "out", "port": 9001}')
    assert backend.put("/internal/config", json=[]).json() == {"status": "success"}
    stored = backend.read_file("config.json")
    assert stored["port"] == 9001
    assert os.path.isabs(stored["shared_dir"])


@pytest.mark.parametrize("body,expected", [
    ({"port": 999, "internal_port": 10001},
     '{"detail":["port must be in range 1000-10000","internal_port must be in range 1000-10000"],'
     '"message":"Invalid config","status":"error"}'),
    ({"port": "9000"}, '{"message":"Invalid config","status":"error"}'),
    ({"port": 70000}, '{"message":"Invalid config","status":"error"}'),
    ({"auto_start": None}, '{"message":"Invalid config","status":"error"}'),
])
def test_put_config_refusals_change_nothing(backend, body, expected):
    r = backend.put("/internal/config", json=body)
    assert (r.status_code, r.text) == (400, expected)
    assert not (backend.data_dir / "config.json").exists()


@pytest.mark.parametrize("headers,body,status,text", [
    ({}, '{"port":9000}', 415, "Expected request with `Content-Type: application/json`"),
    ({"Content-Type": "text/plain"}, '{"port":9000}', 415,
     "Expected request with `Content-Type: application/json`"),
    ({"Content-Type": "application/json"}, "", 400,
     "Failed to parse the request body as JSON: "),
    ({"Content-Type": "application/json"}, "{", 400,
     "Failed to parse the request body as JSON: "),
    ({"Content-Type": "application/ld+json; charset=utf-8"}, '{"port":9000}', 200,
     '{"status":"success"}'),
])
def test_json_body_extraction(backend, headers, body, status, text):
    r = requests.put(backend.url("/internal/config"), data=body.encode(), headers=headers,
                     timeout=10)
    assert r.status_code == status
    assert r.text.startswith(text)
    if status != 200:
        assert r.headers["content-type"] == "text/plain; charset=utf-8"
        assert not (backend.data_dir / "config.json").exists()


def test_body_limit_is_2_mib(backend):
    limit = 2 * 1024 * 1024
    exact = b'{"files":[]' + b" " * (limit - len(b'{"files":[]}')) + b"}"
    r = backend.put("/internal/send-files", data=exact,
                    headers={"Content-Type": "application/json"})
    assert r.json() == {"files": [], "status": "success"}
    r = backend.put("/internal/send-files", data=exact + b" ",
                    headers={"Content-Type": "application/json"})
    assert (r.status_code, r.text) == (413, "Failed to buffer the request body: length limit exceeded")


def test_chunked_body_over_the_limit_is_refused(backend):
    def chunks():
        yield b'{"files":['
        for _ in range(33):
            yield b" " * 65536
        yield b"]}"
    r = requests.put(backend.url("/internal/send-files"), data=chunks(),
                     headers={"Content-Type": "application/json"}, timeout=10)
    assert r.status_code == 413


@pytest.mark.parametrize("method,path,status", [
    ("POST", "/internal/status", 405), ("GET", "/internal/start", 405),
    ("GET", "/internal/approve/abc", 405), ("POST", "/internal/approve/", 404),
    ("POST", "/internal/approve/a/b", 404), ("GET", "/internal/nothing", 404),
    ("POST", "/", 405), ("GET", "/owner", 404), ("DELETE", "/internal/config", 405),
])
def test_router_answers_on_its_own_with_empty_bodies(backend, method, path, status):
    r = requests.request(method, backend.url(path), timeout=10)
    assert (r.status_code, r.content) == (status, b"")


def test_head_is_get_without_body(backend):
    get = backend.get("/internal/status")
    head = requests.head(backend.url("/internal/status"), timeout=10)
    assert head.status_code == 200
    assert head.content == b""
    assert head.headers["content-length"] == str(len(get.content))


def test_undecodable_client_id_is_400(backend):
    r = backend.post("/internal/approve/%FF%FE")
    assert r.status_code == 400
    assert r.headers["content-type"] == "text/plain; charset=utf-8"


def test_keep_alive_serves_several_requests_on_one_connection(backend):
    with socket.create_connection(("127.0.0.1", backend.port), timeout=5) as s:
        request = b"GET /internal/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        s.sendall(request * 3)
        received = b""
        while received.count(b"HTTP/1.1 200 OK") < 3:
            chunk = s.recv(65536)
            assert chunk, "connection closed early"
            received += chunk


@pytest.mark.parametrize("header,value,allowed", [
    ("Host", "127.0.0.1:8765", True),
    ("Host", "127.1.2.3", True),
    ("Host", "localhost:1234", True),
    ("Host", "LOCALHOST", True),
    ("Host", "[::1]:8765", True),
    ("Host", "evil.example:8765", False),
    ("Host", "127.0.0.1.evil.example", False),
    ("Host", "192.168.1.20:8765", False),
    ("Origin", "null", False),
    ("Origin", "http://evil.example", False),
    ("Origin", "https://127.0.0.1.evil.example:8765", False),
    ("Origin", "http://localhost:3000", True),
    ("Origin", "http://app.localhost", True),
    ("Origin", "https://[::1]:8080", True),
    ("Origin", "tauri://localhost", True),
    ("Origin", "file://", True),
])
def test_foreign_host_and_origin_are_refused(backend, header, value, allowed):
    r = backend.get("/internal/status", headers={header: value})
    if allowed:
        assert r.status_code == 200
    else:
        assert (r.status_code, r.text) == (403, '{"message":"Forbidden","status":"error"}')


def test_foreign_origin_cannot_open_the_event_stream(backend):
    import websocket
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        websocket.create_connection(f"ws://127.0.0.1:{backend.port}/internal/ws/events",
                                    origin="http://evil.example", timeout=5)
    assert refused.value.status_code == 403
