"""Load: many keep-alive connections calling /api/status with valid tokens (each call rewrites
sessions.json), then hundreds of /ws/client sockets open at once. No request may fail, every
data file is valid afterwards, and descriptors and memory return to their baseline.

With PONTOON_RELIABILITY_FULL=1 the run has the full size and length and writes its figures to
bench/LOAD.md; otherwise it is shorter and only asserts correctness. Under a sanitizer the
numbers shrink again: such a build is many times slower."""

import asyncio
import json
import multiprocessing
import os
import platform
import time
from pathlib import Path

import pytest

from helpers import (FULL, SANITIZED, WS_KEY, Browser, check_data_dir, free_port, http,
                     start_sharing, wait_until, warm_up, ws_frame)

CONNECTIONS = 200 if SANITIZED else 1000
SECONDS = 10 if FULL else 3
SOCKETS = 100 if SANITIZED else 500
WORKERS = 4  # client processes, so that the clients are not the bottleneck
BROWSERS = 8
LOAD_REPORT = Path(__file__).resolve().parents[2] / "bench" / "LOAD.md"
# Growth of the resident size allowed after further rounds of the same load.
MEMORY_TOLERANCE_KIB = 32 * 1024
# A backend with no request for a whole second returns its allocator's free memory: waiting
# this long after the load lets that happen before resident memory is read.
IDLE_RETURN_SECONDS = 3
ROUNDS = 4 if FULL else 2


async def _status_client(port, token, start, stop, latencies):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    request = (f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Cookie: session_id={token}\r\n\r\n").encode()
    expected = json.dumps({"session_id": token, "status": "approved"},
                          separators=(",", ":")).encode()
    failures = 0
    await asyncio.sleep(max(0.0, start - time.time()))
    try:
        while time.time() < stop:
            sent = time.perf_counter()
            writer.write(request)
            head = await reader.readuntil(b"\r\n\r\n")
            length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
            body = await reader.readexactly(length)
            latencies.append(time.perf_counter() - sent)
            if not head.startswith(b"HTTP/1.1 200 ") or body != expected:
                failures += 1
    except (OSError, asyncio.IncompleteReadError, IndexError, ValueError):
        failures += 1
    writer.close()
    return failures


def _status_worker(port, tokens, count, start, stop):
    async def main():
        latencies = []
        failures = await asyncio.gather(*(
            _status_client(port, tokens[i % len(tokens)], start, stop, latencies)
            for i in range(count)))
        return sum(failures), latencies
    return asyncio.run(main())


def run_status_load(port, tokens):
    """(requests, failures, sorted latencies in seconds) of CONNECTIONS clients."""
    start = time.time() + 3  # time for every connection to be made first
    stop = start + SECONDS
    context = multiprocessing.get_context("fork")
    with context.Pool(WORKERS) as pool:
        results = pool.starmap(_status_worker, [
            (port, tokens, CONNECTIONS // WORKERS, start, stop) for _ in range(WORKERS)])
    failures = sum(f for f, _ in results)
    latencies = sorted(lat for _, lats in results for lat in lats)
    return len(latencies), failures, latencies


async def _open_browser(port, index):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write((f"GET /ws/client HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                  f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  f"Sec-WebSocket-Key: {WS_KEY}\r\n\r\n").encode())
    head = await reader.readuntil(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 "), head
    writer.write(ws_frame(json.dumps({"device": f"load-{index}"}).encode()))
    frame_head = await reader.readexactly(2)
    payload = json.loads(await reader.readexactly(frame_head[1] & 0x7F))
    assert payload["action"] == "pending", payload
    return writer


async def _hold_browsers(port, server, count):
    """Opens `count` sockets at once; returns how many clients were pending with all open."""
    writers = await asyncio.gather(*(_open_browser(port, i) for i in range(count)))
    pending = len(http(server.port, "GET", "/internal/pending").json()["pending"])
    check_data_dir(server.data_dir)
    for writer in writers:
        writer.close()
    return pending


def _settle(server, baseline_fds):
    wait_until(lambda: server.fd_count() <= baseline_fds, timeout=20)
    wait_until(lambda: http(server.port, "GET", "/internal/pending").json()["pending"] == [],
               timeout=20)


def _sharing_with_tokens(servers, tmp_path):
    server = servers()
    lan_port = free_port()
    start_sharing(server, lan_port, tmp_path / "in", tmp_path / "out")
    browsers = [Browser(lan_port, device=f"token-{i}") for i in range(BROWSERS)]
    tokens = [b.approve(server.port) for b in browsers]
    return server, lan_port, browsers, tokens


@pytest.mark.concurrency
def test_many_connections_and_sockets(servers, tmp_path):
    server, lan_port, browsers, tokens = _sharing_with_tokens(servers, tmp_path)
    failures, _ = _status_worker(lan_port, tokens, 10, time.time(), time.time() + 0.5)
    assert failures == 0
    warm_up(server.port, lan_port)
    _settle(server, server.fd_count())
    baseline_fds, baseline_rss = server.fd_count(), server.memory_kib()

    requests, failures, latencies = run_status_load(lan_port, tokens)
    assert failures == 0 and requests > CONNECTIONS
    started = time.monotonic()
    pending = asyncio.run(_hold_browsers(lan_port, server, SOCKETS))
    sockets_seconds = time.monotonic() - started
    assert pending == SOCKETS
    _settle(server, baseline_fds)
    peak_rss = server.memory_kib("VmHWM")

    files = check_data_dir(server.data_dir)
    assert {s["id"] for s in files["sessions.json"]["sessions"]} == set(tokens)
    assert len(files["clients.json"]["connected"]) == BROWSERS
    for browser in browsers:
        browser.close()
    figures = {
        "requests": requests, "rate": requests / SECONDS,
        "p50_ms": latencies[len(latencies) // 2] * 1000,
        "p99_ms": latencies[int(len(latencies) * 0.99)] * 1000,
        "max_ms": latencies[-1] * 1000, "peak_rss_mib": peak_rss / 1024,
        "baseline_rss_mib": baseline_rss / 1024, "final_rss_mib": server.memory_kib() / 1024,
        "sockets_seconds": sockets_seconds, "baseline_fds": baseline_fds}
    print("\nload:", json.dumps(figures))
    if FULL and not SANITIZED:
        write_report(figures)


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's own memory use hides the backend's")
def test_memory_returns_to_its_baseline_after_the_load(servers, tmp_path):
    server, lan_port, browsers, tokens = _sharing_with_tokens(servers, tmp_path)

    def round_of_load():
        assert _status_worker(lan_port, tokens, 100, time.time(), time.time() + 1)[0] == 0
        assert asyncio.run(_hold_browsers(lan_port, server, SOCKETS)) == SOCKETS
        _settle(server, server.fd_count())
        time.sleep(1)  # the last clean-ups finish their file work

    round_of_load()  # the baseline includes what serving this load once keeps for good
    time.sleep(IDLE_RETURN_SECONDS)  # the allocator's free memory goes back once idle
    baseline = server.memory_kib()
    for _ in range(ROUNDS):
        round_of_load()
    for browser in browsers:
        browser.close()
    # Once idle again the backend returns its free memory; what a leak holds stays resident.
    deadline = time.monotonic() + 4 * IDLE_RETURN_SECONDS
    while server.memory_kib() > baseline + MEMORY_TOLERANCE_KIB and time.monotonic() < deadline:
        time.sleep(0.2)
    assert server.memory_kib() <= baseline + MEMORY_TOLERANCE_KIB, \
        f"resident memory grew from {baseline} KiB to {server.memory_kib()} KiB"


def write_report(f):
    cpu = platform.processor() or platform.machine()
    LOAD_REPORT.write_text(f"""# Load figures

Written by `tests/reliability/test_load.py` in a full run
(`PONTOON_RELIABILITY_FULL=1`, Release or RelWithDebInfo build). The clients are {WORKERS}
Python processes on the same machine ({os.cpu_count()} CPUs, {cpu}), so the figures describe the
backend and these clients together.

## /api/status on {CONNECTIONS} keep-alive connections for {SECONDS} s

Every request carries a valid session token, so each one reads and rewrites sessions.json.

| figure | value |
|---|---|
| requests | {f["requests"]} |
| failed requests | 0 |
| requests per second | {f["rate"]:.0f} |
| median latency | {f["p50_ms"]:.2f} ms |
| p99 latency | {f["p99_ms"]:.2f} ms |
| slowest request | {f["max_ms"]:.2f} ms |

## {SOCKETS} /ws/client sockets open at once

All {SOCKETS} announced and registered as pending in {f["sockets_seconds"]:.2f} s, then closed;
the pending list was empty again afterwards.

## Resources

| figure | value |
|---|---|
| resident memory before the load | {f["baseline_rss_mib"]:.1f} MiB |
| peak resident memory | {f["peak_rss_mib"]:.1f} MiB |
| resident memory after the load | {f["final_rss_mib"]:.1f} MiB |
| open descriptors before and after | {f["baseline_fds"]} |

Every data file was valid at the end; the sessions and connected clients were exactly those of
the {BROWSERS} approved browsers. Descriptors returned to their count before the load. Resident
memory keeps what the first burst made the allocator hold, and further bursts add nothing to it
(`test_memory_returns_to_its_baseline_after_the_load`).
""")
