"""The command line, start-up lines, exit statuses and the clean-up on SIGINT/SIGTERM."""

import json
import os
import re
import signal
import socket
import subprocess

import pytest
import requests

from conftest import BACKEND, free_port

STARTUP_LINES = [
    "Starting Pontoon backend",
    "Internal API: 127.0.0.1:{port}",
    "Data directory: {data}",
    "Browser server (LAN) is managed by the internal API via /internal/start",
]


def run_to_exit(args, cwd, timeout=10):
    return subprocess.run([BACKEND, *args], cwd=cwd, capture_output=True, timeout=timeout)


@pytest.mark.parametrize("value", ["999", "10001", "65536", "-8000", "abc", "", "+", " 9000", "9000x"])
def test_invalid_port_exits_1_before_creating_anything(tmp_path, value):
    result = run_to_exit(["--internal-port", value], cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == (
        f"Invalid --internal-port '{value}': must be in range 1000-10000\n")
    assert not (tmp_path / "data").exists()


@pytest.mark.parametrize("given,expected", [("1000", 1000), ("10000", 10000), ("+9000", 9000),
                                            ("09000", 9000)])
def test_accepted_port_forms(tmp_path, given, expected):
    if not port_is_free(expected):
        pytest.skip(f"port {expected} is in use on this machine")
    proc = subprocess.Popen([BACKEND, "--internal-port", given], cwd=tmp_path,
                            stderr=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        lines = [proc.stderr.readline().decode() for _ in range(4)]
        assert lines[1] == f"Internal API: 127.0.0.1:{expected}\n"
        assert requests.get(f"http://127.0.0.1:{expected}/internal/status", timeout=5).ok
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    assert proc.stdout.read() == b""


@pytest.mark.parametrize("args", [
    ["--help"],
    ["-h"],
    ["--internal-port", "9000", "-h", "--data-dir", "d"],
    ["--data-dir", "d", "stray", "--help"],
])
def test_help_prints_usage_and_creates_nothing(tmp_path, args):
    result = run_to_exit(args, cwd=tmp_path)
    assert result.returncode == 0
    assert result.stderr == b""
    usage = result.stdout.decode()
    assert usage.startswith("Usage: pontoon-backend [--internal-port PORT] [--data-dir DIR]\n")
    for text in ("127.0.0.1:PORT", "(default 8765)", "(default data)", "--version"):
        assert text in usage
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args", [["--version"], ["--data-dir", "d", "--version", "--help"]])
def test_version_prints_version_and_creates_nothing(tmp_path, args):
    result = run_to_exit(args, cwd=tmp_path)
    assert result.returncode == 0
    assert result.stderr == b""
    assert re.fullmatch(r"pontoon-backend \d+\.\d+\.\d+\n", result.stdout.decode())
    assert list(tmp_path.iterdir()) == []


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def test_no_arguments_uses_defaults(tmp_path):
    if not port_is_free(8765):
        pytest.skip("port 8765 is in use on this machine")
    proc = subprocess.Popen([BACKEND], cwd=tmp_path, stderr=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        lines = [proc.stderr.readline().decode().rstrip("\n") for _ in range(4)]
        assert lines == [l.format(port=8765, data="data") for l in STARTUP_LINES]
        assert (tmp_path / "data").is_dir()
        assert (tmp_path / "data").stat().st_mode & 0o777 == 0o700
        assert requests.get("http://127.0.0.1:8765/internal/status", timeout=5).ok
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0


@pytest.mark.parametrize("args,port,data", [
    # An option as the last argument is ignored.
    (["--data-dir", "d", "--internal-port"], 8765, "d"),
    # The value after an option is taken whatever it looks like.
    (["--data-dir", "--internal-port", "9000"], 8765, "--internal-port"),
    # The last value wins; joined forms are ignored.
    (["--internal-port", "{p1}", "--internal-port", "{p2}", "--data-dir", "d"], "{p2}", "d"),
    (["--internal-port={p1}", "--data-dir", "d", "stray"], 8765, "d"),
    # Help and version requests follow the same rules: a value, or joined, they are no request.
    (["--data-dir", "--help"], 8765, "--help"),
    (["--data-dir", "-h"], 8765, "-h"),
    (["--help=yes", "--version=1", "--data-dir", "d"], 8765, "d"),
])
def test_argument_rules(tmp_path, args, port, data):
    p1, p2 = free_port(), free_port()
    args = [a.format(p1=p1, p2=p2) for a in args]
    port = int(str(port).format(p2=p2))
    if port == 8765 and not port_is_free(8765):
        pytest.skip("port 8765 is in use on this machine")
    proc = subprocess.Popen([BACKEND, *args], cwd=tmp_path, stderr=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        lines = [proc.stderr.readline().decode().rstrip("\n") for _ in range(4)]
        assert lines == [l.format(port=port, data=data) for l in STARTUP_LINES]
        assert (tmp_path / data).is_dir()
        assert requests.get(f"http://127.0.0.1:{port}/internal/status", timeout=5).ok
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0


def make_file(path):
    path.write_text("not a directory")


def make_unwritable_dir(path):
    path.mkdir(mode=0o500)


# Each case: the data directory under tmp_path, how to prepare what is there, and the reason
# the warning gives (None: the directory is usable and nothing is said).
DATA_DIR_CASES = [
    pytest.param("data", None, None, id="missing-is-created"),
    pytest.param("data", make_file, "Not a directory", id="a-file-in-the-way"),
    pytest.param("data", lambda p: make_file(p.with_name("file")) or p.symlink_to("file/data"),
                 "Not a directory", id="a-link-through-a-file"),
    pytest.param("data", lambda p: p.symlink_to("missing/data"), "No such file or directory",
                 id="a-dangling-link"),
    pytest.param("data", make_unwritable_dir, "Permission denied", id="unwritable-directory"),
]


@pytest.mark.parametrize("name, prepare, reason", DATA_DIR_CASES)
def test_unusable_data_dir_is_reported_after_the_start_up_lines(start_backend, tmp_path, name,
                                                                 prepare, reason):
    data = tmp_path / name
    if prepare is make_unwritable_dir and os.geteuid() == 0:
        pytest.skip("root may write to any directory")
    if prepare:
        prepare(data)
    backend = start_backend(data_dir=data)
    assert backend.get("/internal/status").ok
    status, output = backend.stop()
    assert status == 0
    expected = f"Data directory '{data}' cannot be used: {reason}; nothing will be saved\n"
    assert output == (expected if reason else "")


def test_port_in_use_exits_1_and_touches_nothing(tmp_path):
    port = free_port()
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", port))
        holder.listen()
        (tmp_path / "data").mkdir()
        (tmp_path / "data" / "config.json").write_text('{"port": 9000}')
        result = run_to_exit(["--internal-port", str(port), "--data-dir", "data"], cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.decode().startswith(
        f"Internal server failed to bind on 127.0.0.1:{port}: ")
    assert len(result.stderr.decode().splitlines()) == 1
    assert sorted(p.name for p in (tmp_path / "data").iterdir()) == ["config.json"]
    assert (tmp_path / "data" / "config.json").read_text() == '{"port": 9000}'


def test_sharing_flags_in_config_do_not_start_the_lan_server(start_backend, tmp_path):
    lan_port = free_port()
    data = tmp_path / "data"
    data.mkdir()
    (data / "config.json").write_text(json.dumps(
        {"port": lan_port, "sharing_enabled": True, "auto_start": True}))
    backend = start_backend(data_dir=data)
    with pytest.raises(requests.ConnectionError):
        requests.get(f"http://127.0.0.1:{lan_port}/", timeout=2)
    assert backend.get("/internal/status").json()["running"] is True


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_resets_sharing_state_and_exits_0(start_backend, tmp_path, sig):
    backend = start_backend()
    lan_port = free_port()
    assert backend.post("/internal/start", json={
        "port": lan_port, "upload_dir": str(tmp_path / "in"),
        "shared_dir": str(tmp_path / "out")}).json() == {"status": "success"}
    activity = {"uploads": [{"filename": "a", "size": 1, "from_device": "d",
                             "at": "2025-01-01T00:00:00.000000"}], "downloads": []}
    (backend.data_dir / "activity.json").write_text(json.dumps(activity))
    (backend.data_dir / "sessions.json").write_text(json.dumps({"sessions": [
        {"id": "t", "client_id": "c", "device": "d", "ip": "1.2.3.4",
         "approved_at": "x", "last_active": "x"}]}))
    (backend.data_dir / "clients.json").write_text(json.dumps({"pending": [], "connected": [
        {"id": "c", "device": "d", "ip": "1.2.3.4", "user_agent": "", "connected_at": "x"}]}))

    status, output = backend.stop(sig)
    assert status == 0
    assert output == ""
    assert backend.read_file("config.json")["sharing_enabled"] is False
    assert backend.read_file("sessions.json") == {"sessions": []}
    assert backend.read_file("clients.json") == {"pending": [], "connected": []}
    assert backend.read_file("activity.json") == activity
    with pytest.raises(requests.ConnectionError):
        requests.get(f"http://127.0.0.1:{lan_port}/", timeout=2)


def test_signal_without_sharing_creates_reset_files(backend):
    status, _ = backend.stop(signal.SIGINT)
    assert status == 0
    assert backend.read_file("config.json")["sharing_enabled"] is False
    assert backend.read_file("sessions.json") == {"sessions": []}
    assert backend.read_file("clients.json") == {"pending": [], "connected": []}
    assert not (backend.data_dir / "activity.json").exists()
    for name in ("config.json", "sessions.json", "clients.json"):
        assert (backend.data_dir / name).stat().st_mode & 0o777 == 0o600
