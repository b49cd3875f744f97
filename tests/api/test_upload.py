"""POST /api/upload: name cleaning, collisions, refusals, multi-part bodies, interrupted and
concurrent uploads."""

import json
import os
import socket
import time

import pytest
import requests

from transfer_helpers import (TIMEOUT, multipart_body, open_lan_socket, raw_upload_head,
                              read_response, wait_until)
from transfer_helpers import device, sharing  # noqa: F401 (fixtures)


BOUNDARY = "testboundary7MA4YWxkTrZu0gW"
BOUNDARY_MESSAGE = "Invalid `boundary` for `multipart/form-data` request"


def stored(sharing):
    return sorted(os.listdir(sharing.upload_dir)) if sharing.upload_dir.exists() else []


def post_body(device, body):
    headers = {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}", **device.auth()}
    return requests.post(device.lan + "/api/upload", data=body, headers=headers, timeout=TIMEOUT)


@pytest.mark.parametrize("sent,kept", [
    ("../../etc/passwd", "....etcpasswd"),
    ("résumé 2024 (final).pdf", "résumé 2024 final.pdf"),
    ("???", "_1"),
    ("..", "._1."),
    (None, "unknown"),
    ("n" * 296 + ".txt", "n" * 200),
    ("tab\t:colon\\back/slash.txt", "tabcolonbackslash.txt"),
])
def test_file_names_are_cleaned(sharing, device, sent, kept):
    body = multipart_body(BOUNDARY, [("file", sent, b"payload")])
    r = post_body(device, body)
    assert (r.status_code, r.json()) == (200, {"message": f"Uploaded: {kept}"})
    assert stored(sharing) == [kept]
    assert (sharing.upload_dir / kept).read_bytes() == b"payload"
    assert not (sharing.upload_dir.parent / "etc").exists()


@pytest.mark.parametrize("name,expected", [
    ("a.txt", ["a.txt", "a_1.txt", "a_2.txt"]),
    ("README", ["README", "README_1", "README_2"]),
    (".bashrc", [".bashrc", ".bashrc_1", ".bashrc_2"]),
    ("archive.tar.gz", ["archive.tar.gz", "archive.tar_1.gz", "archive.tar_2.gz"]),
])
def test_colliding_names_get_numbered(sharing, device, name, expected):
    for number, final in enumerate(expected):
        r = device.upload((name, f"copy {number}".encode()))
        assert r.json() == {"message": f"Uploaded: {final}"}
    for number, final in enumerate(expected):
        assert (sharing.upload_dir / final).read_text() == f"copy {number}"


@pytest.mark.parametrize("content_type", [
    None, "text/plain", "multipart/form-data", "multipart/mixed; boundary=x",
    "multipart/form-data; boundary=",
])
def test_wrong_content_type_is_refused_before_the_session_check(sharing, content_type):
    headers = {"Cookie": "session_id=unknown", "X-Session-Token": "unknown"}
    if content_type is not None:
        headers["Content-Type"] = content_type
    r = requests.post(sharing.lan + "/api/upload", data=b"--x--\r\n", headers=headers,
                      timeout=TIMEOUT)
    assert (r.status_code, r.text) == (400, BOUNDARY_MESSAGE)
    assert r.headers["content-type"] == "text/plain; charset=utf-8"
    assert not (sharing.backend.data_dir / "sessions.json").exists()


def auth_cases(device, other):
    return {
        "no token": ({}, 401, "Unauthorized"),
        "unknown token": ({"Cookie": "session_id=nope", "X-Session-Token": "nope"}, 401,
                          "Unauthorized"),
        "cookie without header": (device.auth(header=False), 403, "CSRF check failed"),
        "header without cookie": (device.auth(cookie=False), 403, "CSRF check failed"),
        "two different sessions": ({"Cookie": f"session_id={device.token}",
                                    "X-Session-Token": other.token}, 403, "CSRF check failed"),
    }


@pytest.mark.parametrize("case", ["no token", "unknown token", "cookie without header",
                                  "header without cookie", "two different sessions"])
def test_session_and_csrf_refusals_store_nothing(sharing, device, case):
    headers, status, error = auth_cases(device, sharing.approve("Other"))[case]
    r = device.upload(("a.txt", b"data"), headers=headers)
    assert (r.status_code, r.json()) == (status, {"error": error})
    assert r.headers["content-type"] == "application/json"
    assert stored(sharing) == []


def test_refused_uploads_never_read_the_configuration(sharing, device):
    # A malformed config.json is reported each time it is read; a request refused by the session
    # or the CSRF check must not have read it.
    config = sharing.backend.data_dir / "config.json"
    good = config.read_bytes()
    cases = auth_cases(device, sharing.approve("Other"))
    config.write_text("{")
    try:
        for case in ("no token", "unknown token", "cookie without header",
                     "two different sessions"):
            headers, status, _ = cases[case]
            assert device.upload(("a.txt", b"data"), headers=headers).status_code == status
        assert "config.json" not in sharing.backend.stderr_text()
    finally:
        config.write_bytes(good)
    assert device.upload(("a.txt", b"data")).status_code == 200
    assert stored(sharing) == ["a.txt"]


@pytest.mark.parametrize("body,error", [
    (b"this is not a multipart body", "Invalid form data"),
    (b"--" + BOUNDARY.encode() + b"\r\nno colon here\r\n\r\ndata\r\n--" + BOUNDARY.encode() +
     b"--\r\n", "Invalid form data"),
    (multipart_body(BOUNDARY, [("document", "a.txt", b"not a file part")]), "No files provided"),
    (f"--{BOUNDARY}--\r\n".encode(), "No files provided"),
])
def test_bodies_without_a_storable_file_are_refused(sharing, device, body, error):
    r = post_body(device, body)
    assert (r.status_code, r.json()) == (400, {"error": error})
    assert stored(sharing) == []


def test_other_parts_are_skipped_and_two_files_are_logged_newest_first(sharing, device):
    events = sharing.events()
    body = multipart_body(BOUNDARY, [("file", "one.txt", b"first"),
                                     ("comment", None, b"ignored"),
                                     ("file", "two.bin", b"\r\n--second\r\n")])
    r = post_body(device, body)
    assert r.json() == {"message": "Uploaded: one.txt, two.bin"}
    assert stored(sharing) == ["one.txt", "two.bin"]
    assert (sharing.upload_dir / "two.bin").read_bytes() == b"\r\n--second\r\n"
    uploads = sharing.activity("uploads")
    assert [(u["filename"], u["size"], u["from_device"]) for u in uploads] == [
        ("two.bin", 12, "Test Phone"), ("one.txt", 5, "Test Phone")]
    assert all(len(u["at"]) == 26 for u in uploads)
    assert events.next_file_events(2) == [
        {"action": "upload_completed", "filename": "one.txt", "from_device": "Test Phone",
         "size": 5},
        {"action": "upload_completed", "filename": "two.bin", "from_device": "Test Phone",
         "size": 12}]


def test_chunked_request_body_is_streamed_too(sharing, device):
    payload = os.urandom(300 * 1024)
    body = multipart_body(BOUNDARY, [("file", "chunked.bin", payload)])
    r = post_body(device, (body[i:i + 7000] for i in range(0, len(body), 7000)))
    assert r.request.headers["Transfer-Encoding"] == "chunked"
    assert r.json() == {"message": "Uploaded: chunked.bin"}
    assert (sharing.upload_dir / "chunked.bin").read_bytes() == payload


@pytest.mark.parametrize("half_close", [False, True])
def test_connection_cut_in_the_second_file_keeps_only_the_first(sharing, device, half_close):
    events = sharing.events()
    second = os.urandom(256 * 1024)
    body = multipart_body(BOUNDARY, [("file", "first.txt", b"complete"),
                                     ("file", "second.bin", second)])
    cut = body.index(second) + len(second) // 2
    with open_lan_socket(device) as s:
        s.sendall(raw_upload_head(device, BOUNDARY, len(body)) + body[:cut])
        wait_until(lambda: "second.bin" in stored(sharing))
        if half_close:
            # The body ends early but the socket stays open for the answer.
            s.shutdown(socket.SHUT_WR)
            status, answer = read_response(s)
            assert status == "HTTP/1.1 500 Internal Server Error"
            assert json.loads(answer) == {
                "error": "Upload failed: write error or connection interrupted"}
    wait_until(lambda: stored(sharing) == ["first.txt"])
    # The next upload's event follows the first file's: none was sent for the cut one.
    device.upload(("marker.txt", b"m"))
    assert [e["filename"] for e in events.next_file_events(2)] == ["first.txt", "marker.txt"]
    assert [u["filename"] for u in sharing.activity("uploads")] == ["marker.txt", "first.txt"]
    assert (sharing.upload_dir / "first.txt").read_bytes() == b"complete"


def test_body_cut_during_a_skipped_part_is_invalid_form_data(sharing, device):
    body = multipart_body(BOUNDARY, [("other", None, os.urandom(64 * 1024)),
                                     ("file", "late.txt", b"never sent")])
    with open_lan_socket(device) as s:
        s.sendall(raw_upload_head(device, BOUNDARY, len(body)) + body[:32 * 1024])
        s.shutdown(socket.SHUT_WR)
        status, answer = read_response(s)
    assert (status, json.loads(answer)) == ("HTTP/1.1 400 Bad Request",
                                            {"error": "Invalid form data"})
    assert stored(sharing) == []
    assert sharing.activity("uploads") == []


def test_creation_never_follows_an_existing_link(sharing, device, tmp_path):
    sharing.upload_dir.mkdir(exist_ok=True)
    outside = tmp_path / "outside.txt"
    os.symlink(outside, sharing.upload_dir / "a.txt")
    r = device.upload(("a.txt", b"data"))
    assert r.json() == {"message": "Uploaded: a_1.txt"}
    assert not outside.exists()
    assert (sharing.upload_dir / "a_1.txt").read_bytes() == b"data"


def test_creation_failure_is_reported(sharing, device):
    sharing.upload_dir.rmdir()
    sharing.upload_dir.write_text("a file where the folder should be")
    r = device.upload(("a.txt", b"data"))
    assert (r.status_code, r.json()) == (
        500, {"error": "Write failed: Not a directory (os error 20)"})


def test_concurrent_uploads_of_one_name_all_survive(sharing, device):
    """Eight uploads of one name whose part headers complete at the same moment, so that they
    choose and create their files together; three rounds."""
    uploads = 8
    for round_number in range(3):
        name = f"same{round_number}.bin"
        header = (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="file"; '
                  f'filename="{name}"\r\n').encode()
        payloads = [bytes([65 + n]) * 65536 for n in range(uploads)]
        rests = [b"\r\n" + p + f"\r\n--{BOUNDARY}--\r\n".encode() for p in payloads]
        sockets = [open_lan_socket(device) for _ in payloads]
        try:
            for s, rest in zip(sockets, rests):
                s.sendall(raw_upload_head(device, BOUNDARY, len(header) + len(rest)) + header)
            time.sleep(0.1)  # lets the server read every request up to its part headers
            for s, rest in zip(sockets, rests):
                s.sendall(rest)
            answers = [json.loads(read_response(s)[1])["message"] for s in sockets]
        finally:
            for s in sockets:
                s.close()
        stored_names = sorted(a.removeprefix("Uploaded: ") for a in answers)
        expected = sorted([name] + [f"same{round_number}_{n}.bin" for n in range(1, uploads)])
        assert stored_names == expected
        contents = sorted((sharing.upload_dir / n).read_bytes() for n in stored_names)
        assert contents == sorted(payloads)
