"""Helpers for the transfer tests: a backend that shares two folders on a LAN port, approved
devices that upload, list and download, and a reader of the internal event stream."""

import json
import socket
import time
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import quote

import pytest
import requests
import websocket

from conftest import free_port

TIMEOUT = 10


class EventStream:
    """The controller's view of /internal/ws/events."""

    def __init__(self, internal_port):
        self.ws = websocket.create_connection(
            f"ws://127.0.0.1:{internal_port}/internal/ws/events", timeout=TIMEOUT)

    def next_file_events(self, count):
        """The data of the next `count` events of kind "file", in arrival order."""
        found = []
        deadline = time.monotonic() + TIMEOUT
        while len(found) < count and time.monotonic() < deadline:
            message = json.loads(self.ws.recv())
            if message["event"] == "file":
                found.append(message["data"])
        assert len(found) == count, f"only {len(found)} of {count} file events arrived"
        return found

    def close(self):
        self.ws.close()


@dataclass
class Device:
    """An approved browser: its open client socket keeps its session alive."""

    lan: str
    token: str
    ws: websocket.WebSocket

    def auth(self, cookie=True, header=True):
        headers = {}
        if cookie:
            headers["Cookie"] = f"session_id={self.token}"
        if header:
            headers["X-Session-Token"] = self.token
        return headers

    def upload(self, *files, headers=None, **kw):
        """Uploads (name, bytes) pairs as parts named "file"."""
        parts = [("file", (name, data)) for name, data in files]
        return requests.post(self.lan + "/api/upload", files=parts,
                             headers=headers if headers is not None else self.auth(),
                             timeout=TIMEOUT, **kw)

    def list(self, path=None, **kw):
        params = {} if path is None else {"path": path}
        return requests.get(self.lan + "/api/files", params=params, headers=self.auth(),
                            timeout=TIMEOUT, **kw)

    def download(self, filepath, encode=True, **kw):
        """GET /api/files/{filepath}; `encode` sends it as one percent-encoded segment, as the
        web client does."""
        target = quote(filepath, safe="") if encode else filepath
        kw.setdefault("timeout", TIMEOUT)
        return requests.get(self.lan + "/api/files/" + target, headers=self.auth(header=False),
                            **kw)


@dataclass
class Sharing:
    """A backend with sharing started: uploads land in `upload_dir`, `shared_dir` is browsed."""

    backend: object
    upload_dir: Path
    shared_dir: Path
    lan_port: int = 0
    devices: list = field(default_factory=list)

    def start(self):
        self.lan_port = free_port()
        body = {"port": self.lan_port, "upload_dir": str(self.upload_dir),
                "shared_dir": str(self.shared_dir)}
        assert self.backend.post("/internal/start", json=body).json() == {"status": "success"}

    @property
    def lan(self):
        return f"http://127.0.0.1:{self.lan_port}"

    def approve(self, device="Test Phone"):
        """A browser announced as `device` and approved by the owner."""
        ws = websocket.create_connection(f"ws://127.0.0.1:{self.lan_port}/ws/client",
                                         timeout=TIMEOUT)
        ws.send(json.dumps({"device": device}))
        pending = json.loads(ws.recv())
        answer = self.backend.post(f"/internal/approve/{pending['client_id']}").json()
        assert answer["status"] == "success"
        self.devices.append(ws)
        return Device(self.lan, answer["session_id"], ws)

    def events(self):
        return EventStream(self.backend.port)

    def offer(self, *paths):
        return self.backend.put("/internal/send-files",
                                json={"files": [str(p) for p in paths]}).json()

    def activity(self, kind):
        """The "uploads" or "downloads" records, newest first ([] before the first one)."""
        if not (self.backend.data_dir / "activity.json").exists():
            return []
        return self.backend.read_file("activity.json")[kind]

    def close(self):
        for ws in self.devices:
            ws.close()


@pytest.fixture
def sharing(backend, tmp_path):
    share = Sharing(backend, tmp_path / "uploads", tmp_path / "shared")
    share.start()
    yield share
    share.close()


@pytest.fixture
def device(sharing):
    return sharing.approve()


def multipart_body(boundary, parts):
    """A multipart/form-data body of (field name, file name or None, bytes) parts."""
    body = b""
    for name, filename, data in parts:
        disposition = f'form-data; name="{name}"'
        if filename is not None:
            disposition += f'; filename="{filename}"'
        body += (f"--{boundary}\r\nContent-Disposition: {disposition}\r\n"
                 f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n"
    return body + f"--{boundary}--\r\n".encode()


def raw_upload_head(device, boundary, length):
    """The request head of an upload whose body the caller sends by hand."""
    return (f"POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {length}\r\nCookie: session_id={device.token}\r\n"
            f"X-Session-Token: {device.token}\r\nConnection: close\r\n\r\n").encode()


def open_lan_socket(device):
    port = int(device.lan.rsplit(":", 1)[1])
    return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)


def read_response(s):
    """Status line and body of the one response on a raw socket that the server then closes."""
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


def wait_until(condition, timeout=TIMEOUT):
    """Polls `condition` until it holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("condition not reached in time")
