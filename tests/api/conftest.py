"""Shared fixtures for black-box tests: each test gets its own backend process on free ports."""

import json
import signal
import subprocess
import time
from pathlib import Path

import pytest
import requests

from harness import BACKEND, free_port, has_sanitizer_report

STARTUP_TIMEOUT = 10.0


class Backend:
    """A running pontoon-backend with its data directory and internal API base URL.

    `prefix` runs it through a wrapper command (as another user, say). Standard error goes to a
    file (never a pipe that could fill up and stall the backend); stderr_text() reads it, and the
    fixture fails a test whose backend reported a sanitizer error.
    """

    def __init__(self, data_dir: Path, port: int, extra_args=(), env=None, cwd=None, prefix=()):
        self.data_dir = data_dir
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.stderr_path = Path(str(data_dir) + f".stderr-{port}.log")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [*prefix, BACKEND, "--internal-port", str(port), "--data-dir", str(data_dir), *extra_args],
            stdout=subprocess.DEVNULL,
            stderr=self._stderr,
            env=env,
            cwd=cwd,
        )
        self._wait_for_startup()
        self.stderr_lines = self.stderr_text().splitlines(keepends=True)

    def _wait_for_startup(self):
        deadline = time.monotonic() + STARTUP_TIMEOUT
        while time.monotonic() < deadline:
            if "Browser server (LAN)" in self.stderr_text():
                return
            if self.proc.poll() is not None:
                raise RuntimeError(f"backend exited early ({self.proc.returncode}): "
                                   f"{self.stderr_text()}")
            time.sleep(0.02)
        raise RuntimeError("backend did not start in time")

    def stderr_text(self):
        return self.stderr_path.read_bytes().decode(errors="replace")

    def url(self, path):
        return self.base + path

    def get(self, path, **kw):
        return requests.get(self.url(path), timeout=10, **kw)

    def post(self, path, **kw):
        return requests.post(self.url(path), timeout=10, **kw)

    def put(self, path, **kw):
        return requests.put(self.url(path), timeout=10, **kw)

    def read_file(self, name):
        return json.loads((self.data_dir / name).read_text())

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends `sig`, waits, and returns (exit status, stderr written after start-up)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self._stderr.close()
        return status, "".join(self.stderr_text().splitlines(keepends=True)[4:])


@pytest.fixture
def start_backend(tmp_path):
    """Factory: start_backend(**kw) -> Backend; every backend is stopped after the test."""
    started = []

    def start(data_dir=None, port=None, **kw):
        backend = Backend(data_dir or tmp_path / "data", port or free_port(), **kw)
        started.append(backend)
        return backend

    yield start
    reports = []
    for backend in started:
        backend.stop(signal.SIGKILL)
        text = backend.stderr_text()
        if has_sanitizer_report(text):
            reports.append(text)
    assert not reports, "sanitizer report from the backend:\n" + "\n".join(reports)


@pytest.fixture
def backend(start_backend):
    return start_backend()
