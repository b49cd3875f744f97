"""Helpers for the sharing, approval and event-stream tests: starting sharing, browsers on
/ws/client, controllers on /internal/ws/events, raw HTTP for upgrade refusals, and bounded
polling."""

import json
import socket
import time

import requests
import websocket

from conftest import free_port

TIMEOUT = 10

PENDING_TEXT = '{{"action":"pending","client_id":"{}","message":"Waiting for approval..."}}'
APPROVED_TEXT = '{{"action":"approved","token":"{}"}}'
REJECTED_TEXT = '{"action":"rejected"}'
STOPPED_FRAME = '{"data":{"action":"sharing_stopped"},"event":"client"}'


def compact(value):
    """JSON as the backend writes it: compact, keys in ascending order."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def start_sharing(backend, tmp_path, port=None, name="share"):
    """POST /internal/start on `port` (a free one by default) with two fresh directories."""
    port = port or free_port()
    response = backend.post("/internal/start", json=sharing_body(tmp_path, port, name))
    assert response.status_code == 200
    assert response.json() == {"status": "success"}
    return port


def sharing_body(tmp_path, port, name="share"):
    return {"port": port, "upload_dir": str(tmp_path / name / "in"),
            "shared_dir": str(tmp_path / name / "out")}


def wait_until(predicate, timeout=TIMEOUT, interval=0.02):
    """Polls `predicate` until it returns a true value, which is returned; fails at the end."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"condition not met within {timeout} s")
        time.sleep(interval)


def port_is_closed(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT).close()
    except ConnectionRefusedError:
        return True
    return False


def port_is_bindable(port):
    """True when nothing listens on 0.0.0.0:port (TIME_WAIT leftovers do not count)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
            s.listen()
        except OSError:
            return False
    return True


class Controller:
    """A controller listening on /internal/ws/events."""

    def __init__(self, backend):
        self.ws = websocket.create_connection(
            backend.base.replace("http://", "ws://") + "/internal/ws/events", timeout=TIMEOUT)

    def next_frame(self):
        return self.ws.recv()

    def next_event(self):
        return json.loads(self.ws.recv())

    def close(self):
        self.ws.close()


class Browser:
    """A browser's client socket on the LAN server."""

    def __init__(self, lan_port, **options):
        self.lan_port = lan_port
        self.ws = websocket.create_connection(
            f"ws://127.0.0.1:{lan_port}/ws/client", timeout=TIMEOUT, **options)
        self.client_id = None

    def announce(self, announcement=None, device="Pixel", user_agent="TestAgent/1.0"):
        """Sends the announcement (a dict, or a text sent as it is) and returns the pending
        message's text; `client_id` is taken from it."""
        if announcement is None:
            announcement = {"device": device, "ip": "", "user_agent": user_agent}
        self.ws.send(announcement if isinstance(announcement, str) else json.dumps(announcement))
        text = self.ws.recv()
        self.client_id = json.loads(text)["client_id"]
        return text

    def recv(self):
        return self.ws.recv()

    def ping(self, payload):
        """Sends a Ping and returns the payload of the Pong that answers it."""
        self.ws.ping(payload)
        opcode, data = self.ws.recv_data(control_frame=True)
        assert opcode == websocket.ABNF.OPCODE_PONG
        return data

    def close(self):
        self.ws.close()


def approve(backend, client_id):
    return backend.post(f"/internal/approve/{client_id}")


def approved_browser(backend, lan_port, device="Pixel"):
    """A browser that announced itself and was approved; returns (browser, token)."""
    browser = Browser(lan_port)
    browser.announce(device=device)
    response = approve(backend, browser.client_id)
    assert response.status_code == 200
    token = response.json()["session_id"]
    assert browser.recv() == APPROVED_TEXT.format(token)
    return browser, token


def lan_status(lan_port, headers=None):
    response = requests.get(f"http://127.0.0.1:{lan_port}/api/status", headers=headers or {},
                            timeout=TIMEOUT)
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "application/json"
    return response.text


def raw_request(port, head):
    """Sends `head` (request line and headers, without the blank line) and returns
    (status, headers dict with lower-case names, body bytes) of the answer. The answer ends at
    its Content-Length, or with the connection for a 101."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(head.encode("latin-1") + b"\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        header_block, _, body = data.partition(b"\r\n\r\n")
        lines = header_block.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if status != 101 and not head.startswith("HEAD"):
            length = int(headers.get("content-length", "0"))
            while len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
        return status, headers, body


def upgrade_head(path, port, method="GET", version="1.1", omit=(), extra=(), host=None):
    """A WebSocket upgrade request head; `omit` drops headers by name, `extra` adds lines."""
    headers = {
        "Host": host or f"127.0.0.1:{port}",
        "Connection": "Upgrade",
        "Upgrade": "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
    }
    lines = [f"{method} {path} HTTP/{version}"]
    lines += [f"{name}: {value}" for name, value in headers.items() if name not in omit]
    lines += list(extra)
    return "\r\n".join(lines)
