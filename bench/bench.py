#!/usr/bin/python3
"""Pontoon benchmark harness: Pontoon side by side with the tools users would pick instead.

Started by bench/run (which installs the peers first). Every server runs on a loopback port of its
own; the peers are interleaved round by round (A B C A B C ...), and every figure is reported as
the median with min-max over the rounds, with ratios taken within each round.
"""

import argparse
import asyncio
import datetime
import glob
import hashlib
import json
import os
import platform
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import requests
import websocket

import costs
import page

try:
    import aiohttp
except ImportError:  # bench/setup installs it; without it the device figure cannot be produced
    aiohttp = None

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
WORK = os.path.join(HERE, "work")
PEERS = os.path.join(HERE, "peers")
FILES = os.path.join(WORK, "files")

KiB = 1024
MiB = 1024 * KiB
GiB = 1024 * MiB
CLK_TCK = os.sysconf("SC_CLK_TCK")
CSS_SIZE_FALLBACK = 10424

FULL = {
    "rounds": 5,
    "download": GiB,
    "concurrent_n": 20,
    "concurrent_size": 100 * MiB,
    "upload": GiB,
    "memory": 2 * GiB,
    "wrk_seconds": 10,
    "wrk_threads": 4,
    "wrk_connections": 64,
    "devices": 500,
    "activity": (0, 10000, 100000, 1000000),
    "activity_reps": 5,
    "chunk_file": 4 * MiB + 1234,
    "small_files": 1000,
    "listing": (10000, 100000),
    "listing_reps": 5,
    "cores": (1, 2, 4),
    "archive_files": 1000,
    "archive_reps": 3,
    "big_folder_sizes": (10000, 100000),
    "big_folder_rates": (1, 4),
}
SMOKE = {
    "rounds": 1,
    "download": 8 * MiB,
    "concurrent_n": 4,
    "concurrent_size": 2 * MiB,
    "upload": 8 * MiB,
    "memory": 16 * MiB,
    "wrk_seconds": 1,
    "wrk_threads": 4,
    "wrk_connections": 64,
    "devices": 5,
    "activity": (0, 100, 1000),
    "activity_reps": 2,
    "chunk_file": 100003,
    "small_files": 20,
    "listing": (100, 1000),
    "listing_reps": 2,
    "cores": (1,),
    "archive_files": 20,
    "archive_reps": 1,
    "big_folder_sizes": (1000, 5000),
    "big_folder_rates": (4,),
}


def log(*parts):
    print(*parts, flush=True)


def human_size(n):
    if n >= GiB and n % GiB == 0:
        return f"{n // GiB} GiB"
    if n >= MiB and n % MiB == 0:
        return f"{n // MiB} MiB"
    if n >= KiB:
        return f"{n / KiB:.0f} KiB"
    return f"{n} B"


# --------------------------------------------------------------------------------------------
# Processes: started here, ended here by their pid only.


def _proc_stat(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        raw = f.read().decode("ascii", "replace")
    return raw[raw.rindex(")") + 2:].split()


def _children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(_proc_stat(entry)[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    return children


def tree_pids(pid):
    """The pid and all its descendants (nginx's workers, say)."""
    children = _children_map()
    out, todo = [], [pid]
    while todo and len(out) < 10000:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pid):
    """utime + stime of the process and its living descendants, in seconds."""
    total = 0
    for p in tree_pids(pid):
        try:
            fields = _proc_stat(p)
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total / CLK_TCK


def proc_status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def reset_hwm(pid):
    """Resets VmHWM to the current VmRSS (Linux clear_refs code 5). True when it worked."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


USED_PORTS = set()


def free_port(lo=20000, hi=29999):
    for _ in range(500):
        port = random.randint(lo, hi)
        if port in USED_PORTS:
            continue
        ok = True
        for host in ("0.0.0.0", "127.0.0.1"):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind((host, port))
            except OSError:
                ok = False
            finally:
                s.close()
        if ok:
            USED_PORTS.add(port)
            return port
    raise RuntimeError("no free port found")


def wait_port(port, proc=None, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


# No server outlives this: each runs under timeout(1), which ends it after this many seconds
# should the harness itself be killed before it can stop it.
SERVER_LIFETIME = 3 * 3600


class Server:
    """A server process of this run."""

    ALL = []

    def __init__(self, name, argv, port, cwd=None, env=None):
        self.name, self.argv, self.port = name, argv, port
        self.cwd, self.env = cwd, env
        self.proc = None
        self.logpath = os.path.join(WORK, "logs", f"{name}.log")

    @property
    def pid(self):
        """The server itself (the child of timeout)."""
        if self._pid is None:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                kids = _children_map().get(self.proc.pid, [])
                if kids:
                    self._pid = kids[0]
                    break
                time.sleep(0.01)
            else:
                raise RuntimeError(f"{self.name}: no server process under timeout")
        return self._pid

    def start(self, timeout=20.0):
        os.makedirs(os.path.dirname(self.logpath), exist_ok=True)
        self._log = open(self.logpath, "ab")
        self._pid = None
        argv = ["timeout", "-k", "10", str(SERVER_LIFETIME), *self.argv]
        self.proc = subprocess.Popen(argv, cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        Server.ALL.append(self)
        if not wait_port(self.port, self.proc, timeout):
            self.stop()
            raise RuntimeError(f"{self.name} did not come up on 127.0.0.1:{self.port} "
                               f"(see {os.path.relpath(self.logpath, REPO)})")
        return self

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                # Its own session holds only what it started (nginx's workers, say).
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        if self in Server.ALL:
            Server.ALL.remove(self)
        self._log.close()

    @classmethod
    def stop_all(cls):
        for s in list(reversed(cls.ALL)):
            try:
                s.stop()
            except Exception as e:  # noqa: BLE001 - best effort at exit
                log(f"warning: could not stop {s.name}: {e}")


# --------------------------------------------------------------------------------------------
# Pontoon, driven the way a browser and the controller drive it.


class Pontoon(Server):
    def __init__(self, binary, name, shared_dir, activity_json=None, upload_dir=None, prefix=()):
        self.state = os.path.join(WORK, "pontoon", name)
        shutil.rmtree(self.state, ignore_errors=True)
        self.data_dir = os.path.join(self.state, "data")
        self.upload_dir = upload_dir or os.path.join(self.state, "uploads")
        os.makedirs(self.data_dir)
        os.makedirs(self.upload_dir)
        if activity_json is not None:
            shutil.copyfile(activity_json, os.path.join(self.data_dir, "activity.json"))
        self.shared_dir = shared_dir
        self.internal_port = free_port(2000, 9999)
        self.lan_port = free_port(2000, 9999)
        env = dict(os.environ, HOME=self.state)
        super().__init__(f"pontoon-{name}", [*prefix, binary, "--internal-port",
                                             str(self.internal_port), "--data-dir", self.data_dir],
                         self.internal_port, cwd=self.state, env=env)
        self.token = None
        self.ws = None
        self.ws_reader = None
        self.session_error = None

    def internal(self, path):
        return f"http://127.0.0.1:{self.internal_port}{path}"

    def lan(self, path):
        return f"http://127.0.0.1:{self.lan_port}{path}"

    def start(self, timeout=20.0):
        super().start(timeout)
        body = {"port": self.lan_port, "shared_dir": self.shared_dir, "upload_dir": self.upload_dir}
        r = requests.post(self.internal("/internal/start"), json=body, timeout=15)
        if r.status_code != 200 or r.json().get("status") != "success":
            raise RuntimeError(f"POST /internal/start answered {r.status_code} {r.text[:200]}")
        if not wait_port(self.lan_port, self.proc, timeout):
            raise RuntimeError("the LAN server did not come up")
        return self

    def approve_browser(self, device="pontoon-bench"):
        """Announces a device over /ws/client, approves it through the internal API and keeps
        the socket open and answered (closing it, or leaving the backend's pings unanswered,
        would end the session). Returns the token or None."""
        try:
            ws = websocket.create_connection(f"ws://127.0.0.1:{self.lan_port}/ws/client", timeout=10)
        except Exception as e:  # noqa: BLE001
            self.session_error = f"/ws/client: {e}"
            return None
        try:
            ws.send(json.dumps({"device": device, "ip": "", "user_agent": "pontoon-bench"}))
            pending = json.loads(ws.recv())
            if pending.get("action") != "pending":
                raise RuntimeError(f"expected the pending message, got {pending}")
            listed = requests.get(self.internal("/internal/pending"), timeout=10).json()["pending"]
            ids = [c["id"] for c in listed if c.get("device") == device]
            if not ids:
                raise RuntimeError("the device is not in GET /internal/pending")
            client_id = ids[-1]
            r = requests.post(self.internal(f"/internal/approve/{client_id}"), timeout=10)
            if r.status_code != 200:
                raise RuntimeError(f"approve answered {r.status_code} {r.text[:200]}")
            approved = json.loads(ws.recv())
            if approved.get("action") != "approved" or not approved.get("token"):
                raise RuntimeError(f"expected the approved message, got {approved}")
            token = approved["token"]
            if r.json().get("session_id") != token:
                raise RuntimeError("the approve answer and the approved message disagree")
            # The page asks /api/status once; it must now say approved.
            st = requests.get(self.lan("/api/status"), cookies={"session_id": token}, timeout=10)
            if st.status_code != 200 or st.json().get("status") != "approved":
                raise RuntimeError(f"/api/status answered {st.status_code} {st.text[:200]}")
        except Exception as e:  # noqa: BLE001
            self.session_error = f"approval: {e}"
            try:
                ws.close()
            except Exception:  # noqa: BLE001
                pass
            return None
        self.ws, self.token = ws, token
        self.ws_reader = threading.Thread(target=self._answer_pings, args=(ws,), daemon=True)
        self.ws_reader.start()
        return token

    @staticmethod
    def _answer_pings(ws):
        """Reads the socket until it closes, as a browser would: the client library answers each
        ping while it reads, and the backend closes a socket whose peer stays silent."""
        ws.settimeout(None)
        deadline = time.monotonic() + SERVER_LIFETIME
        while ws.connected and time.monotonic() < deadline:
            try:
                ws.recv()
            except Exception:  # noqa: BLE001 - closed by stop() or by the backend
                return

    def auth_headers(self):
        if not self.token:
            return None
        return {"Cookie": f"session_id={self.token}", "X-Session-Token": self.token}

    def stop(self):
        if self.ws is not None:
            try:
                self.ws.send_close()
            except Exception:  # noqa: BLE001
                pass
            self.ws_reader.join(timeout=2)
            self.ws.abort()  # wakes the reader if the backend never answered the close
            self.ws_reader.join(timeout=2)
            self.ws = self.ws_reader = None
        super().stop()


# --------------------------------------------------------------------------------------------
# Clients: curl, wrk, raw sockets.


class Failed(Exception):
    pass


def curl_args(headers):
    out = []
    for k, v in (headers or {}).items():
        out += ["-H", f"{k}: {v}"]
    return out


CURL_W = "%{http_code} %{size_download} %{size_upload} %{time_total}"

# Runs a command at a given wall-clock time: python3 -c AT_TIME TIME COMMAND...
AT_TIME = ("import os, sys, time\n"
           "d = float(sys.argv[1]) - time.time()\n"
           "time.sleep(d if 0 < d < 60 else 0)\n"
           "os.execvp(sys.argv[2], sys.argv[2:])\n")


def parse_curl(out):
    code, down, up, total = out.split()
    return int(code), int(down), int(up), float(total)


def curl_download(url, headers, expect, timeout):
    cmd = ["curl", "-sS", "-o", "/dev/null", "--max-time", str(int(timeout)), "-w", CURL_W,
           *curl_args(headers), url]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10)
    if p.returncode != 0:
        raise Failed(f"curl exit {p.returncode}: {p.stderr.strip()[:200]}")
    code, down, _, total = parse_curl(p.stdout)
    if code != 200 or down != expect:
        raise Failed(f"HTTP {code}, {down} bytes instead of {expect}")
    return total


def curl_upload(url, headers, path, timeout):
    resp = os.path.join(WORK, "upload-response.txt")
    cmd = ["curl", "-sS", "-o", resp, "--max-time", str(int(timeout)), "-w", CURL_W,
           "-H", "Expect:", *curl_args(headers),
           "-F", f"file=@{path};filename=bench-upload.bin;type=application/octet-stream", url]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10)
    if p.returncode != 0:
        raise Failed(f"curl exit {p.returncode}: {p.stderr.strip()[:200]}")
    code, _, up, total = parse_curl(p.stdout)
    size = os.path.getsize(path)
    if code != 200:
        with open(resp, "rb") as f:
            raise Failed(f"HTTP {code}: {f.read(200)!r}")
    if up < size:
        raise Failed(f"curl sent {up} bytes, less than the file's {size}")
    return total


def curl_resumable_upload(lan, headers, path, timeout):
    """A tus upload of `path`: its creation (POST /api/uploads, from this process), then one
    PATCH streamed by curl; the time of both requests."""
    size = os.path.getsize(path)
    tus = {**(headers or {}), "Tus-Resumable": "1.0.0"}
    t0 = time.monotonic()
    created = requests.post(lan + "/api/uploads", timeout=30, headers={
        **tus, "Upload-Length": str(size), "Upload-Metadata": "filename YmVuY2gtdXBsb2FkLmJpbg=="})
    creation = time.monotonic() - t0
    location = created.headers.get("Location")
    if created.status_code != 201 or not location:
        raise Failed(f"creation failed: HTTP {created.status_code} {created.text[:200]}")
    head = os.path.join(WORK, "resumable-response-head.txt")
    send = ["curl", "-sS", "-o", "/dev/null", "-D", head, "--max-time", str(int(timeout)),
            "-w", CURL_W, "-X", "PATCH", "-T", path, "-H", "Expect:",
            *curl_args({**tus, "Content-Type": "application/offset+octet-stream",
                        "Upload-Offset": "0"}), lan + location]
    p = subprocess.run(send, capture_output=True, text=True, timeout=timeout + 10)
    if p.returncode != 0:
        raise Failed(f"curl exit {p.returncode}: {p.stderr.strip()[:200]}")
    code, _, up, patch_time = parse_curl(p.stdout)
    with open(head) as f:
        answer = f.read().lower()
    if code != 204 or up < size or f"upload-offset: {size}" not in answer:
        raise Failed(f"PATCH: HTTP {code}, {up} bytes sent: {answer.strip()[:200]}")
    return creation + patch_time


WRK_UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def run_wrk(url, headers, cfg, latency=None):
    """The rate in requests per second; when `latency` (a dict) is given, its "p99_ms" is set
    from wrk's latency distribution."""
    secs = cfg["wrk_seconds"]
    cmd = [*cfg.get("wrk_prefix", ()), "wrk", f"-t{cfg['wrk_threads']}",
           f"-c{cfg['wrk_connections']}", f"-d{secs}s", "--latency",
           "--timeout", "5s", *curl_args(headers), url]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=secs + 60)
    if p.returncode != 0:
        raise Failed(f"wrk exit {p.returncode}: {p.stderr.strip()[:200]}")
    m = re.search(r"Requests/sec:\s+([\d.]+)", p.stdout)
    if not m:
        raise Failed(f"no rate in wrk's output: {p.stdout[-300:]}")
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", p.stdout)
    if bad and int(bad.group(1)) > 0:
        raise Failed(f"{bad.group(1)} answers were not 2xx")
    total = re.search(r"(\d+) requests in", p.stdout)
    if total and int(total.group(1)) == 0:
        raise Failed("wrk completed no request")
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", p.stdout, re.MULTILINE)
    if latency is not None and p99:
        latency["p99_ms"] = float(p99.group(1)) * WRK_UNITS[p99.group(2)]
    return float(m.group(1))


def raw_chunked_get(port, path, headers, timeout=30.0):
    """GET over a raw socket; returns (status, headers, chunk sizes, body)."""
    lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
    lines += ["Connection: close", "", ""]
    data = bytearray()
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall("\r\n".join(lines).encode())
        while time.monotonic() < deadline:
            b = s.recv(1 << 20)
            if not b:
                break
            data += b
            if data.endswith(b"0\r\n\r\n") and _parse_chunked(data) is not None:
                break
    parsed = _parse_chunked(data)
    if parsed is None:
        raise Failed("the response is not a complete chunked response")
    return parsed


def _parse_chunked(data):
    head, sep, rest = bytes(data).partition(b"\r\n\r\n")
    if not sep:
        return None
    head_lines = head.decode("latin-1").split("\r\n")
    status = int(head_lines[0].split()[1])
    hdrs = {}
    for line in head_lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    if "chunked" not in hdrs.get("transfer-encoding", "").lower():
        return status, hdrs, None, rest
    sizes, body, pos = [], bytearray(), 0
    for _ in range(len(rest) + 1):
        end = rest.find(b"\r\n", pos)
        if end < 0:
            return None
        size = int(rest[pos:end].split(b";")[0], 16)
        pos = end + 2
        if size == 0:
            return status, hdrs, sizes, bytes(body)
        if pos + size + 2 > len(rest):
            return None
        body += rest[pos:pos + size]
        if rest[pos + size:pos + size + 2] != b"\r\n":
            raise Failed("a chunk is not followed by CRLF")
        pos += size + 2
        sizes.append(size)
    return None


# --------------------------------------------------------------------------------------------
# Data files.


def nginx_config(name, port, sendfile, workers="auto"):
    """Writes the configuration of one nginx peer into its own state folder; returns its path."""
    state = os.path.join(WORK, "state", name)
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    with open(os.path.join(PEERS, "nginx.conf.in")) as f:
        template = f.read()
    user = "user root;" if os.geteuid() == 0 else ""
    conf = (template.replace("@WORKERS@", workers).replace("@USER@", user)
            .replace("@STATE@", state).replace("@SENDFILE@", sendfile)
            .replace("@PORT@", str(port)).replace("@ROOT@", FILES))
    path = os.path.join(state, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    return path


def make_random_file(path, size):
    stamp = path + ".ok"
    if os.path.exists(path) and os.path.getsize(path) == size and os.path.exists(stamp):
        return
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 8 * MiB)
            f.write(os.urandom(n))
            left -= n
    os.replace(tmp, path)
    with open(stamp, "w") as f:
        f.write("random\n")


def make_random_folder(path, count, total):
    """A folder of `count` random files of `total` bytes in all (the stamp lies beside it, so
    that an archive of the folder holds the data files alone)."""
    stamp = path + ".ok"
    sizes = [total // count] * count
    sizes[-1] += total - sum(sizes)
    if os.path.exists(stamp) and sorted(os.listdir(path)) == [f"{i:04d}.bin" for i in range(count)]:
        return path
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for i, size in enumerate(sizes):
        with open(os.path.join(path, f"{i:04d}.bin"), "wb") as f:
            f.write(os.urandom(size))
    with open(stamp, "w") as f:
        f.write("random\n")
    return path


def zip_length(folder):
    """The length of the backend's ZIP of `folder` (stored entries, sizes in their headers):
    checks that the body is the archive and nothing else."""
    top = os.path.basename(folder) + "/"
    length = 30 + len(top) + 46 + len(top)
    for name in os.listdir(folder):
        entry = top + name
        length += 30 + len(entry) + os.path.getsize(os.path.join(folder, name))
        length += 46 + len(entry)
    return length + 22


def warm(path):
    with open(path, "rb") as f:
        while f.read(16 * MiB):
            pass


def activity_file(n):
    """An activity.json of n download records, pretty-printed with two-space indentation."""
    path = os.path.join(WORK, "activity", f"activity-{n}.json")
    if os.path.exists(path):
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = random.Random(n)
    base = datetime.datetime(2025, 1, 1)
    downloads = []
    for i in range(n):
        at = base + datetime.timedelta(seconds=n - i, microseconds=rng.randrange(1000000))
        downloads.append({"filename": f"holiday-photo-{i:06d}.jpg", "size": rng.randrange(1, 1 << 31),
                          "to_device": f"Phone {i % 17}", "at": at.strftime("%Y-%m-%dT%H:%M:%S.%f")})
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"uploads": [], "downloads": downloads}, f, indent=2)
    os.replace(tmp, path)
    return path


def rewrite_floor_ms(path, reps=5):
    """The least a rewrite of this file can cost: its bytes written to a sibling, then renamed."""
    with open(path, "rb") as f:
        data = f.read()
    tmp = os.path.join(WORK, "activity", "floor.tmp")
    target = os.path.join(WORK, "activity", "floor.json")
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, target)
        times.append((time.perf_counter() - t0) * 1000)
    os.remove(target)
    return statistics.median(times)


def empty_dir(path):
    for name in os.listdir(path):
        p = os.path.join(path, name)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p, ignore_errors=True)
        else:
            os.remove(p)


# --------------------------------------------------------------------------------------------
# Results.


class Results:
    def __init__(self):
        self.samples = {}  # (figure, server) -> list of dict(round=, value=, cpu=, extra=)
        self.errors = {}   # (figure, server) -> list of messages
        self.skipped = {}  # server -> reason
        self.notes = []

    def add(self, figure, server, rnd, value, cpu=None, **extra):
        self.samples.setdefault((figure, server), []).append(
            {"round": rnd, "value": value, "cpu": cpu, **extra})

    def fail(self, figure, server, rnd, message):
        self.errors.setdefault((figure, server), []).append(f"round {rnd}: {message}")
        log(f"    {server}: FAILED {message}")

    def values(self, figure, server, key="value"):
        return [s[key] for s in self.samples.get((figure, server), []) if s.get(key) is not None]

    def by_round(self, figure, server, key="value"):
        return {s["round"]: s[key] for s in self.samples.get((figure, server), [])
                if s.get(key) is not None}

    def ref_by_round(self, figure, refs, key="value"):
        """Per round, the best value among the reference servers of that round."""
        out = {}
        for ref in refs:
            for r, v in self.by_round(figure, ref, key).items():
                out[r] = max(out.get(r, v), v)
        return out

    def ratios(self, figure, server, ref, key="value"):
        refs = ref if isinstance(ref, (list, tuple)) else [ref]
        a, b = self.by_round(figure, server, key), self.ref_by_round(figure, refs, key)
        return [a[r] / b[r] for r in sorted(a) if r in b and b[r]]


def stat3(values):
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def fmt3(values, digits=0, unit=""):
    s = stat3(values)
    if s is None:
        return "n/a"
    med, lo, hi = s
    if len(values) == 1:
        return f"{med:,.{digits}f}{unit}"
    return f"{med:,.{digits}f}{unit} ({lo:,.{digits}f}–{hi:,.{digits}f})"


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    k = max(0, min(len(sorted_values) - 1, int(round(p / 100 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


# --------------------------------------------------------------------------------------------
# The benchmark.


class Bench:
    def __init__(self, args, cfg, missing):
        self.args, self.cfg = args, cfg
        self.smoke = args.smoke
        self.missing = missing
        self.res = Results()
        self.servers = {}
        self.binary = None
        self.started = time.time()
        self.css_size = CSS_SIZE_FALLBACK
        self.files_dir, self.work_dir = FILES, WORK
        costs.H = sys.modules[__name__]
        page.H = sys.modules[__name__]

    # -- set-up ---------------------------------------------------------------------------------

    def files(self):
        c = self.cfg
        os.makedirs(FILES, exist_ok=True)
        self.f_download = os.path.join(FILES, f"download-{c['download']}.bin")
        self.f_concurrent = os.path.join(FILES, f"concurrent-{c['concurrent_size']}.bin")
        self.f_upload = self.f_download  # a 1 GiB upload of the same random bytes
        self.f_memory = os.path.join(FILES, f"memory-{c['memory']}.bin")
        self.f_chunk = os.path.join(FILES, f"chunks-{c['chunk_file']}.bin")
        self.f_small = os.path.join(FILES, "small-4096.bin")
        log("preparing random data files in " + os.path.relpath(FILES, REPO))
        for path, size in ((self.f_download, c["download"]), (self.f_concurrent, c["concurrent_size"]),
                           (self.f_memory, c["memory"]), (self.f_chunk, c["chunk_file"]),
                           (self.f_small, 4096)):
            make_random_file(path, size)
        self.d_archive = make_random_folder(os.path.join(FILES, f"folder-{c['archive_files']}"),
                                            c["archive_files"], c["download"])
        # Everything else in the folder (files of another mode) is left alone.

    def binary_path(self):
        if self.args.backend:
            b = os.path.abspath(self.args.backend)
            if os.path.isdir(b):
                b = os.path.join(b, "pontoon-backend")
            if not os.access(b, os.X_OK):
                raise SystemExit(f"bench: {b} is not an executable")
            self.build_note = f"given on the command line: {b}"
            return b
        build = os.path.join(REPO, "build-bench")
        log("building the backend (Release) in build-bench")
        for cmd in (["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DPONTOON_TESTS=OFF"], ["cmake", "--build", build]):
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=3600)
            if p.returncode != 0:
                sys.stderr.write(p.stdout[-4000:] + p.stderr[-4000:])
                raise SystemExit(f"bench: building the backend failed: {' '.join(cmd)}")
        self.build_note = "Release build in build-bench (cmake -DCMAKE_BUILD_TYPE=Release)"
        return os.path.join(build, "pontoon-backend")

    def peer_available(self, peer):
        need = {"nginx": "nginx", "caddy": "caddy", "aiohttp": "python3-aiohttp",
                "busboy": "npm:busboy", "wrk": "wrk"}[peer]
        if need in self.missing or (need == "npm:busboy" and "nodejs" in self.missing):
            reason = f"bench/setup could not install {need}"
            if not self.smoke:
                raise SystemExit(f"bench: {reason}; the full run needs every peer")
            self.res.skipped[peer] = reason
            log(f"skipped: {peer} ({reason})")
            return False
        return True

    def start_peers(self):
        st = os.path.join(WORK, "state")
        shutil.rmtree(st, ignore_errors=True)
        os.makedirs(st)
        self.recv_dirs = {}
        if self.peer_available("nginx"):
            for name, sendfile in (("nginx-sendfile", "on"), ("nginx-copy", "off"),
                                   ("nginx-sink", "off")):
                port = free_port()
                path = nginx_config(name, port, sendfile)
                self.servers[name] = Server(name, ["nginx", "-p", os.path.dirname(path), "-c",
                                                   path], port).start()
        if self.peer_available("caddy"):
            port = free_port()
            state = os.path.join(st, "caddy")
            os.makedirs(state)
            with open(os.path.join(PEERS, "Caddyfile.in")) as f:
                conf = f.read().replace("@PORT@", str(port)).replace("@ROOT@", FILES)
            path = os.path.join(state, "Caddyfile")
            with open(path, "w") as f:
                f.write(conf)
            env = dict(os.environ, HOME=state, XDG_DATA_HOME=state, XDG_CONFIG_HOME=state)
            self.servers["caddy"] = Server("caddy", ["caddy", "run", "--config", path, "--adapter",
                                                     "caddyfile"], port, cwd=state, env=env).start()
        port = free_port()
        self.servers["raw-sink"] = Server("raw-sink", ["/usr/bin/python3", os.path.join(
            PEERS, "sink.py"), str(port)], port).start()
        port = free_port()
        self.servers["python-http.server"] = Server(
            "python-http.server", ["/usr/bin/python3", "-m", "http.server", str(port), "--bind",
                                   "127.0.0.1", "--directory", FILES], port).start()
        if self.peer_available("aiohttp"):
            port = free_port()
            d = os.path.join(st, "aiohttp-uploads")
            os.makedirs(d)
            self.recv_dirs["aiohttp"] = d
            self.servers["aiohttp"] = Server("aiohttp", ["/usr/bin/python3", os.path.join(
                PEERS, "aiohttp_receiver.py"), "--port", str(port), "--dir", d], port).start()
        if self.peer_available("busboy"):
            port = free_port()
            d = os.path.join(st, "busboy-uploads")
            os.makedirs(d)
            self.recv_dirs["busboy"] = d
            env = dict(os.environ, NODE_PATH=os.path.join(HERE, "node_modules"))
            self.servers["busboy"] = Server("busboy", ["node", os.path.join(PEERS, "busboy_receiver.js"),
                                                       str(port), d], port, cwd=HERE, env=env).start()
        self.have_wrk = self.peer_available("wrk")

    def start_pontoon(self):
        p = Pontoon(self.binary, "main", FILES).start()
        self.servers["pontoon"] = p
        if not p.approve_browser():
            log(f"warning: no session with Pontoon: {p.session_error}")
        try:
            r = requests.get(p.lan("/style.css"), timeout=10)
            if r.status_code == 200:
                self.css_size = len(r.content)
        except requests.RequestException:
            pass
        # nginx's file of the same size as the style sheet
        self.f_css = os.path.join(FILES, f"same-size-as-style-{self.css_size}.bin")
        make_random_file(self.f_css, self.css_size)

    # -- figures --------------------------------------------------------------------------------

    def url_of(self, server, path):
        name = os.path.basename(path)
        if server == "pontoon":
            return self.servers["pontoon"].lan(f"/api/files/{name}")
        return f"http://127.0.0.1:{self.servers[server].port}/{name}"

    def headers_of(self, server):
        if server == "pontoon":
            h = self.servers["pontoon"].auth_headers()
            if h is None:
                raise Failed(f"no Pontoon session ({self.servers['pontoon'].session_error})")
            return h
        return None

    def download_servers(self):
        return [s for s in ("pontoon", "nginx-sendfile", "nginx-copy", "caddy", "python-http.server")
                if s in self.servers]

    def fig_download(self, rnd):
        size = self.cfg["download"]
        log(f"  download of {human_size(size)} (curl -o /dev/null)")
        for name in self.download_servers():
            srv = self.servers[name]
            try:
                h = self.headers_of(name)
                c0 = srv.cpu()
                t = curl_download(self.url_of(name, self.f_download), h, size, timeout=300)
                cpu = srv.cpu() - c0
                mibs, cpg = size / MiB / t, cpu / (size / GiB)
                self.res.add("download", name, rnd, mibs, cpg)
                log(f"    {name:20s} {mibs:9.0f} MiB/s  {cpg:5.2f} CPU s/GiB")
            except (Failed, subprocess.TimeoutExpired, OSError) as e:
                self.res.fail("download", name, rnd, str(e))

    def concurrent_downloads(self, url, headers, srv=None, prefix=()):
        """cfg['concurrent_n'] downloads of the concurrent file at once: MiB/s in total, and
        the server's CPU seconds per GiB when `srv` is given."""
        n, size = self.cfg["concurrent_n"], self.cfg["concurrent_size"]
        cmd = [*prefix, "curl", "-sS", "-o", "/dev/null", "--max-time", "300", "-w", CURL_W,
               *curl_args(headers), url]
        # Every curl waits for the same moment, so that starting 20 processes one after
        # the other does not spread the downloads out in time.
        start_at = time.time() + 1.5
        c0 = srv.cpu() if srv else 0
        procs = [subprocess.Popen(["/usr/bin/python3", "-c", AT_TIME, repr(start_at), *cmd],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(n)]
        outs = []
        deadline = time.monotonic() + 330
        for p in procs:
            try:
                outs.append(p.communicate(timeout=max(1, deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                p.kill()
                outs.append(p.communicate())
        wall = time.time() - start_at
        cpu = srv.cpu() - c0 if srv else 0
        for p, (out, err) in zip(procs, outs):
            if p.returncode != 0:
                raise Failed(f"a curl failed: {err.strip()[:200]}")
            code, down, _, _ = parse_curl(out)
            if code != 200 or down != size:
                raise Failed(f"a download got HTTP {code} with {down} bytes")
        total = n * size
        return total / MiB / wall, cpu / (total / GiB)

    def fig_concurrent(self, rnd):
        n, size = self.cfg["concurrent_n"], self.cfg["concurrent_size"]
        log(f"  {n} concurrent downloads of {human_size(size)}")
        for name in self.download_servers():
            srv = self.servers[name]
            try:
                mibs, cpg = self.concurrent_downloads(self.url_of(name, self.f_concurrent),
                                                      self.headers_of(name), srv)
                self.res.add("concurrent", name, rnd, mibs, cpg)
                log(f"    {name:20s} {mibs:9.0f} MiB/s in total  {cpg:5.2f} CPU s/GiB")
            except (Failed, OSError, ValueError) as e:
                self.res.fail("concurrent", name, rnd, str(e))

    def upload_targets(self):
        out = []
        if "pontoon" in self.servers:
            p = self.servers["pontoon"]
            out.append(("pontoon", p, p.lan("/api/upload"), p.upload_dir))
        for name, key in (("nginx-discard", "nginx-sink"), ("raw-sink", "raw-sink")):
            if key in self.servers:
                s = self.servers[key]
                out.append((name, s, f"http://127.0.0.1:{s.port}/upload", None))
        for name in ("aiohttp", "busboy"):
            if name in self.servers:
                s = self.servers[name]
                out.append((name, s, f"http://127.0.0.1:{s.port}/upload", self.recv_dirs[name]))
        return out

    def check_stored(self, directory, size):
        stored = [os.path.join(directory, n) for n in os.listdir(directory)]
        sizes = [os.path.getsize(p) for p in stored if os.path.isfile(p)]
        if sizes != [size]:
            raise Failed(f"expected one stored file of {size} bytes, found sizes {sizes}")

    def fig_upload(self, rnd):
        path, size = self.f_upload, self.cfg["upload"]
        log(f"  upload of {human_size(size)} as multipart/form-data (curl -F, no Expect)")
        for name, srv, url, directory in self.upload_targets():
            try:
                h = self.headers_of(name)
                if directory:
                    empty_dir(directory)
                c0 = srv.cpu()
                t = curl_upload(url, h, path, timeout=600)
                cpu = srv.cpu() - c0
                if directory:
                    self.check_stored(directory, size)
                    empty_dir(directory)
                mibs, cpg = size / MiB / t, cpu / (size / GiB)
                self.res.add("upload", name, rnd, mibs, cpg)
                log(f"    {name:20s} {mibs:9.0f} MiB/s  {cpg:5.2f} CPU s/GiB")
            except (Failed, subprocess.TimeoutExpired, OSError) as e:
                self.res.fail("upload", name, rnd, str(e))
                if directory:
                    empty_dir(directory)

    def fig_resumable(self, rnd):
        """The resumable (tus) path beside POST /api/upload, one after the other on the same
        backend: throughput, CPU per GiB and the peak resident memory of each."""
        path, size = self.f_upload, self.cfg["upload"]
        log(f"  upload of {human_size(size)}: POST /api/upload and the resumable path (tus)")
        p = self.servers.get("pontoon")
        if p is None:
            return
        h = self.headers_of("pontoon")
        ways = (("pontoon-multipart", lambda: curl_upload(p.lan("/api/upload"), h, path, 600)),
                ("pontoon-tus", lambda: curl_resumable_upload(p.lan(""), h, path, 600)))
        for name, upload in ways:
            try:
                empty_dir(p.upload_dir)
                if not reset_hwm(p.pid):
                    raise Failed("cannot reset VmHWM through /proc/PID/clear_refs")
                c0 = p.cpu()
                t = upload()
                cpu = p.cpu() - c0
                hwm = proc_status_kib(p.pid, "VmHWM") / 1024
                self.check_stored(p.upload_dir, size)
                empty_dir(p.upload_dir)
                mibs, cpg = size / MiB / t, cpu / (size / GiB)
                self.res.add("resumable", name, rnd, mibs, cpg, hwm=hwm)
                log(f"    {name:20s} {mibs:9.0f} MiB/s  {cpg:5.2f} CPU s/GiB  VmHWM {hwm:.1f} MiB")
            except (Failed, subprocess.TimeoutExpired, OSError, requests.RequestException) as e:
                self.res.fail("resumable", name, rnd, str(e))
                empty_dir(p.upload_dir)

    def fig_small(self, rnd):
        c = self.cfg
        log(f"  small requests under wrk ({c['wrk_threads']} threads, {c['wrk_connections']} "
            f"connections, {c['wrk_seconds']} s)")
        if not self.have_wrk:
            return
        jobs = []
        if "nginx-sendfile" in self.servers:
            jobs.append(("small", "nginx", self.servers["nginx-sendfile"],
                         f"http://127.0.0.1:{self.servers['nginx-sendfile'].port}/"
                         f"{os.path.basename(self.f_css)}", None))
        p = self.servers["pontoon"]
        jobs.append(("small", "pontoon", p, p.lan("/style.css"), None))
        jobs.append(("status", "pontoon", p, p.lan("/api/status"), "auth"))
        for fig, name, srv, url, auth in jobs:
            try:
                h = self.headers_of("pontoon") if auth else None
                c0 = srv.cpu()
                latency = {}
                rate = run_wrk(url, h, c, latency)
                cpu = srv.cpu() - c0
                us = cpu / (rate * c["wrk_seconds"]) * 1e6 if rate else None
                self.res.add(fig, name, rnd, rate, None, us_per_req=us, p99=latency.get("p99_ms"))
                what = "GET /api/status" if fig == "status" else "GET 10 KB"
                log(f"    {name:9s} {what:16s} {rate:10.0f} req/s  {us:6.1f} CPU µs/request  "
                    f"p99 {latency.get('p99_ms', float('nan')):.2f} ms")
            except (Failed, subprocess.TimeoutExpired, OSError) as e:
                self.res.fail(fig, name, rnd, str(e))

    def fig_memory(self, rnd):
        size = self.cfg["memory"]
        log(f"  peak resident memory of the backend, idle and during {human_size(size)} transfers")
        p = None
        try:
            p = Pontoon(self.binary, f"memory-r{rnd}", FILES).start()
            if not p.approve_browser():
                raise Failed(f"no session ({p.session_error})")
            time.sleep(0.5)
            idle = proc_status_kib(p.pid, "VmHWM") / 1024
            self.res.add("mem_idle", "pontoon", rnd, idle)
            log(f"    idle (after start, LAN start and one approval): VmHWM {idle:.1f} MiB")
            h = p.auth_headers()
            if not reset_hwm(p.pid):
                raise Failed("cannot reset VmHWM through /proc/PID/clear_refs")
            curl_download(p.lan(f"/api/files/{os.path.basename(self.f_memory)}"), h, size, 600)
            dl = proc_status_kib(p.pid, "VmHWM") / 1024
            self.res.add("mem_download", "pontoon", rnd, dl)
            log(f"    during a {human_size(size)} download: VmHWM {dl:.1f} MiB")
            reset_hwm(p.pid)
            curl_upload(p.lan("/api/upload"), h, self.f_memory, 900)
            up = proc_status_kib(p.pid, "VmHWM") / 1024
            self.check_stored(p.upload_dir, size)
            empty_dir(p.upload_dir)
            self.res.add("mem_upload", "pontoon", rnd, up)
            log(f"    during a {human_size(size)} upload:   VmHWM {up:.1f} MiB")
        except (Failed, RuntimeError, subprocess.TimeoutExpired, OSError, TypeError,
                requests.RequestException) as e:
            for fig in ("mem_idle", "mem_download", "mem_upload"):
                if not self.res.by_round(fig, "pontoon").get(rnd):
                    self.res.fail(fig, "pontoon", rnd, str(e))
        finally:
            if p is not None:
                p.stop()
                shutil.rmtree(p.state, ignore_errors=True)

    def fig_devices(self, rnd):
        n = self.cfg["devices"]
        log(f"  {n} devices approved at once")
        if aiohttp is None:
            self.res.fail("devices", "pontoon", rnd, "python3-aiohttp is missing")
            return
        p = None
        try:
            p = Pontoon(self.binary, f"devices-r{rnd}", FILES).start()
            lat, wall = asyncio.run(asyncio.wait_for(devices_run(p, n), 120))
            lat.sort()
            p50, p99 = percentile(lat, 50) * 1000, percentile(lat, 99) * 1000
            self.res.add("devices", "pontoon", rnd, p50, None, p99=p99, max=lat[-1] * 1000,
                         wall=wall * 1000)
            log(f"    approve call -> approved message: p50 {p50:.1f} ms  p99 {p99:.1f} ms  "
                f"max {lat[-1] * 1000:.1f} ms; all {n} in {wall * 1000:.0f} ms")
        except (Failed, RuntimeError, OSError, asyncio.TimeoutError, ValueError, KeyError,
                requests.RequestException) as e:
            self.res.fail("devices", "pontoon", rnd, f"{type(e).__name__}: {e}")
        except Exception as e:  # noqa: BLE001 - aiohttp's errors
            self.res.fail("devices", "pontoon", rnd, f"{type(e).__name__}: {e}")
        finally:
            if p is not None:
                p.stop()
                shutil.rmtree(p.state, ignore_errors=True)

    def fig_activity(self, rnd):
        log(f"  one download request with activity.json holding {', '.join(f'{n:,}' for n in self.cfg['activity'])} records")
        for n in self.cfg["activity"]:
            src = activity_file(n)
            p = None
            try:
                p = Pontoon(self.binary, f"activity-{n}-r{rnd}", FILES, activity_json=src).start()
                if not p.approve_browser():
                    raise Failed(f"no session ({p.session_error})")
                h = p.auth_headers()
                url = p.lan(f"/api/files/{os.path.basename(self.f_small)}")
                times, peaks = [], []
                for _ in range(self.cfg["activity_reps"]):
                    reset_hwm(p.pid)
                    times.append(curl_download(url, h, 4096, 120) * 1000)
                    peaks.append(proc_status_kib(p.pid, "VmHWM") / 1024)
                # The backend must have kept the records it found and added one per request.
                with open(os.path.join(p.data_dir, "activity.json")) as f:
                    kept = len(json.load(f).get("downloads", []))
                if kept != n + len(times):
                    raise Failed(f"activity.json holds {kept} downloads, expected {n + len(times)}")
                floor = rewrite_floor_ms(src)
                for t, peak in zip(times, peaks):
                    self.res.add(f"activity_{n}", "pontoon", rnd, t, None, floor=floor,
                                 file_mib=os.path.getsize(src) / MiB, hwm=peak)
                log(f"    {n:7,d} records ({os.path.getsize(src) / MiB:6.1f} MiB): "
                    f"{statistics.median(times):8.2f} ms per download, VmHWM {max(peaks):.1f} MiB "
                    f"(write+rename of the file alone: {floor:.2f} ms)")
            except (Failed, RuntimeError, subprocess.TimeoutExpired, OSError, ValueError,
                    requests.RequestException) as e:
                self.res.fail(f"activity_{n}", "pontoon", rnd, str(e))
            finally:
                if p is not None:
                    p.stop()
                    shutil.rmtree(p.state, ignore_errors=True)

    def fig_chunks(self, rnd):
        log("  chunk sizes on the wire of a download")
        p = self.servers["pontoon"]
        try:
            h = self.headers_of("pontoon")
            status, hdrs, sizes, body = raw_chunked_get(p.lan_port, "/api/files/" +
                                                        os.path.basename(self.f_chunk), h)
            if status != 200:
                raise Failed(f"HTTP {status}")
            with open(self.f_chunk, "rb") as f:
                want = f.read()
            if sizes is None:
                raise Failed("the body is not chunked")
            if body != want:
                raise Failed("the reassembled body differs from the file")
            biggest = max(sizes)
            self.res.add("chunks", "pontoon", rnd, biggest, None, count=len(sizes),
                         full=sum(1 for s in sizes if s == 4096), ok=biggest <= 4096)
            log(f"    {len(sizes)} chunks, largest {biggest} data bytes "
                f"({'at most 4096' if biggest <= 4096 else 'OVER 4096'})")
        except (Failed, OSError, ValueError) as e:
            self.res.fail("chunks", "pontoon", rnd, str(e))

    def fig_small_files(self, rnd):
        costs.fig_small_files(self, rnd)

    def fig_listing(self, rnd):
        costs.fig_listing(self, rnd)

    def fig_cores(self, rnd):
        costs.fig_cores(self, rnd)

    def fig_big_folder(self, rnd):
        page.fig_big_folder(self, rnd)

    def fig_archive(self, rnd):
        size, n, reps = self.cfg["download"], self.cfg["archive_files"], self.cfg["archive_reps"]
        log(f"  a folder of {n} files, {human_size(size)} in all, as one ZIP beside one "
            f"{human_size(size)} file, {reps} of each in turn, medians kept (fresh backend; "
            f"curl -o /dev/null)")
        p = None
        try:
            p = Pontoon(self.binary, f"archive-r{rnd}", FILES).start()
            if not p.approve_browser():
                raise Failed(f"no session ({p.session_error})")
            h = p.auth_headers()
            for path in glob.glob(os.path.join(self.d_archive, "*")) + [self.f_download]:
                warm(path)
            folder = os.path.basename(self.d_archive)
            kinds = {"pontoon-file": (p.lan(f"/api/files/{os.path.basename(self.f_download)}"), size),
                     "pontoon-zip": (p.lan(f"/api/archive?path={folder}"), zip_length(self.d_archive))}
            runs = {name: [] for name in kinds}
            hwm = 0.0
            for i in range(reps):
                # Turn by turn, each one first in every other turn.
                for name in sorted(kinds, reverse=i % 2 == 1):
                    url, expect = kinds[name]
                    if name == "pontoon-zip" and not reset_hwm(p.pid):
                        raise Failed("cannot reset VmHWM through /proc/PID/clear_refs")
                    c0 = p.cpu()
                    t = curl_download(url, h, expect, timeout=300)
                    runs[name].append((size / MiB / t, (p.cpu() - c0) / (size / GiB)))
                    if name == "pontoon-zip":
                        hwm = max(hwm, proc_status_kib(p.pid, "VmHWM") / 1024)
            for name, measured in runs.items():
                mibs = statistics.median(m for m, _ in measured)
                cpg = statistics.median(c for _, c in measured)
                self.res.add("archive", name, rnd, mibs, cpg)
                each = ", ".join(f"{m:.0f}" for m, _ in measured)
                log(f"    {name:20s} {mibs:9.0f} MiB/s  {cpg:5.2f} CPU s/GiB  (each: {each})")
            self.res.add("archive_mem", "pontoon", rnd, hwm)
            log(f"    during the ZIP: VmHWM {hwm:.1f} MiB")
        except (Failed, RuntimeError, subprocess.TimeoutExpired, OSError, TypeError,
                requests.RequestException) as e:
            for fig, server in (("archive", "pontoon-file"), ("archive", "pontoon-zip"),
                                ("archive_mem", "pontoon")):
                if not self.res.by_round(fig, server).get(rnd):
                    self.res.fail(fig, server, rnd, str(e))
        finally:
            if p is not None:
                p.stop()
                shutil.rmtree(p.state, ignore_errors=True)

    FIGURES = ("download", "concurrent", "upload", "resumable", "small", "memory", "devices",
               "activity", "chunks", "small_files", "listing", "cores", "archive", "big_folder")

    def run(self):
        self.binary = self.binary_path()
        self.files()
        self.start_peers()
        self.start_pontoon()
        only = set(self.args.only.split(",")) if self.args.only else set(self.FIGURES)
        for path in (self.f_download, self.f_concurrent, self.f_memory):
            warm(path)
        # A first request to every file server, so that no one pays for its start.
        for name in self.download_servers():
            try:
                curl_download(self.url_of(name, self.f_small), self.headers_of(name), 4096, 30)
            except (Failed, subprocess.TimeoutExpired) as e:
                log(f"warning: warm-up request to {name} failed: {e}")
        for rnd in range(1, self.cfg["rounds"] + 1):
            log(f"round {rnd} of {self.cfg['rounds']}")
            for path in (self.f_download, self.f_concurrent, self.f_memory):
                warm(path)
            for fig in self.FIGURES:
                if fig in only:
                    getattr(self, f"fig_{fig}")(rnd)
        self.finished = time.time()


async def devices_run(p, n):
    """n browsers announce themselves; all are approved at once through n concurrent approve
    calls. Returns the latencies (approve call sent -> approved message received) and the wall
    time from the first call to the last approved message."""
    connector = aiohttp.TCPConnector(limit=0)
    async with aiohttp.ClientSession(connector=connector) as s:
        socks, ids_msg = [], []
        try:
            for i in range(n):
                ws = await s.ws_connect(f"http://127.0.0.1:{p.lan_port}/ws/client", autoping=True,
                                        timeout=10)
                socks.append(ws)
                await ws.send_str(json.dumps({"device": f"bench-device-{i:03d}", "ip": "",
                                              "user_agent": "pontoon-bench"}))
                msg = await asyncio.wait_for(ws.receive(), 10)
                data = json.loads(msg.data)
                if data.get("action") != "pending":
                    raise Failed(f"expected the pending message, got {data}")
                ids_msg.append(data["client_id"])
            async with s.get(p.internal("/internal/pending")) as r:
                listed = (await r.json())["pending"]
            by_device = {c["device"]: c["id"] for c in listed}
            ids = [by_device[f"bench-device-{i:03d}"] for i in range(n)]
            if ids != ids_msg:
                raise Failed("GET /internal/pending and the pending messages disagree on the ids")
            conns = [await asyncio.open_connection("127.0.0.1", p.internal_port) for _ in range(n)]
            sent, got, tokens = [0.0] * n, [None] * n, [None] * n

            async def reader(i):
                for _ in range(1000):
                    msg = await socks[i].receive()
                    if msg.type != aiohttp.WSMsgType.TEXT:
                        raise Failed(f"socket {i} ended before its approval ({msg.type})")
                    data = json.loads(msg.data)
                    if data.get("action") == "approved":
                        got[i] = time.perf_counter()
                        tokens[i] = data.get("token")
                        return
                raise Failed("too many messages")

            async def answer(i):
                raw = await conns[i][0].read()
                conns[i][1].close()
                head = raw.split(b"\r\n", 1)[0].decode("latin-1")
                body = raw.partition(b"\r\n\r\n")[2]
                if " 200 " not in head + " ":
                    raise Failed(f"approve {i}: {head}")
                return json.loads(body).get("session_id") if body.strip() else None

            readers = [asyncio.create_task(reader(i)) for i in range(n)]
            start = time.perf_counter()
            for i, (_, w) in enumerate(conns):
                w.write((f"POST /internal/approve/{ids[i]} HTTP/1.1\r\nHost: 127.0.0.1:"
                         f"{p.internal_port}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").encode())
                sent[i] = time.perf_counter()
            await asyncio.wait_for(asyncio.gather(*readers), 60)
            answers = await asyncio.wait_for(asyncio.gather(*[answer(i) for i in range(n)]), 60)
            if any(a != t for a, t in zip(answers, tokens) if a is not None):
                raise Failed("an approve answer and its approved message disagree on the token")
            return [got[i] - sent[i] for i in range(n)], max(got) - start
        finally:
            for ws in socks:
                try:
                    await asyncio.wait_for(ws.close(), 5)
                except Exception:  # noqa: BLE001
                    pass


# --------------------------------------------------------------------------------------------
# Report.


def first_line(cmd):
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
        return (p.stdout.strip() or p.stderr.strip()).splitlines()[0]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "not found"


def deb_version(pkg):
    try:
        p = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True,
                           text=True, timeout=20)
        return p.stdout.strip() or "not installed"
    except OSError:
        return "unknown"


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem = proc_meminfo("MemTotal")
    return {
        "nproc": first_line(["nproc"]),
        "cpu": model,
        "memory": f"{mem / 1024 / 1024:.1f} GiB" if mem else "unknown",
        "kernel": f"{platform.system()} {platform.release()} {platform.machine()}",
        "load": " ".join(open("/proc/loadavg").read().split()[:3]),
    }


def proc_meminfo(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def versions(bench):
    busboy = "not installed"
    try:
        with open(os.path.join(HERE, "node_modules", "busboy", "package.json")) as f:
            busboy = json.load(f)["version"]
    except (OSError, ValueError, KeyError):
        pass
    sha = "unknown"
    try:
        with open(bench.binary, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()[:16]
    except (OSError, TypeError):
        pass
    head = first_line(["git", "-C", REPO, "rev-parse", "--short", "HEAD"])
    if not re.fullmatch(r"[0-9a-f]{4,40}", head):
        head = "no commit yet"
    return [
        ("Pontoon backend", f"{bench.build_note}; commit {head}; binary sha256 {sha}…"),
        ("compiler", first_line(["c++", "--version"])),
        ("nginx", f"{first_line(['nginx', '-v'])} (Debian {deb_version('nginx')})"),
        ("caddy", f"{first_line(['caddy', 'version'])} (Debian {deb_version('caddy')})"),
        ("python3 (http.server)", f"{first_line(['/usr/bin/python3', '--version'])} "
                                  f"(Debian {deb_version('python3')})"),
        ("aiohttp", f"{aiohttp.__version__ if aiohttp else 'missing'} "
                    f"(Debian python3-aiohttp {deb_version('python3-aiohttp')})"),
        ("busboy", f"{busboy} on Node.js {first_line(['node', '--version'])} (npm, bench/package-lock.json)"),
        ("wrk", f"{first_line(['wrk', '-v'])} (Debian {deb_version('wrk')})"),
        ("curl", f"{first_line(['curl', '--version'])}"),
    ]


def report(bench):
    res, cfg = bench.res, bench.cfg
    rows = []  # figure text, server, median (min-max), cpu, ratio, target, verdict

    def judge(ok):
        if bench.smoke:
            return "not judged (smoke)"
        if ok is None:
            return "n/a"
        return "met" if ok else "**missed**"

    def med(values):
        return statistics.median(values) if values else None

    def by(amount):
        return f"{amount:.2f}" if amount >= 0.005 else f"{amount:.3f}"

    def ratio_cpu_verdict(r, c, rmin, cmax):
        if r is None or c is None:
            return judge(None)
        if bench.smoke:
            return judge(True)
        misses = []
        if r < rmin:
            misses.append(f"ratio {r:.2f}× is {by(rmin - r)} short of {rmin}×")
        if c > cmax:
            misses.append(f"CPU {c:.3f} s/GiB is {by(c - cmax)} over {cmax}")
        return "met" if not misses else "**missed**: " + "; ".join(misses)

    dl, cn, up = human_size(cfg["download"]), cfg["concurrent_n"], human_size(cfg["upload"])
    cs = human_size(cfg["concurrent_size"])
    groups = [
        ("download", f"Download of {dl} from the page cache", "MiB/s", "nginx-sendfile",
         bench.download_servers()),
        ("concurrent", f"{cn} concurrent {cs} downloads, in total", "MiB/s", "nginx-sendfile",
         bench.download_servers()),
        ("upload", f"Upload of {up} as multipart/form-data", "MiB/s",
         ("nginx-discard", "raw-sink"), [t[0] for t in bench.upload_targets()]),
    ]
    for fig, title, unit, ref, servers in groups:
        for s in servers:
            vals, cpus = res.values(fig, s), res.values(fig, s, "cpu")
            ratios = res.ratios(fig, s, ref) if s != ref else []
            refname = ref if isinstance(ref, str) else "curl's ceiling"
            target, verdict = "", ""
            if s == "pontoon":
                if fig == "download":
                    target = f"≥ 0.95× {refname}; ≤ 0.40 CPU s/GiB"
                    verdict = ratio_cpu_verdict(med(ratios), med(cpus), 0.95, 0.40)
                elif fig == "concurrent":
                    r = med(ratios)
                    target = f"≥ 0.8× {refname}"
                    verdict = judge(None if r is None else r >= 0.8)
                    if r is not None and r < 0.8 and not bench.smoke:
                        verdict += f": {r:.2f}× is {0.8 - r:.2f} short"
                else:
                    target = f"≥ 0.9× {refname}; ≤ 0.8 CPU s/GiB"
                    verdict = ratio_cpu_verdict(med(ratios), med(cpus), 0.9, 0.8)
            rows.append((title, s, fmt3(vals, 0, f" {unit}") if vals else _err(res, fig, s),
                         fmt3(cpus, 2), fmt3(ratios, 2, "×") if ratios else ("1 (reference)" if s == ref else ""),
                         target, verdict))
    # the resumable path beside POST /api/upload
    title = f"Upload of {up}: resumable (tus, one PATCH) beside POST /api/upload"
    for s in ("pontoon-multipart", "pontoon-tus"):
        vals, cpus = res.values("resumable", s), res.values("resumable", s, "cpu")
        hwm = res.values("resumable", s, "hwm")
        target, verdict, ratio = "", "", "1 (reference)"
        if s == "pontoon-tus":
            ratios = res.ratios("resumable", s, "pontoon-multipart")
            cpu_ratios = res.ratios("resumable", s, "pontoon-multipart", "cpu")
            ratio = fmt3(ratios, 2, "×") if ratios else ""
            target = "≥ 0.9× POST /api/upload; no more CPU per GiB; same peak memory"
            ref_hwm = res.values("resumable", "pontoon-multipart", "hwm")
            ok = (None if not (ratios and cpu_ratios and hwm and ref_hwm) else
                  med(ratios) >= 0.9 and med(cpu_ratios) <= 1.0 and max(hwm) <= max(ref_hwm) + 2)
            verdict = judge(ok)
            if ok is False and not bench.smoke:
                verdict += (f": {med(ratios):.2f}× throughput, {med(cpu_ratios):.2f}× CPU, "
                            f"{max(hwm):.1f} MiB peak")
        cpu_text = fmt3(cpus, 2) + (f"; VmHWM {fmt3(hwm, 1, ' MiB')}" if hwm else "")
        rows.append((title, s, fmt3(vals, 0, " MiB/s") if vals else _err(res, "resumable", s),
                     cpu_text if cpus else "", ratio, target, verdict))
    # small requests
    sz = bench.css_size
    for fig, s, what in (("small", "nginx", f"GET a {sz}-byte file (wrk)"),
                         ("small", "pontoon", f"GET /style.css, {sz} bytes (wrk)"),
                         ("status", "pontoon", "GET /api/status with a valid token (wrk)")):
        vals = res.values(fig, s)
        us = res.values(fig, s, "us_per_req")
        target, verdict, ratio = "", "", ""
        if fig == "small" and s == "pontoon":
            rr = res.ratios("small", "pontoon", "nginx")
            ratio = fmt3(rr, 2, "×") if rr else ""
            target = "≥ 0.6× nginx"
            verdict = judge(None if not rr else med(rr) >= 0.6)
            if rr and med(rr) < 0.6 and not bench.smoke:
                verdict += f": {med(rr):.2f}× is {0.6 - med(rr):.2f} short"
        elif fig == "small":
            ratio = "1 (reference)"
        else:
            target = "≥ 10,000 req/s"
            verdict = judge(None if not vals else med(vals) >= 10000)
            if vals and med(vals) < 10000 and not bench.smoke:
                verdict += f": {med(vals) / 10000:.2f}× the target"
            p99 = res.values(fig, s, "p99")
            ratio = f"latency p99 {fmt3(p99, 2, ' ms')}" if p99 else ""
        rows.append((what, s, fmt3(vals, 0, " req/s") if vals else _err(res, fig, s),
                     (fmt3(us, 1, " µs/req") if us else ""), ratio, target, verdict))
    ms = human_size(cfg["memory"])
    for fig, what, limit in (("mem_idle", "Peak resident memory (VmHWM), idle", 16),
                             ("mem_download", f"Peak resident memory during a {ms} download", 64),
                             ("mem_upload", f"Peak resident memory during a {ms} upload", 64)):
        vals = res.values(fig, "pontoon")
        verdict = judge(None if not vals else max(vals) < limit)
        if vals and max(vals) >= limit and not bench.smoke:
            verdict += f": {max(vals):.1f} MiB at most"
        rows.append((what, "pontoon", fmt3(vals, 1, " MiB") if vals else _err(res, fig, "pontoon"),
                     "", "", f"< {limit} MiB", verdict))
    nd = cfg["devices"]
    vals = res.values("devices", "pontoon")
    p99 = res.values("devices", "pontoon", "p99")
    wall = res.values("devices", "pontoon", "wall")
    rows.append((f"{nd} devices approved at once: approve call → approved message, p50",
                 "pontoon", fmt3(vals, 1, " ms") if vals else _err(res, "devices", "pontoon"),
                 "", "", "", ""))
    p99_ok = None if not p99 else max(p99) < 1000
    rows.append((f"{nd} devices approved at once, p99 (every browser got its token)", "pontoon",
                 fmt3(p99, 1, " ms") if p99 else _err(res, "devices", "pontoon"), "", "",
                 "every token delivered; p99 < 1 s", judge(p99_ok)))
    rows.append((f"{nd} devices approved at once, first call → last approved message", "pontoon",
                 fmt3(wall, 0, " ms") if wall else _err(res, "devices", "pontoon"), "", "", "", ""))
    base = res.values("activity_0", "pontoon")
    for n in cfg["activity"]:
        fig = f"activity_{n}"
        vals = res.values(fig, "pontoon")
        floor = res.values(fig, "pontoon", "floor")
        mib = res.values(fig, "pontoon", "file_mib")
        peaks = res.values(fig, "pontoon", "hwm")
        extra, verdict = "", ""
        target = "as small as the file format allows" if n else ""
        if floor:
            fl = statistics.median(floor)
            extra = f"file {mib[0]:.1f} MiB; writing it and renaming alone: {fl:.2f} ms"
            if peaks:
                extra += f"; VmHWM {max(peaks):.1f} MiB at most"
            if vals and base and n:
                cost = statistics.median(vals) - statistics.median(base)
                extra = f"+{cost:,.2f} ms over 0 records; " + extra
                verdict = f"the log costs {cost / fl:,.1f}× its own rewrite" if fl else ""
            judged = costs.activity_target(bench, judge, n, vals, fl, peaks)
            if judged:
                target, verdict = judged[0], judged[1] + "; " + verdict
        rows.append((f"One download request, activity.json with {n:,} records", "pontoon",
                     fmt3(vals, 2, " ms") if vals else _err(res, fig, "pontoon"), "", extra,
                     target, verdict))
    nf = cfg.get("archive_files", 1000)
    for s in ("pontoon-file", "pontoon-zip"):
        vals, cpus = res.values("archive", s), res.values("archive", s, "cpu")
        ratios = res.ratios("archive", s, "pontoon-file") if s == "pontoon-zip" else []
        target, verdict = "", ""
        if s == "pontoon-zip":
            r = med(ratios)
            target = "≥ 0.9× pontoon-file"
            verdict = judge(None if r is None else r >= 0.9)
            if r is not None and r < 0.9 and not bench.smoke:
                verdict += f": {r:.2f}× is {0.9 - r:.2f} short"
        rows.append((f"A folder of {nf} files, {dl} in all, as one ZIP (pontoon-zip) beside one "
                     f"{dl} file (pontoon-file)", s,
                     fmt3(vals, 0, " MiB/s") if vals else _err(res, "archive", s), fmt3(cpus, 2),
                     fmt3(ratios, 2, "×") if ratios else ("1 (reference)" if s == "pontoon-file" else ""),
                     target, verdict))
    vals = res.values("archive_mem", "pontoon")
    verdict = judge(None if not vals else max(vals) < 32)
    if vals and max(vals) >= 32 and not bench.smoke:
        verdict += f": {max(vals):.1f} MiB at most"
    rows.append((f"Peak resident memory during the ZIP of {nf} files", "pontoon",
                 fmt3(vals, 1, " MiB") if vals else _err(res, "archive_mem", "pontoon"), "", "",
                 "< 32 MiB", verdict))
    ch = res.samples.get(("chunks", "pontoon"), [])
    if ch:
        last = ch[-1]
        ok = all(c["ok"] for c in ch)
        rows.append(("Largest data chunk on the wire (raw socket, chunked)", "pontoon",
                     f"{last['value']} bytes in {last['count']} chunks ({last['full']} of 4096)",
                     "", "", "≤ 4096 bytes", "met" if ok else "**missed**"))
    else:
        rows.append(("Largest data chunk on the wire (raw socket, chunked)", "pontoon",
                     _err(res, "chunks", "pontoon"), "", "", "≤ 4096 bytes", "n/a"))
    return rows + costs.report_rows(bench, judge) + page.report_rows(bench, judge)


def _err(res, fig, server):
    errs = res.errors.get((fig, server))
    if errs:
        return "failed: " + errs[-1].split(": ", 1)[-1][:120].replace("|", "/")
    return "n/a"


def per_round_table(bench):
    res = bench.res
    lines = ["| Figure | Server | " + " | ".join(f"Round {r}" for r in range(1, bench.cfg["rounds"] + 1)) + " |",
             "|---|---|" + "---|" * bench.cfg["rounds"]]
    order = ["download", "concurrent", "upload", "resumable", "small", "status", "mem_idle",
             "mem_download",
             "mem_upload", "devices", "archive", "archive_mem"]
    for (fig, server), samples in res.samples.items():
        if fig not in order:
            continue
        cells = []
        for r in range(1, bench.cfg["rounds"] + 1):
            ss = [s for s in samples if s["round"] == r]
            if not ss:
                cells.append("")
                continue
            s = ss[0]
            cell = f"{s['value']:,.1f}"
            if s.get("cpu") is not None:
                cell += f" ({s['cpu']:.2f} s/GiB)"
            if s.get("p99") is not None:
                cell += f" (p99 {s['p99']:.1f})"
            cells.append(cell)
        lines.append(f"| {fig} | {server} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def snapshot(bench):
    """Everything the report needs, as plain data (saved next to the results)."""
    return {
        "smoke": bench.smoke, "cfg": bench.cfg, "css_size": bench.css_size,
        "download_servers": bench.download_servers(),
        "upload_targets": [t[0] for t in bench.upload_targets()],
        "have_wrk": bench.have_wrk, "started": bench.started, "finished": bench.finished,
        "load_at_start": bench.load_at_start, "load_at_end": machine()["load"],
        "written": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "machine": machine(), "versions": versions(bench),
        "samples": [[f, srv, smp] for (f, srv), ss in bench.res.samples.items() for smp in ss],
        "errors": [[f, srv, e] for (f, srv), es in bench.res.errors.items() for e in es],
        "skipped": bench.res.skipped,
    }


class Saved:
    """A run read back from its snapshot, shaped like Bench for the report."""

    def __init__(self, data):
        self.data = data
        self.smoke, self.cfg, self.css_size = data["smoke"], data["cfg"], data["css_size"]
        self.have_wrk = data["have_wrk"]
        self.started, self.finished = data["started"], data["finished"]
        self.load_at_start = data["load_at_start"]
        self.res = Results()
        for f, srv, smp in data["samples"]:
            self.res.samples.setdefault((f, srv), []).append(smp)
        for f, srv, e in data["errors"]:
            self.res.errors.setdefault((f, srv), []).append(e)
        self.res.skipped = data["skipped"]

    def download_servers(self):
        return self.data["download_servers"]

    def upload_targets(self):
        return [(name,) for name in self.data["upload_targets"]]


def write_results(bench, path):
    data = bench.data if isinstance(bench, Saved) else snapshot(bench)
    if not isinstance(bench, Saved):
        name = "RESULTS-smoke.json" if bench.smoke else "last-run.json"
        with open(os.path.join(WORK, name), "w") as f:
            json.dump(data, f, indent=1)
    m = data["machine"]
    m["load"] = data["load_at_end"]
    rows = report(bench)
    cfg = bench.cfg
    out = []
    out.append("# Benchmark results")
    out.append("")
    kind = "a smoke run: tiny sizes, not a measurement" if bench.smoke else "a full run"
    dur = bench.finished - bench.started
    out.append(f"Written by `bench/run` ({kind}) on {data['written']}, "
               f"{cfg['rounds']} round(s), {dur / 60:.1f} minutes. Every number below comes from this run. "
               "Each figure is the median over the rounds with min–max in brackets; ratios are taken "
               "within each round (server ÷ reference of the same round) and then summarised the same way.")
    out.append("")
    out.append("## Machine")
    out.append("")
    out.append(f"- nproc: {m['nproc']}")
    out.append(f"- CPU: {m['cpu']}")
    out.append(f"- memory: {m['memory']}")
    out.append(f"- kernel: {m['kernel']}")
    out.append(f"- load average when the run began: {bench.load_at_start}; when it ended: {m['load']} "
               "(other work on the machine shows here)")
    out.append("")
    out.append("## Versions")
    out.append("")
    for k, v in data["versions"]:
        out.append(f"- {k}: {v}")
    out.append("")
    out.append("## Results")
    out.append("")
    out.append("| Figure | Server | Median (min–max) | Server CPU s/GiB (or µs/request) | Ratio in round | Target | Verdict |")
    out.append("|---|---|---|---|---|---|---|")
    for r in rows:
        out.append("| " + " | ".join(r) + " |")
    out.append("")
    out.append("## Per round")
    out.append("")
    out.append(per_round_table(bench))
    out.append("")
    out.append("## How it was measured")
    out.append("")
    out.append(
        f"- Servers: Pontoon (its LAN server, driven like a browser: POST /internal/start, "
        "announce over ws /ws/client, approve through POST /internal/approve/{id} with the id from "
        "GET /internal/pending, then the token as cookie `session_id` and header `X-Session-Token`); "
        "nginx with sendfile (`nginx-sendfile`) and without (`nginx-copy`), each `worker_processes auto` "
        "with access logging off; caddy `file_server`; `python3 -m http.server`; an aiohttp streaming "
        "multipart receiver reading 1 MiB pieces; a busboy receiver; and two sinks that throw the upload body away, nginx "
        "(`nginx-discard`, which reads in 4 KiB pieces) and a 1 MiB-recv loop (`raw-sink`, "
        "bench/peers/sink.py): curl's ceiling in a round is the faster of the two. All listen on 127.0.0.1 (Pontoon's LAN server "
        "binds 0.0.0.0 by design; only 127.0.0.1 is used).")
    out.append("- Data: random bytes (os.urandom) in bench/work/files, read once before each round so "
               "that downloads come from the page cache. Receivers write uploads to bench/work and the "
               "harness deletes them after each upload.")
    out.append("- Clients: curl (`-o /dev/null` for downloads; `-F` with `-H 'Expect:'` for uploads); "
               f"{cfg['concurrent_n']} separate curl processes for the concurrent downloads, all waiting "
               "for one common start time (wall time from that moment to the last exit); wrk -t{cfg['wrk_threads']} -c{cfg['wrk_connections']} "
               f"-d{cfg['wrk_seconds']}s for small requests.")
    out.append("- Server CPU: utime+stime from /proc/PID/stat of the server process and its child "
               "processes (nginx's workers), read before and after each transfer, divided by the GiB "
               "moved (10 ms clock ticks).")
    out.append("- Memory: VmHWM from /proc/PID/status of a fresh backend: idle after start, LAN start "
               "and one approval; then reset through /proc/PID/clear_refs before each transfer and read "
               "after it.")
    out.append("- Devices: that many browsers announce themselves over /ws/client; their ids come from "
               "GET /internal/pending; the approve calls go out together on connections opened "
               "beforehand; latency = approved message received − approve call sent, per socket.")
    out.append("- Activity: activity.json files of download records {filename, size, to_device, at}, "
               "pretty-printed with two-space indentation, are put into the data directory of a fresh "
               f"backend before it starts; {cfg['activity_reps']} downloads of a 4 KiB file each are timed "
               "with curl. 'write+rename alone' is the time to write the same bytes to a sibling file and "
               "rename it, the least that rewriting the whole file can cost.")
    if bench.res.skipped:
        out.append("")
        out.append("## Skipped")
        out.append("")
        for k, v in bench.res.skipped.items():
            out.append(f"- {k}: {v}")
    if bench.res.errors:
        out.append("")
        out.append("## Failures")
        out.append("")
        for (fig, server), errs in bench.res.errors.items():
            for e in errs:
                out.append(f"- {fig} / {server}: {e}")
    text = "\n".join(out) + "\n"
    with open(path, "w") as f:
        f.write(text)
    return rows


def print_table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    log("")
    for r in rows:
        log("  ".join(r[i].ljust(widths[i]) for i in range(4)) + ("  " + r[4] if r[4] else "") +
            ("  [" + r[6] + "]" if r[6] else ""))


def expected_cells(bench):
    cells = []
    for s in bench.download_servers():
        cells += [("download", s), ("concurrent", s)]
    cells += [("upload", t[0]) for t in bench.upload_targets()]
    cells += [("resumable", "pontoon-multipart"), ("resumable", "pontoon-tus")]
    if bench.have_wrk:
        if "nginx-sendfile" in bench.servers:
            cells.append(("small", "nginx"))
        cells += [("small", "pontoon"), ("status", "pontoon")]
    cells += [("mem_idle", "pontoon"), ("mem_download", "pontoon"), ("mem_upload", "pontoon"),
              ("devices", "pontoon"), ("chunks", "pontoon")]
    cells += [(f"activity_{n}", "pontoon") for n in bench.cfg["activity"]]
    cells += [("archive", "pontoon-file"), ("archive", "pontoon-zip"), ("archive_mem", "pontoon")]
    for fs_name in ("ext4", "tmpfs"):
        for shape in ("requests", "one"):
            cells += [(f"small_files_{shape}_{fs_name}", s) for s in ("pontoon", "aiohttp")
                      if s == "pontoon" or "aiohttp" in bench.servers]
    for n in bench.cfg["listing"]:
        cells += [(f"listing_{n}", "pontoon"), (f"listing_{n}", "python-http.server")]
        if "nginx-copy" in bench.servers:
            cells.append((f"listing_{n}", "nginx-autoindex-json"))
    if bench.have_wrk:
        for k in bench.cfg["cores"]:
            if (os.cpu_count() or 1) >= k + 2:
                cells += [(f"cores_{fig}_{k}", s) for fig in ("status", "concurrent")
                          for s in ("pontoon", "nginx")]
    return cells + page.cells(bench)


def main():
    ap = argparse.ArgumentParser(prog="bench/run", description=__doc__)
    ap.add_argument("--smoke", action="store_true", help="tiny sizes, one round, wrk 1 s")
    ap.add_argument("--rounds", type=int, help="rounds (default 5; 1 in smoke mode)")
    ap.add_argument("--backend", help="the pontoon-backend binary (or its build folder); "
                                      "default: build it in Release in build-bench")
    ap.add_argument("--only", help="comma-separated figures: " + ",".join(Bench.FIGURES))
    ap.add_argument("--out", help="where to write the results (default bench/RESULTS.md; "
                                  "bench/work/RESULTS-smoke.md in smoke mode)")
    ap.add_argument("--render", metavar="JSON",
                    help="write the results of a saved run (bench/work/last-run.json) again, "
                         "measuring nothing")
    ap.add_argument("path", nargs="?", help="same as --backend")
    args = ap.parse_args()
    if args.render:
        with open(args.render) as f:
            saved = Saved(json.load(f))
        out = args.out or (os.path.join(WORK, "RESULTS-smoke.md") if saved.smoke
                           else os.path.join(HERE, "RESULTS.md"))
        print_table(write_results(saved, out))
        log(f"\nresults of the saved run written to {os.path.relpath(out, os.getcwd())}")
        return 0
    if args.path and not args.backend:
        args.backend = args.path
    cfg = dict(SMOKE if args.smoke else FULL)
    if args.rounds:
        cfg["rounds"] = max(1, min(args.rounds, 50))
    missing = set()
    mf = os.path.join(WORK, "setup-missing")
    if os.path.exists(mf):
        missing = {line.strip() for line in open(mf) if line.strip()}
    if "curl" in missing or not shutil.which("curl"):
        raise SystemExit("bench: curl is required")
    os.makedirs(WORK, exist_ok=True)
    bench = Bench(args, cfg, missing)
    bench.load_at_start = " ".join(open("/proc/loadavg").read().split()[:3])

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        bench.run()
    except KeyboardInterrupt:
        log("bench: interrupted")
        Server.stop_all()
        return 130
    except RuntimeError as e:
        Server.stop_all()
        log(f"bench: {e}")
        return 1
    finally:
        Server.stop_all()
    out = args.out or (os.path.join(WORK, "RESULTS-smoke.md") if args.smoke
                       else os.path.join(HERE, "RESULTS.md"))
    rows = write_results(bench, out)
    print_table(rows)
    log(f"\nresults written to {os.path.relpath(out, os.getcwd())}")
    only = set(args.only.split(",")) if args.only else None
    cells = expected_cells(bench)
    if only:
        keep = {"download": ["download"], "concurrent": ["concurrent"], "upload": ["upload"],
                "resumable": ["resumable"],
                "small": ["small", "status"], "memory": ["mem_"], "devices": ["devices"],
                "activity": ["activity_"], "chunks": ["chunks"], "small_files": ["small_files_"],
                "listing": ["listing_"], "cores": ["cores_"], "archive": ["archive"],
                "big_folder": ["big_folder_"]}
        prefixes = [p for f in only for p in keep.get(f, [])]
        # A name ending in "_" stands for a family of figures; any other for one figure.
        cells = [c for c in cells
                 if any(c[0] == p or (p.endswith("_") and c[0].startswith(p)) for p in prefixes)]
    produced = [c for c in cells if bench.res.samples.get(c)]
    missing_cells = [c for c in cells if not bench.res.samples.get(c)]
    for k, v in bench.res.skipped.items():
        log(f"skipped: {k} ({v})")
    for c in missing_cells:
        log(f"not produced: {c[0]} / {c[1]}")
    if args.smoke:
        log(f"smoke: {len(produced)} passed, {len(missing_cells)} failed")
    return 1 if missing_cells else 0


if __name__ == "__main__":
    sys.exit(main())
