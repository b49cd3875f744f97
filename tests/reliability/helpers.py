"""Shared pieces of the reliability tests: a backend process that can be killed and restarted on
the same data directory, raw HTTP and WebSocket clients on plain sockets (so that malformed
input reaches the server byte for byte), data-file validation, and the set-up of a sharing
period with approved browsers."""

import base64
import json
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

from harness import BACKEND, free_port, has_sanitizer_report  # noqa: F401

# Longer runs for local use; CI keeps the short budgets.
FULL = os.environ.get("PONTOON_RELIABILITY_FULL") == "1"
SANITIZED = os.environ.get("PONTOON_SANITIZED") == "1"
TIMEOUT = 10


def raise_fd_limit():
    """Lets this process (and children started after it) open as many sockets as allowed."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def wait_until(predicate, timeout=TIMEOUT, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"condition not met within {timeout} s")
        time.sleep(interval)


class Server:
    """One pontoon-backend process on `data_dir`; `prefix` runs it through another command
    (setpriv for an unprivileged user). `env` adds settings to its environment; `fd_limit`
    (soft, hard) starts it with that descriptor limit instead of the highest allowed."""

    def __init__(self, data_dir, port=None, prefix=(), log_dir=None, env=None, fd_limit=None):
        self.data_dir = Path(data_dir)
        self.port = port or free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        log_dir = Path(log_dir or self.data_dir.parent)
        self.stderr_path = log_dir / f"backend-{self.port}-{time.monotonic_ns()}.log"
        self._stderr = open(self.stderr_path, "wb")
        def limit_descriptors():
            if fd_limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, fd_limit)
            else:
                raise_fd_limit()

        self.proc = subprocess.Popen(
            [*prefix, BACKEND, "--internal-port", str(self.port), "--data-dir", str(data_dir)],
            stdout=subprocess.DEVNULL, stderr=self._stderr, preexec_fn=limit_descriptors,
            env={**os.environ, **(env or {})})
        self._wait_for_startup()

    def _wait_for_startup(self):
        deadline = time.monotonic() + TIMEOUT
        while "Browser server (LAN)" not in self.stderr_text():
            if self.proc.poll() is not None:
                raise RuntimeError(f"backend exited early: {self.stderr_text()}")
            if time.monotonic() > deadline:
                raise RuntimeError("backend did not start in time")
            time.sleep(0.01)

    def stderr_text(self):
        return self.stderr_path.read_bytes().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self._stderr.close()

    def stop(self):
        """SIGTERM; returns the exit status."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self._stderr.close()
        return status

    def sanitizer_report(self):
        text = self.stderr_text()
        return text if has_sanitizer_report(text) else None

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def memory_kib(self, field="VmRSS"):
        status = Path(f"/proc/{self.proc.pid}/status").read_text()
        return int(re.search(rf"^{field}:\s+(\d+) kB", status, re.M).group(1))

    def thread_count(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))


# --- Raw HTTP ---------------------------------------------------------------------------------

class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Response({self.status}, {self.headers}, {self.body[:200]!r})"


def read_response(sock, buffer=b"", head=False):
    """Reads one response from `sock`; returns (Response, bytes read past it). Raises
    ConnectionError when the connection ends before a whole response arrived."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before a response: {buffer[:200]!r}")
        buffer += chunk
    raw_head, buffer = buffer.split(b"\r\n\r\n", 1)
    lines = raw_head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if head or status in (101, 204, 304) or 100 <= status < 200:
        return Response(status, headers, b""), buffer
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            while b"\r\n" not in buffer:
                buffer += _recv_more(sock)
            size_line, buffer = buffer.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(buffer) < size + 2:
                buffer += _recv_more(sock)
            body += buffer[:size]
            buffer = buffer[size + 2:]
            if size == 0:
                return Response(status, headers, body), buffer
    length = int(headers.get("content-length", "0"))
    while len(buffer) < length:
        buffer += _recv_more(sock)
    return Response(status, headers, buffer[:length]), buffer[length:]


def _recv_more(sock):
    chunk = sock.recv(65536)
    if not chunk:
        raise ConnectionError("closed inside a response")
    return chunk


def connect(port, timeout=TIMEOUT, source=None):
    """A connection to the loopback port, from `source` when given (any 127.x.y.z address
    stands for another peer; binding only then keeps the usual port choice for the rest)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0) if source else None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def request_bytes(method, path, headers=(), body=b"", host="127.0.0.1"):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"]
    lines += [f"{name}: {value}" for name, value in headers]
    if body and not any(name.lower() in ("content-length", "transfer-encoding")
                        for name, _ in headers):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def http(port, method, path, headers=(), body=b"", timeout=TIMEOUT):
    """One request on a fresh connection."""
    with connect(port, timeout) as sock:
        sock.sendall(request_bytes(method, path, headers, body))
        return read_response(sock, head=method == "HEAD")[0]


def warm_up(*ports):
    """Sends enough connections to each port that every I/O thread of the backend has served
    one: a thread sets up its event loop's descriptors on its first connection and keeps them,
    so descriptor counts are only comparable after that."""
    for port in ports:
        for _ in range(4 * (os.cpu_count() or 1)):
            with connect(port) as sock:
                sock.sendall(request_bytes("GET", "/"))
                read_response(sock)


def closed_by_peer(sock, timeout=TIMEOUT):
    """True when the server closes the connection (end of stream or reset) within `timeout`,
    reading and dropping whatever else it sends."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False


# --- WebSocket --------------------------------------------------------------------------------

WS_KEY = base64.b64encode(b"reliability-test").decode()


def ws_upgrade_bytes(path, extra=()):
    headers = [("Connection", "Upgrade"), ("Upgrade", "websocket"),
               ("Sec-WebSocket-Version", "13"), ("Sec-WebSocket-Key", WS_KEY), *extra]
    return request_bytes("GET", path, headers)


def ws_connect(port, path="/ws/client", timeout=TIMEOUT, source=None):
    """An upgraded socket and the bytes that arrived after the 101."""
    sock = connect(port, timeout, source)
    sock.sendall(ws_upgrade_bytes(path))
    response, rest = read_response(sock)
    assert response.status == 101, response
    return sock, rest


def ws_frame(payload, opcode=0x1, fin=True, mask=True, length=None):
    """A client frame; `length` overrides the declared payload length."""
    length = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    mask_bit = 0x80 if mask else 0
    if length < 126:
        head += bytes([mask_bit | length])
    elif length < 65536:
        head += bytes([mask_bit | 126]) + struct.pack("!H", length)
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", length)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def ws_read_frame(sock, buffer=b""):
    """(opcode, payload, rest) of the next server frame."""
    while len(buffer) < 2:
        buffer += _recv_more(sock)
    opcode, length = buffer[0] & 0x0F, buffer[1] & 0x7F
    at = 2
    if length == 126:
        while len(buffer) < 4:
            buffer += _recv_more(sock)
        length, at = struct.unpack("!H", buffer[2:4])[0], 4
    elif length == 127:
        while len(buffer) < 10:
            buffer += _recv_more(sock)
        length, at = struct.unpack("!Q", buffer[2:10])[0], 10
    while len(buffer) < at + length:
        buffer += _recv_more(sock)
    return opcode, buffer[at:at + length], buffer[at + length:]


class Browser:
    """A browser on /ws/client: announced and waiting, or approved with its token."""

    def __init__(self, lan_port, device="reliability", source=None):
        self.sock, rest = ws_connect(lan_port, source=source)
        self.sock.sendall(ws_frame(json.dumps({"device": device, "user_agent": "test"}).encode()))
        opcode, payload, self.rest = ws_read_frame(self.sock, rest)
        message = json.loads(payload)
        assert opcode == 1 and message["action"] == "pending", message
        self.client_id = message["client_id"]
        self.token = None

    def approve(self, internal_port):
        response = http(internal_port, "POST", f"/internal/approve/{self.client_id}")
        assert response.status == 200, response
        self.token = response.json()["session_id"]
        return self.token

    def close(self):
        self.sock.close()


def cookie(token):
    return [("Cookie", f"session_id={token}")]


def upload_headers(token, boundary="reliabilityBoundary"):
    return [("Cookie", f"session_id={token}"), ("X-Session-Token", token),
            ("Content-Type", f"multipart/form-data; boundary={boundary}")]


def multipart_body(name, data, boundary="reliabilityBoundary"):
    return (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode() \
        + data + f"\r\n--{boundary}--\r\n".encode()


def start_sharing(server, lan_port, upload_dir, shared_dir):
    body = json.dumps({"port": lan_port, "upload_dir": str(upload_dir),
                       "shared_dir": str(shared_dir)}).encode()
    response = http(server.port, "POST", "/internal/start",
                    [("Content-Type", "application/json")], body)
    assert response.status == 200 and response.json() == {"status": "success"}, response


# --- Data files -------------------------------------------------------------------------------

def _no_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError(f"duplicate key in {keys}")
    return dict(pairs)


def _is_uint(value, bits):
    return type(value) is int and 0 <= value < (1 << bits)


def _check_fields(obj, fields, where):
    assert isinstance(obj, dict), f"{where}: not an object"
    for key, kind in fields.items():
        required = kind.endswith("!")
        kind = kind.rstrip("!")
        if key not in obj:
            assert not required, f"{where}: missing {key}"
            continue
        value = obj[key]
        ok = {"str": lambda v: type(v) is str, "bool": lambda v: type(v) is bool,
              "u16": lambda v: _is_uint(v, 16), "u64": lambda v: _is_uint(v, 64)}[kind](value)
        assert ok, f"{where}: {key} has the wrong type: {value!r}"


CLIENT = {"id": "str", "device": "str", "ip": "str", "user_agent": "str", "connected_at": "str"}
SESSION = {"id": "str", "client_id": "str", "device": "str", "ip": "str", "approved_at": "str",
           "last_active": "str"}
UPLOAD = {"filename": "str!", "size": "u64!", "from_device": "str", "at": "str"}
DOWNLOAD = {"filename": "str!", "size": "u64!", "to_device": "str", "at": "str"}
CONFIG = {"upload_dir": "str", "shared_dir": "str", "port": "u16", "internal_port": "u16",
          "sharing_enabled": "bool", "server_secret": "str", "auto_start": "bool",
          "notify_on_upload": "bool", "notify_on_download": "bool"}
LISTS = {"clients.json": {"pending": CLIENT, "connected": CLIENT},
         "sessions.json": {"sessions": SESSION},
         "activity.json": {"uploads": UPLOAD, "downloads": DOWNLOAD}}
DATA_FILES = ("config.json", "sessions.json", "clients.json", "activity.json")


def read_data_file(path):
    """The record in `path`, checked against its shape; None when the file is absent. Fails
    the test on a file that the backend would not read as its record."""
    path = Path(path)
    if not path.exists():
        return None
    text = path.read_bytes().decode("utf-8")
    assert text.strip(), f"{path.name} is empty"
    record = json.loads(text, object_pairs_hook=_no_duplicates)
    if path.name == "config.json":
        _check_fields(record, CONFIG, path.name)
        return record
    assert isinstance(record, dict), f"{path.name}: not an object"
    for key, element in LISTS[path.name].items():
        items = record.get(key, [])
        assert isinstance(items, list), f"{path.name}: {key} is not a list"
        for index, item in enumerate(items):
            _check_fields(item, element, f"{path.name} {key}[{index}]")
    return record


def check_data_dir(data_dir):
    """Every data file absent or valid; returns {name: record or None}."""
    return {name: read_data_file(Path(data_dir) / name) for name in DATA_FILES}
