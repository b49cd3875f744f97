"""Fixtures of the reliability tests. Every backend started through `servers` is stopped with
SIGTERM at the end of its test, and the test fails when one of them reported a sanitizer error
at any point."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from helpers import Browser, Server, free_port, raise_fd_limit, start_sharing  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "concurrency: many clients and backend threads at once (the ThreadSanitizer "
                   "stage runs these)")


@pytest.fixture(scope="session", autouse=True)
def fd_limit():
    return raise_fd_limit()


@pytest.fixture
def servers(tmp_path):
    """Factory: servers(data_dir=None, **kw) -> Server."""
    started = []

    def start(data_dir=None, **kw):
        server = Server(data_dir or tmp_path / "data", log_dir=tmp_path, **kw)
        started.append(server)
        return server

    yield start
    reports = []
    for server in started:
        if server.alive():
            server.stop()
        report = server.sanitizer_report()
        if report:
            reports.append(report)
    assert not reports, "sanitizer report from the backend:\n" + "\n".join(reports)


class Lan:
    """A backend sharing on a LAN port, with one approved browser."""

    def __init__(self, server, tmp_path):
        self.server = server
        self.port = free_port()
        self.upload_dir = tmp_path / "in"
        self.shared_dir = tmp_path / "out"
        start_sharing(server, self.port, self.upload_dir, self.shared_dir)
        self.browser = Browser(self.port)
        self.token = self.browser.approve(server.port)


@pytest.fixture
def lan(servers, tmp_path):
    lan = Lan(servers(), tmp_path)
    yield lan
    lan.browser.close()
