"""GET /internal/ips on the real backend, run inside network namespaces that each test builds.

Every test gets a fresh namespace with its loopback up (or is skipped, saying why, where one
cannot be set up completely), adds veth pairs (both ends inside the namespace, so nothing touches
the machine's own network), addresses and routes, starts the backend in it and asks for the
addresses from inside. Deleting the namespace removes its links as well.
"""

import json
import os
import signal
import subprocess
import time
from itertools import count
from pathlib import Path

import pytest

from harness import BACKEND, has_sanitizer_report

# Each namespace is fresh, so the default internal port is free in it.
PORT = 8765
COMMAND_TIMEOUT = 30
STARTUP_TIMEOUT = 10.0

_namespace_numbers = count()


def run_ip(*args):
    """Runs `ip` with `args`; raises RuntimeError with its message when it fails."""
    result = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {result.stderr.strip()}")
    return result


class Namespace:
    """A network namespace with helpers to furnish it and to run the backend inside it."""

    def __init__(self, name, work_dir: Path):
        self.name = name
        self.work_dir = work_dir
        self.interfaces = 0
        self.backend = None
        self.stderr_path = work_dir / "backend.stderr"

    def ip(self, *args):
        return run_ip("-n", self.name, *args)

    def furnish_check(self):
        """Brings loopback up and tries, once, everything else the tests do inside: adding and
        deleting a veth pair and running a command. Raises when any of it fails, which some
        machines allow only in part (where "/" is not a mount point, for one)."""
        self.ip("link", "set", "lo", "up")
        self.ip("link", "add", "probe", "type", "veth", "peer", "name", "probep")
        self.ip("link", "del", "probe")
        subprocess.run(["ip", "netns", "exec", self.name, "true"], check=True,
                       capture_output=True, timeout=COMMAND_TIMEOUT)

    def add_interface(self, addresses):
        """A veth pair, both ends up, with `addresses` on its first end.

        Each address is an `ip addr add` argument such as "10.0.0.5/24" or "10.0.0.5 peer 10.0.0.9".
        """
        name = f"v{self.interfaces}"
        self.interfaces += 1
        self.ip("link", "add", name, "type", "veth", "peer", "name", name + "p")
        for address in addresses:
            if ":" in address:
                self.ip("-6", "addr", "add", address, "dev", name, "nodad")
            else:
                self.ip("addr", "add", *address.split(), "dev", name)
        self.ip("link", "set", name, "up")
        self.ip("link", "set", name + "p", "up")

    def start_backend(self):
        with open(self.stderr_path, "wb") as stderr:
            self.backend = subprocess.Popen(
                ["ip", "netns", "exec", self.name, BACKEND, "--internal-port", str(PORT),
                 "--data-dir", str(self.work_dir / "data")],
                stdout=subprocess.DEVNULL, stderr=stderr)
        deadline = time.monotonic() + STARTUP_TIMEOUT
        while len(self.stderr_text().splitlines()) < 4:
            if self.backend.poll() is not None:
                raise RuntimeError(f"backend exited ({self.backend.returncode}): "
                                   f"{self.stderr_text()}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"backend did not start in time: {self.stderr_text()}")
            time.sleep(0.02)

    def get(self, path):
        """(status, body) of a GET to the backend's internal API, made from inside."""
        result = subprocess.run(
            ["ip", "netns", "exec", self.name, "curl", "-s", "--max-time", "10",
             "-w", "\n%{http_code}", f"http://127.0.0.1:{PORT}{path}"],
            capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
        assert result.returncode == 0, f"curl failed ({result.returncode}): {result.stderr}"
        body, _, status = result.stdout.rpartition("\n")
        return int(status), body

    def stderr_text(self):
        return self.stderr_path.read_bytes().decode(errors="replace")

    def stop_backend(self):
        """Stops the backend started here, if any; returns its standard error."""
        if self.backend is None:
            return ""
        if self.backend.poll() is None:
            self.backend.send_signal(signal.SIGTERM)
        try:
            self.backend.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.backend.kill()
            self.backend.wait(timeout=10)
        return self.stderr_text()


@pytest.fixture
def namespace(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("creating network namespaces needs root; these tests run in CI as root")
    name = f"pontoon-ips-{os.getpid()}-{next(_namespace_numbers)}"
    try:
        run_ip("netns", "add", name)
    except (OSError, RuntimeError) as error:
        pytest.skip(f"cannot create a network namespace on this machine: {error}")
    ns = Namespace(name, tmp_path)
    try:
        try:
            ns.furnish_check()
        except (OSError, RuntimeError, subprocess.SubprocessError) as error:
            pytest.skip(f"cannot set up a network namespace on this machine: {error}")
        yield ns
    finally:
        try:
            stderr = ns.stop_backend()
        finally:
            run_ip("netns", "del", name)
    assert not has_sanitizer_report(stderr), stderr


# Each case: the addresses of each interface in creation order, the `ip` commands for routes, and
# the expected answer.
CASES = [
    pytest.param([], [], [], id="only-loopback"),
    pytest.param([["192.168.1.20/24"], ["10.0.0.5/24"]], ["route add default via 10.0.0.1"],
                 ["10.0.0.5", "192.168.1.20"], id="default-route-source-first"),
    pytest.param([["192.168.1.20/24"], ["10.0.0.5/24", "10.0.0.6/24"]],
                 ["route add default via 10.0.0.1 src 10.0.0.6"],
                 ["10.0.0.6", "192.168.1.20", "10.0.0.5"], id="route-source-attribute-first"),
    pytest.param([["192.168.1.20/24"], ["10.0.0.5/24"]], [], ["192.168.1.20", "10.0.0.5"],
                 id="no-default-route-keeps-interface-order"),
    pytest.param([["192.168.1.20/24"], ["10.0.0.5 peer 10.0.0.9/32"]], [],
                 ["192.168.1.20", "10.0.0.5"], id="point-to-point-lists-local-end"),
    pytest.param([["fd00::5/64"]], ["route add default dev v0"], [],
                 id="default-route-without-ipv4-source"),
    pytest.param([["10.0.0.5/24", "10.0.0.5/16"], ["192.168.1.20/24"], ["10.0.0.5/8"]], [],
                 ["10.0.0.5", "192.168.1.20"], id="same-address-listed-once"),
    pytest.param([["fd00::5/64", "2001:db8::5/64", "192.168.1.20/24"], ["2001:db8:1::7/64"]],
                 ["-6 route add default via 2001:db8::1", "route add default via 192.168.1.1"],
                 ["192.168.1.20"], id="ipv6-never-listed"),
    pytest.param([["192.168.1.20/24"], ["10.0.0.5/24"], ["169.254.7.7/16"]],
                 ["route add default via 169.254.0.1"], ["192.168.1.20", "10.0.0.5"],
                 id="link-local-primary-not-inserted"),
    pytest.param([["192.168.1.20/24"], ["203.0.113.7/24"]], ["route add default via 203.0.113.1"],
                 ["203.0.113.7", "192.168.1.20"], id="public-address-listed"),
]


@pytest.mark.parametrize("interfaces, routes, expected", CASES)
def test_ips_lists_lan_addresses_primary_first(namespace, interfaces, routes, expected):
    for addresses in interfaces:
        namespace.add_interface(addresses)
    for route in routes:
        namespace.ip(*route.split())
    namespace.start_backend()

    status, body = namespace.get("/internal/ips")

    assert status == 200
    assert body == json.dumps({"ips": expected}, separators=(",", ":"))
