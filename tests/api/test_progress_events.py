"""Progress of transfers on the event stream: only for streams opened with ?progress=1, at most
about four samples a second per transfer and one final frame; the default stream is unchanged."""

import json
import time

import pytest
import requests
import websocket

from lan_helpers import compact
from test_files import make_tree
from transfer_helpers import (TIMEOUT, multipart_body, open_lan_socket, raw_upload_head,
                              read_response)
from transfer_helpers import device, sharing  # noqa: F401 (fixtures)
from tus_helpers import patch, upload_url

BOUNDARY = "progressboundary"


class Stream:
    """One /internal/ws/events connection; `query` is added to its URL."""

    def __init__(self, backend, query=""):
        self.ws = websocket.create_connection(
            f"ws://127.0.0.1:{backend.port}/internal/ws/events{query}", timeout=TIMEOUT)

    def frames_until(self, last, timeout=TIMEOUT):
        """(arrival time, text) of every frame up to the first for which `last(message)` holds."""
        frames = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.ws.recv()
            frames.append((time.monotonic(), text))
            if last(json.loads(text)):
                return frames
        raise AssertionError(f"no final frame within {timeout} s: {frames}")

    def assert_silent(self, seconds=0.5):
        self.ws.settimeout(seconds)
        with pytest.raises(websocket.WebSocketTimeoutException):
            self.ws.recv()
        self.ws.settimeout(TIMEOUT)

    def close(self):
        self.ws.close()


def final(message):
    return message["event"] == "progress" and message["data"]["state"] != "active"


def progress_frame(id_, state, direction, filename, device, sent, total):
    return compact({"data": {"action": "transfer_progress", "bytes": sent, "device": device,
                             "direction": direction, "filename": filename, "id": id_,
                             "state": state, "total": total}, "event": "progress"})


def upload_by_hand(device, body, pieces=1, pause=0.0):
    """Sends an upload request whose body goes out in `pieces` parts `pause` seconds apart."""
    with open_lan_socket(device) as s:
        head = raw_upload_head(device, BOUNDARY, len(body))
        if pieces == 1:
            s.sendall(head + body)
            return read_response(s)
        s.sendall(head)
        step = -(-len(body) // pieces)
        for start in range(0, len(body), step):
            s.sendall(body[start:start + step])
            time.sleep(pause)
        return read_response(s)


def test_default_stream_is_unchanged_while_progress_is_watched(sharing, device):
    (sharing.shared_dir).mkdir(parents=True, exist_ok=True)
    (sharing.shared_dir / "out.bin").write_bytes(b"x" * 300_000)
    plain = Stream(sharing.backend)
    watched = Stream(sharing.backend, "?progress=1")
    try:
        body = multipart_body(BOUNDARY, [("file", "in.txt", b"hello")])
        assert upload_by_hand(device, body)[0] == "HTTP/1.1 200 OK"
        assert device.download("out.bin").content == b"x" * 300_000

        assert plain.ws.recv() == compact({"data": {"action": "upload_completed",
                                                    "filename": "in.txt",
                                                    "from_device": "Test Phone", "size": 5},
                                           "event": "file"})
        assert plain.ws.recv() == compact({"data": {"action": "download_completed",
                                                    "filename": "out.bin", "size": 300_000,
                                                    "to_device": "Test Phone"},
                                           "event": "file"})
        plain.assert_silent()

        # Two transfers, each ending in one final frame, beside the two ordinary events.
        messages = []
        while sum(map(final, messages)) < 2 or sum(m["event"] == "file" for m in messages) < 2:
            messages.append(json.loads(watched.ws.recv()))
    finally:
        plain.close()
        watched.close()
    assert [m for m in messages if m["event"] == "file"] == [
        {"data": {"action": "upload_completed", "filename": "in.txt",
                  "from_device": "Test Phone", "size": 5}, "event": "file"},
        {"data": {"action": "download_completed", "filename": "out.bin", "size": 300_000,
                  "to_device": "Test Phone"}, "event": "file"}]
    progress = [m for m in messages if m["event"] == "progress"]
    upload_id, download_id = (m["data"]["id"] for m in progress if final(m))
    assert len(upload_id) == 36 and upload_id != download_id
    # A one-piece body is done before its file name is known: only the final frame. The
    # download is sampled once as its one large write goes out, then ends.
    assert [compact(m) for m in progress] == [
        progress_frame(upload_id, "done", "upload", "in.txt", "Test Phone", len(body),
                       len(body)),
        progress_frame(download_id, "active", "download", "out.bin", "Test Phone", 300_000,
                       300_000),
        progress_frame(download_id, "done", "download", "out.bin", "Test Phone", 300_000,
                       300_000)]


def test_an_archive_is_one_download_of_its_name_and_planned_length(sharing, device):
    make_tree(sharing.shared_dir, {"box/a.bin": b"a" * 300_000, "box/sub/b.txt": b"b"})
    watched = Stream(sharing.backend, "?progress=1")
    try:
        r = requests.get(device.lan + "/api/archive?path=box", headers=device.auth(header=False),
                         timeout=TIMEOUT)
        assert r.status_code == 200
        frames = [json.loads(t) for _, t in watched.frames_until(final)]
    finally:
        watched.close()
    progress = [m["data"] for m in frames if m["event"] == "progress"]
    assert {(p["id"], p["filename"], p["total"], p["direction"], p["device"]) for p in progress} \
        == {(progress[-1]["id"], "box.zip", len(r.content), "download", "Test Phone")}
    assert (progress[-1]["state"], progress[-1]["bytes"]) == ("done", len(r.content))
    sent = [p["bytes"] for p in progress]
    assert sent == sorted(sent) and len(progress) >= 2


def test_a_slow_upload_is_sampled_at_most_four_times_a_second(sharing, device):
    watched = Stream(sharing.backend, "?progress=1")
    try:
        data = bytes(range(256)) * 200
        body = multipart_body(BOUNDARY, [("file", "slow.bin", data)])
        started = time.monotonic()
        assert upload_by_hand(device, body, pieces=25, pause=0.08)[0] == "HTTP/1.1 200 OK"
        elapsed = time.monotonic() - started
        frames = [json.loads(t)["data"] for _, t in watched.frames_until(final)
                  if json.loads(t)["event"] == "progress"]
    finally:
        watched.close()
    active = [f for f in frames if f["state"] == "active"]
    assert frames[-1]["state"] == "done"
    assert frames[-1]["bytes"] == frames[-1]["total"] == len(body)
    assert 3 <= len(active) <= elapsed * 4 + 1, (len(active), elapsed)
    sent = [f["bytes"] for f in active]
    assert sent == sorted(sent) and sent[-1] <= len(body)
    assert {(f["id"], f["filename"], f["total"], f["direction"]) for f in frames} == {
        (frames[-1]["id"], "slow.bin", len(body), "upload")}


def test_an_interrupted_upload_ends_with_a_failed_frame(sharing, device):
    watched = Stream(sharing.backend, "?progress=1")
    try:
        body = multipart_body(BOUNDARY, [("file", "cut.bin", b"y" * 100_000)])
        with open_lan_socket(device) as s:
            s.sendall(raw_upload_head(device, BOUNDARY, len(body)))
            s.sendall(body[:50_000])
            time.sleep(0.3)
            s.sendall(body[50_000:60_000])
        frames = [json.loads(t)["data"] for _, t in watched.frames_until(final)]
    finally:
        watched.close()
    last = frames[-1]
    assert (last["state"], last["filename"], last["total"]) == ("failed", "cut.bin", len(body))
    assert 50_000 <= last["bytes"] <= 60_000
    assert not (sharing.upload_dir / "cut.bin").exists()


@pytest.mark.parametrize("query", ["", "?progress=0", "?progress=yes", "?other=1"])
def test_streams_that_do_not_ask_get_no_progress(sharing, device, query):
    stream = Stream(sharing.backend, query)
    try:
        data = b"z" * 20_000
        body = multipart_body(BOUNDARY, [("file", "q.bin", data)])
        assert upload_by_hand(device, body, pieces=4, pause=0.1)[0] == "HTTP/1.1 200 OK"
        assert json.loads(stream.ws.recv())["data"]["action"] == "upload_completed"
        stream.assert_silent(0.3)
    finally:
        stream.close()


def test_resumable_upload_is_one_transfer_per_request_counted_from_its_offset(sharing, device):
    watched = Stream(sharing.backend, "?progress=1")
    try:
        url = upload_url(device, 1000, "two parts.bin")
        assert patch(device, url, 0, b"a" * 600).status_code == 204
        first = [json.loads(t) for _, t in watched.frames_until(final)]
        assert patch(device, url, 600, b"b" * 400).status_code == 204
        second = [json.loads(t) for _, t in watched.frames_until(final)]
    finally:
        watched.close()
    parts = [[m["data"] for m in frames if m["event"] == "progress"] for frames in (first, second)]
    assert parts[0][0]["id"] != parts[1][0]["id"]
    for frames, start, end, state in ((parts[0], 0, 600, "paused"), (parts[1], 600, 1000, "done")):
        assert {(f["id"], f["total"], f["filename"], f["device"], f["direction"])
                for f in frames} == {(frames[0]["id"], 1000, "two parts.bin", "Test Phone",
                                      "upload")}
        assert [f["state"] for f in frames] == ["active"] * (len(frames) - 1) + [state]
        sent = [f["bytes"] for f in frames]
        assert sent == sorted(sent) and start < sent[0] and sent[-1] == end
