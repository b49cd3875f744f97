"""Resumable uploads (tus 1.0.0 with creation, termination and expiration): the protocol's
refusals, resumption after a cut, the one writer rule, naming, logging, expiry and clean-up, and
an independent tus client (tuspy) killed mid-upload and resumed."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from email.utils import parsedate_to_datetime
from pathlib import Path

import pytest
import requests

from transfer_helpers import TIMEOUT, Sharing, open_lan_socket, wait_until
from transfer_helpers import device, sharing  # noqa: F401 (fixtures)
from tus_helpers import (OFFSET_STREAM, create, metadata, offset_of, patch, tus_headers,
                         upload_url)

MAX_SIZE = 1 << 40


def staged(backend):
    folder = backend.data_dir / "partial-uploads"
    return sorted(os.listdir(folder)) if folder.exists() else []


def stored(sharing):
    return sorted(os.listdir(sharing.upload_dir)) if sharing.upload_dir.exists() else []


def test_options_lists_version_extensions_and_limit(sharing):
    r = requests.options(sharing.lan + "/api/uploads", timeout=TIMEOUT)
    assert r.status_code == 204
    assert {k: r.headers[k] for k in ("Tus-Resumable", "Tus-Version", "Tus-Extension",
                                      "Tus-Max-Size")} == {
        "Tus-Resumable": "1.0.0", "Tus-Version": "1.0.0",
        "Tus-Extension": "creation,termination,expiration", "Tus-Max-Size": str(MAX_SIZE)}


# Each row: a request (method, target, headers beside the device's tus headers, body) and its
# exact status, headers and JSON error. "{url}" is a live upload of 10 bytes at offset 0,
# "{unknown}" an id nobody created. A header value None removes that header.
GOOD_UPLOAD = "{url}"
REFUSALS = [
    ("POST", "/api/uploads", {"Tus-Resumable": None, "Upload-Length": "5"}, None,
     412, {"Tus-Version": "1.0.0"}, "Unsupported tus version: 1.0.0 is required"),
    ("POST", "/api/uploads", {"Tus-Resumable": "0.2.2", "Upload-Length": "5"}, None,
     412, {"Tus-Version": "1.0.0"}, "Unsupported tus version: 1.0.0 is required"),
    ("POST", "/api/uploads", {"Cookie": None, "X-Session-Token": None, "Upload-Length": "5"},
     None, 401, {}, "Unauthorized"),
    ("POST", "/api/uploads", {"X-Session-Token": None, "Upload-Length": "5"}, None,
     403, {}, "CSRF check failed"),
    ("POST", "/api/uploads", {}, None, 400, {}, "Invalid Upload-Length"),
    ("POST", "/api/uploads", {"Upload-Length": "-1"}, None, 400, {}, "Invalid Upload-Length"),
    ("POST", "/api/uploads", {"Upload-Length": "12a"}, None, 400, {}, "Invalid Upload-Length"),
    ("POST", "/api/uploads", {"Upload-Defer-Length": "1"}, None,
     400, {}, "Upload-Defer-Length is not supported"),
    ("POST", "/api/uploads", {"Upload-Length": str(MAX_SIZE + 1)}, None,
     413, {"Tus-Max-Size": str(MAX_SIZE)}, f"Upload too large: at most {MAX_SIZE} bytes"),
    ("POST", "/api/uploads", {"Upload-Length": "5", "Upload-Metadata": "filename !!!!"}, None,
     400, {}, "Invalid Upload-Metadata"),
    ("POST", "/api/uploads",
     {"Upload-Length": "5", "Upload-Metadata": metadata(filename="a") + ",filename YQ=="}, None,
     400, {}, "Invalid Upload-Metadata"),
    ("HEAD", "/api/uploads/{unknown}", {}, None, 404, {}, None),
    ("HEAD", GOOD_UPLOAD, {"Tus-Resumable": None}, None, 412, {"Tus-Version": "1.0.0"}, None),
    ("HEAD", GOOD_UPLOAD, {"X-Session-Token": None}, None, 403, {}, None),
    ("PATCH", GOOD_UPLOAD, {"Upload-Offset": "0"}, b"abc", 415, {},
     "Content-Type must be application/offset+octet-stream"),
    ("PATCH", GOOD_UPLOAD, {**OFFSET_STREAM, "Upload-Offset": "0", "Cookie": None,
                            "X-Session-Token": None}, b"abc", 401, {}, "Unauthorized"),
    ("PATCH", "/api/uploads/{unknown}", {**OFFSET_STREAM, "Upload-Offset": "0"}, b"abc",
     404, {}, "Upload not found"),
    ("PATCH", GOOD_UPLOAD, {**OFFSET_STREAM}, b"abc", 400, {}, "Invalid Upload-Offset"),
    ("PATCH", GOOD_UPLOAD, {**OFFSET_STREAM, "Upload-Offset": "3"}, b"abc", 409, {},
     "Upload-Offset does not match the upload's offset"),
    ("PATCH", GOOD_UPLOAD, {**OFFSET_STREAM, "Upload-Offset": "0"}, b"x" * 11, 400, {},
     "The body goes beyond Upload-Length"),
    ("DELETE", "/api/uploads/{unknown}", {}, None, 404, {}, "Upload not found"),
    ("DELETE", GOOD_UPLOAD, {"Tus-Resumable": None}, None, 412, {"Tus-Version": "1.0.0"},
     "Unsupported tus version: 1.0.0 is required"),
    ("GET", GOOD_UPLOAD, {}, None, 405, {}, None),
]


@pytest.mark.parametrize("method,target,changes,body,status,headers,error", REFUSALS)
def test_refusals(sharing, device, method, target, changes, body, status, headers, error):
    url = upload_url(device, 10)
    target = target.format(url=url[len(device.lan):], unknown="0" * 32)
    sent = tus_headers(device)
    for name, value in changes.items():
        if value is None:
            sent.pop(name, None)
        else:
            sent[name] = value
    r = requests.request(method, device.lan + target, headers=sent, data=body, timeout=TIMEOUT)
    assert r.status_code == status
    for name, value in headers.items():
        assert r.headers[name] == value
    if method != "GET":
        assert r.headers["Tus-Resumable"] == "1.0.0"
    if error is not None:
        assert r.json() == {"error": error}
    # Nothing refused moved the live upload or left a file behind.
    assert offset_of(device, url) == 0
    assert stored(sharing) == []


def test_creation_beyond_free_space_is_refused_at_once(sharing, device):
    sharing.upload_dir.mkdir(parents=True, exist_ok=True)
    st = os.statvfs(sharing.upload_dir)
    free = st.f_bavail * st.f_frsize
    if free + 1 > MAX_SIZE:
        pytest.skip("the file system has more free space than the largest upload")
    r = create(device, free + 1 + 64 * 1024 * 1024)
    assert r.status_code == 413
    assert r.json()["error"].startswith("Not enough free space: the file needs ")
    assert staged(sharing.backend) == []


def test_upload_in_pieces_is_stored_logged_and_announced_once(sharing, device):
    events = sharing.events()
    data = os.urandom(300_000)
    r = create(device, len(data), "report (final).pdf")
    assert r.status_code == 201
    assert r.headers["Location"].startswith("/api/uploads/")
    assert len(r.headers["Location"].rsplit("/", 1)[1]) == 32
    expires = parsedate_to_datetime(r.headers["Upload-Expires"]).timestamp()
    assert abs(expires - (time.time() + 24 * 3600)) < 120
    url = device.lan + r.headers["Location"]
    for start in (0, 100_000, 200_000):
        assert stored(sharing) == []  # never visible under a final name before the end
        r = patch(device, url, start, data[start:start + 100_000])
        assert r.status_code == 204
        assert r.headers["Upload-Offset"] == str(start + 100_000)
        if start < 200_000:
            head = requests.head(url, headers=tus_headers(device), timeout=TIMEOUT)
            assert head.headers["Upload-Offset"] == str(start + 100_000)
            assert head.headers["Upload-Length"] == str(len(data))
            assert head.headers["Cache-Control"] == "no-store"
    assert stored(sharing) == ["report final.pdf"]
    assert (sharing.upload_dir / "report final.pdf").read_bytes() == data
    assert staged(sharing.backend) == []
    [record] = sharing.activity("uploads")
    assert {k: record[k] for k in ("filename", "size", "from_device")} == {
        "filename": "report final.pdf", "size": len(data), "from_device": "Test Phone"}
    assert events.next_file_events(1) == [{"action": "upload_completed",
                                           "filename": "report final.pdf",
                                           "from_device": "Test Phone", "size": len(data)}]
    assert requests.head(url, headers=tus_headers(device), timeout=TIMEOUT).status_code == 404


@pytest.mark.parametrize("filename,expected", [
    ("a.txt", ["a.txt", "a_1.txt", "a_2.txt"]),
    ("../../etc/passwd", ["....etcpasswd", "..._1.etcpasswd", "..._2.etcpasswd"]),
    (None, ["unknown", "unknown_1", "unknown_2"]),
])
def test_names_are_cleaned_and_numbered_as_on_api_upload(sharing, device, filename, expected):
    # The first copy through /api/upload, the next two through the resumable path.
    first = device.upload(("unknown" if filename is None else filename, b"0"))
    assert first.json() == {"message": f"Uploaded: {expected[0]}"}
    for number in (1, 2):
        url = upload_url(device, 1, filename)
        assert patch(device, url, 0, str(number).encode()).status_code == 204
    assert [(sharing.upload_dir / name).read_bytes() for name in expected] == [b"0", b"1", b"2"]


def test_empty_upload_is_complete_at_creation(sharing, device):
    r = create(device, 0, "empty.txt")
    assert r.status_code == 201
    assert (sharing.upload_dir / "empty.txt").read_bytes() == b""
    assert [u["filename"] for u in sharing.activity("uploads")] == ["empty.txt"]


def raw_patch_head(device, url, offset, length):
    path = url[len(device.lan):]
    return (f"PATCH {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
            f"Content-Type: application/offset+octet-stream\r\nUpload-Offset: {offset}\r\n"
            f"Content-Length: {length}\r\nCookie: session_id={device.token}\r\n"
            f"X-Session-Token: {device.token}\r\n\r\n").encode()


def patch_in_flight(device, name, data, sent):
    """An upload of `data` with a PATCH of all of it whose first `sent` bytes have arrived;
    returns the upload's address and the PATCH's open socket."""
    url = upload_url(device, len(data), name)
    s = open_lan_socket(device)
    s.sendall(raw_patch_head(device, url, 0, len(data)) + data[:sent])
    wait_until(lambda: offset_of(device, url) == sent)
    return url, s


def test_cut_off_patch_keeps_every_byte_and_resumes(sharing, device):
    data = os.urandom(1_000_000)
    url, s = patch_in_flight(device, "cut.bin", data, 321_123)
    s.close()
    time.sleep(0.2)
    assert offset_of(device, url) == 321_123
    assert stored(sharing) == []
    r = patch(device, url, 321_123, data[321_123:])
    assert (r.status_code, r.headers["Upload-Offset"]) == (204, str(len(data)))
    assert (sharing.upload_dir / "cut.bin").read_bytes() == data
    assert len(sharing.activity("uploads")) == 1


def test_second_patch_at_once_is_refused_and_nothing_is_mixed(sharing, device):
    data = os.urandom(200_000)
    url, s = patch_in_flight(device, "one.bin", data, 50_000)
    for offset in (0, 50_000):
        r = patch(device, url, offset, b"z" * 1000)
        assert r.status_code == 423
        assert r.json() == {"error": "Another request is writing to this upload"}
    s.sendall(data[50_000:])
    answer = s.recv(65536).decode()
    s.close()
    assert answer.startswith("HTTP/1.1 204")
    assert f"Upload-Offset: {len(data)}" in answer
    assert (sharing.upload_dir / "one.bin").read_bytes() == data


def test_writer_silent_for_15_seconds_is_replaced_and_writes_nothing_more(sharing, device):
    # A connection that died without closing must not lock its upload for good.
    data = os.urandom(100_000)
    url, stalled = patch_in_flight(device, "stalled.bin", data, 30_000)
    assert patch(device, url, 30_000, data[30_000:40_000]).status_code == 423
    time.sleep(15.5)
    r = patch(device, url, 30_000, data[30_000:60_000])
    assert (r.status_code, r.headers["Upload-Offset"]) == (204, "60000")
    stalled.sendall(b"x" * 70_000)  # the old writer wakes up: none of it may land anywhere
    assert stalled.recv(65536).startswith(b"HTTP/1.1 500")
    stalled.close()
    assert offset_of(device, url) == 60_000
    assert patch(device, url, 60_000, data[60_000:]).status_code == 204
    assert (sharing.upload_dir / "stalled.bin").read_bytes() == data
    assert stored(sharing) == ["stalled.bin"]


def test_another_session_may_continue_an_upload(sharing, device):
    data = b"first half|second half"
    url = upload_url(device, len(data), "shared.txt")
    assert patch(device, url, 0, data[:11]).status_code == 204
    other = sharing.approve("Other Phone")
    assert offset_of(other, url) == 11
    assert patch(other, url, 11, data[11:]).status_code == 204
    assert (sharing.upload_dir / "shared.txt").read_bytes() == data
    assert sharing.activity("uploads")[0]["from_device"] == "Other Phone"


def test_upload_directory_on_another_file_system_gets_a_copy(backend, tmp_path):
    # Partial files wait in the data directory; an upload directory elsewhere gets the file
    # copied under its final name instead of linked.
    other = Path("/dev/shm")
    if not other.is_dir() or os.stat(other).st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no second file system at hand")
    upload_dir = Path(tempfile.mkdtemp(dir=other, prefix="pontoon-test-"))
    try:
        share = Sharing(backend, upload_dir / "in", tmp_path / "out")
        share.start()
        device = share.approve()
        (upload_dir / "in" / "far.bin").write_bytes(b"taken")
        data = os.urandom(300_000)
        url = upload_url(device, len(data), "far.bin")
        assert patch(device, url, 0, data).status_code == 204
        assert (upload_dir / "in" / "far_1.bin").read_bytes() == data
        assert (upload_dir / "in" / "far.bin").read_bytes() == b"taken"
        assert staged(backend) == []
        share.close()
    finally:
        shutil.rmtree(upload_dir, ignore_errors=True)


def test_delete_cancels_and_removes_the_partial_file(sharing, device):
    url = upload_url(device, 10, "gone.txt")
    assert patch(device, url, 0, b"12345").status_code == 204
    assert len(staged(sharing.backend)) == 1
    r = requests.delete(url, headers=tus_headers(device), timeout=TIMEOUT)
    assert (r.status_code, r.headers["Tus-Resumable"]) == (204, "1.0.0")
    assert requests.head(url, headers=tus_headers(device), timeout=TIMEOUT).status_code == 404
    assert patch(device, url, 5, b"67890").status_code == 404
    assert staged(sharing.backend) == [] and stored(sharing) == []
    assert sharing.activity("uploads") == []


def test_abandoned_upload_expires(start_backend, tmp_path):
    backend = start_backend(env={**os.environ, "PONTOON_UPLOAD_EXPIRY_SECONDS": "2"})
    share = Sharing(backend, tmp_path / "in", tmp_path / "out")
    share.start()
    device = share.approve()
    url = upload_url(device, 10, "late.txt")
    r = patch(device, url, 0, b"12345")
    expires = parsedate_to_datetime(r.headers["Upload-Expires"]).timestamp()
    assert abs(expires - (time.time() + 2)) < 2
    # Progress keeps it alive past its first expiry time...
    time.sleep(1.2)
    assert patch(device, url, 5, b"6").status_code == 204
    time.sleep(1.2)
    assert offset_of(device, url) == 6
    # ...and without progress it is removed, also with nobody asking.
    wait_until(lambda: staged(backend) == [], timeout=8)
    assert requests.head(url, headers=tus_headers(device), timeout=TIMEOUT).status_code == 404
    share.close()


def test_stop_and_start_remove_partial_uploads(sharing, device):
    backend = sharing.backend
    url = upload_url(device, 10, "partial.txt")
    assert patch(device, url, 0, b"12345").status_code == 204
    assert len(staged(backend)) == 1
    assert backend.post("/internal/stop").json() == {"status": "success"}
    assert staged(backend) == []
    # Left over from a crash: removed when sharing starts again.
    (backend.data_dir / "partial-uploads" / ("f" * 32)).write_bytes(b"old")
    sharing.start()
    assert staged(backend) == []
    device = sharing.approve()
    assert requests.head(url.replace(url.split("/")[2], f"127.0.0.1:{sharing.lan_port}"),
                         headers=tus_headers(device), timeout=TIMEOUT).status_code == 404


def test_shutdown_removes_partial_uploads(sharing, device):
    url = upload_url(device, 10, "partial.txt")
    assert patch(device, url, 0, b"12345").status_code == 204
    status, _ = sharing.backend.stop()
    assert status == 0
    assert staged(sharing.backend) == []


def test_post_api_upload_is_unchanged_beside_resumable_uploads(sharing, device):
    url = upload_url(device, 10, "partial.txt")
    assert patch(device, url, 0, b"12345").status_code == 204
    r = device.upload(("plain.txt", b"plain"))
    assert (r.status_code, r.json()) == (200, {"message": "Uploaded: plain.txt"})
    assert stored(sharing) == ["plain.txt"]


# --- An independent client ----------------------------------------------------------------

TUSPY_CLIENT = textwrap.dedent("""
    import sys, time
    from tusclient import client
    endpoint, path, token, url, pause = sys.argv[1:6]
    headers = {"X-Session-Token": token, "Cookie": "session_id=" + token}
    uploader = client.TusClient(endpoint, headers=headers).uploader(
        path, url=url or None, chunk_size=64 * 1024, metadata={"filename": "movie.bin"})
    if not uploader.url:
        uploader.set_url(uploader.create_url())
    uploader.stop_at = uploader.get_file_size()
    print("url", uploader.url, "offset", uploader.offset, flush=True)
    while uploader.offset < uploader.get_file_size():
        uploader.upload_chunk()
        print("offset", uploader.offset, flush=True)
        time.sleep(float(pause))
    print("done", flush=True)
""")


def run_tuspy(device, path, url="", pause="0"):
    return subprocess.Popen(
        [sys.executable, "-c", TUSPY_CLIENT, device.lan + "/api/uploads", str(path),
         device.token, url, pause], stdout=subprocess.PIPE, text=True)


def test_tuspy_killed_mid_upload_resumes_byte_for_byte(sharing, device, tmp_path):
    events = sharing.events()
    source = tmp_path / "movie.bin"
    data = os.urandom(1_000_000)
    source.write_bytes(data)
    first = run_tuspy(device, source, pause="0.05")
    try:
        url = first.stdout.readline().split()[1]
        while int(first.stdout.readline().split()[1]) < 300_000:
            pass
    finally:
        first.kill()
        first.wait(timeout=TIMEOUT)
    offset = offset_of(device, url)
    assert 300_000 <= offset < len(data)
    assert stored(sharing) == []

    second = run_tuspy(device, source, url=url)
    out, _ = second.communicate(timeout=60)
    lines = out.splitlines()
    assert lines[0] == f"url {url} offset {offset}"  # it continued from the server's offset
    assert lines[-1] == "done" and second.returncode == 0
    assert (sharing.upload_dir / "movie.bin").read_bytes() == data
    assert [(u["filename"], u["size"]) for u in sharing.activity("uploads")] == [
        ("movie.bin", len(data))]
    assert events.next_file_events(1)[0]["filename"] == "movie.bin"
