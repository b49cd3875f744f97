"""GET /api/files and GET /api/files/{*filepath}: listing, containment, downloads and their log."""

import hashlib
import json
import os
import random

import pytest
import requests

from transfer_helpers import TIMEOUT, Sharing, open_lan_socket
from transfer_helpers import device, sharing  # noqa: F401 (fixtures)



def make_tree(root, files):
    """Creates `files` ({relative path: bytes}) below `root`."""
    for relative, data in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def entry(name, path, size=0, directory=False, stat=None):
    seconds, nanos = divmod(stat.st_mtime_ns, 10**9)
    return {"isDirectory": directory, "modified": seconds + nanos / 1e9, "name": name,
            "path": path, "size": size}


def test_listing_sorts_by_bytes_and_leaves_out_links_and_other_kinds(sharing, device, tmp_path):
    root = sharing.shared_dir
    make_tree(root, {"b.txt": b"bb", "A.txt": b"a", ".hidden": b"", "c/inner.txt": b"x"})
    os.symlink(root / "b.txt", root / "link.txt")
    os.symlink(root / "c", root / "linkdir")
    os.mkfifo(root / "pipe")
    r = device.list()
    assert r.status_code == 200 and r.headers["content-type"] == "application/json"
    assert r.json() == [
        entry(".hidden", ".hidden", 0, stat=(root / ".hidden").stat()),
        entry("A.txt", "A.txt", 1, stat=(root / "A.txt").stat()),
        entry("b.txt", "b.txt", 2, stat=(root / "b.txt").stat()),
        entry("c", "c", 0, True, stat=(root / "c").stat()),
    ]
    assert device.list("c").json() == [
        entry("inner.txt", "c/inner.txt", 1, stat=(root / "c/inner.txt").stat())]


def test_listing_keys_are_in_byte_order_on_the_wire(sharing, device):
    make_tree(sharing.shared_dir, {"f": b"1"})
    assert device.list().text.startswith('[{"isDirectory":false,"modified":')


def test_listing_bytes_for_names_that_need_escaping_or_are_not_utf8(sharing, device):
    root = os.fsencode(sharing.shared_dir)
    names = [b'q"uote\\back', b"tab\tnew\nline\x01", "résumé 日本".encode(), b"bad\xff\xc3(",
             b"sub"]
    for name in names:
        path = os.path.join(root, name)
        if name == b"sub":
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(b"12345")
        os.utime(path, ns=(1_700_000_000_500_000_000, 1_700_000_000_500_000_000))
    expected = []
    for name in sorted(names):
        text = name.decode("utf-8", errors="replace")
        is_dir = name == b"sub"
        expected.append('{"isDirectory":%s,"modified":1700000000.5,"name":%s,"path":%s,"size":%d}' % (
            "true" if is_dir else "false", json.dumps(text, ensure_ascii=False),
            json.dumps(text, ensure_ascii=False), 0 if is_dir else 5))
    r = device.list()
    assert r.status_code == 200
    assert r.content == ("[" + ",".join(expected) + "]").encode()


@pytest.mark.parametrize("path", ["..", "/etc", "a/../../x", "a/../.."])
def test_listing_outside_the_folder_is_refused(sharing, device, path):
    r = device.list(path)
    assert (r.status_code, r.json()) == (400, {"error": "Invalid path"})


@pytest.mark.parametrize("path", ["a.txt", "missing", "missing/deeper"])
def test_listing_something_that_is_no_folder_is_empty(sharing, device, path):
    make_tree(sharing.shared_dir, {"a.txt": b"x"})
    assert device.list(path).json() == []


def test_listing_takes_the_last_path_and_decodes_plus(sharing, device):
    make_tree(sharing.shared_dir, {"my docs/x.txt": b"x", "b/y.txt": b"y"})
    r = requests.get(sharing.lan + "/api/files?path=b&path=my+docs", headers=device.auth(),
                     timeout=TIMEOUT)
    assert [e["path"] for e in r.json()] == ["my docs/x.txt"]


def test_dot_dot_inside_the_folder_lists_but_does_not_download(sharing, device):
    make_tree(sharing.shared_dir, {"a/keep": b"", "b/report.txt": b"r"})
    listed = device.list("a/../b").json()
    assert [e["path"] for e in listed] == ["a/../b/report.txt"]
    r = device.download(listed[0]["path"])
    assert (r.status_code, r.json()) == (400, {"error": "Invalid path"})


@pytest.mark.parametrize("encode", [True, False], ids=["percent-encoded", "plain slashes"])
def test_download_of_a_file_in_a_subfolder(sharing, device, encode):
    make_tree(sharing.shared_dir, {"docs/report.pdf": b"%PDF report"})
    r = device.download("docs/report.pdf", encode=encode)
    assert (r.status_code, r.content) == (200, b"%PDF report")
    assert r.headers["Content-Disposition"] == 'attachment; filename="report.pdf"'
    assert r.headers["Content-Type"] == "application/octet-stream"
    assert r.headers["Transfer-Encoding"] == "chunked"
    assert "Content-Length" not in r.headers


@pytest.mark.parametrize("name,announced", [
    ('say "hi".txt', 'say _hi_.txt'),
    ("tab\tand\x01ctl\x7f.txt", "tab_and_ctl_.txt"),
    ("line\r\nX-Injected: 1.txt", "line__X-Injected: 1.txt"),
    ("naïve résumé.txt", "naïve résumé.txt"),
])
def test_download_names_are_safe_in_content_disposition(sharing, device, name, announced):
    make_tree(sharing.shared_dir, {name: b"data"})
    r = device.download(name)
    assert r.status_code == 200
    raw = r.headers["Content-Disposition"].encode("latin-1")
    assert raw == f'attachment; filename="{announced}"'.encode()


@pytest.mark.parametrize("target,status,error", [
    ("/etc/passwd", 400, "Invalid path"),
    ("docs/../secret.txt", 400, "Invalid path"),
    ("missing.txt", 404, "File not found"),
    ("docs", 404, "File not found"),
    ("secret.txt\x00.jpg", 404, "File not found"),
])
def test_download_refusals(sharing, device, target, status, error):
    make_tree(sharing.shared_dir, {"docs/a.txt": b"a", "secret.txt": b"s"})
    r = device.download(target)
    assert (r.status_code, r.json()) == (status, {"error": error})
    assert sharing.activity("downloads") == []


def test_listing_and_download_need_a_session(sharing):
    make_tree(sharing.shared_dir, {"a.txt": b"a"})
    for path in ["/api/files", "/api/files/a.txt"]:
        r = requests.get(sharing.lan + path, headers={"Cookie": "session_id=unknown"},
                         timeout=TIMEOUT)
        assert (r.status_code, r.json()) == (401, {"error": "Unauthorized"})


def test_each_download_is_logged_and_announced_before_the_body(sharing, device):
    make_tree(sharing.shared_dir, {"docs/song.mp3": b"m" * 5000})
    events = sharing.events()
    for _ in range(2):
        assert device.download("docs/song.mp3").content == b"m" * 5000
    expected = {"action": "download_completed", "filename": "song.mp3", "size": 5000,
                "to_device": "Test Phone"}
    assert events.next_file_events(2) == [expected, expected]
    downloads = sharing.activity("downloads")
    assert [(d["filename"], d["size"], d["to_device"]) for d in downloads] == [
        ("song.mp3", 5000, "Test Phone")] * 2
    assert downloads[0]["at"] >= downloads[1]["at"]


def test_links_leaving_the_folder_are_refused_while_inner_links_work(sharing, device, tmp_path):
    root = sharing.shared_dir
    make_tree(root, {"docs/inner.txt": b"inside"})
    make_tree(tmp_path, {"private/secret.txt": b"secret"})
    os.symlink("/", root / "rootlink")
    os.symlink(tmp_path / "private/secret.txt", root / "secret.txt")
    os.symlink(tmp_path / "private", root / "private")
    os.symlink(root / "docs", root / "docs_link")
    os.symlink("docs/inner.txt", root / "inner_link.txt")

    for path in ["rootlink", "rootlink/etc", "private"]:
        r = device.list(path)
        assert (r.status_code, r.json()) == (400, {"error": "Invalid path"}), path
    for target in ["rootlink/etc/hostname", "secret.txt", "private/secret.txt"]:
        r = device.download(target)
        assert (r.status_code, r.json()) == (404, {"error": "File not found"}), target

    assert [e["path"] for e in device.list("docs_link").json()] == ["docs_link/inner.txt"]
    assert device.download("docs_link/inner.txt").content == b"inside"
    r = device.download("inner_link.txt")
    assert r.content == b"inside"
    assert r.headers["Content-Disposition"] == 'attachment; filename="inner_link.txt"'
    assert sharing.activity("downloads")[0]["filename"] == "inner_link.txt"


def test_a_shared_folder_reached_through_a_link_is_served(backend, tmp_path):
    make_tree(tmp_path / "real", {"a.txt": b"a"})
    os.symlink(tmp_path / "real", tmp_path / "alias")
    share = Sharing(backend, tmp_path / "up", tmp_path / "alias")
    share.start()
    try:
        phone = share.approve()
        assert [e["name"] for e in phone.list().json()] == ["a.txt"]
        assert phone.download("a.txt").content == b"a"
    finally:
        share.close()


def read_chunks(s):
    """Reads a chunked response; returns the head and the list of chunk data pieces."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, data = data.partition(b"\r\n\r\n")
    chunks = []
    while True:
        while b"\r\n" not in data:
            data += s.recv(65536)
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line, 16)
        while len(data) < size + 2:
            data += s.recv(65536)
        assert data[size:size + 2] == b"\r\n"
        if size == 0:
            return head, chunks
        chunks.append(data[:size])
        data = data[size + 2:]


@pytest.mark.parametrize("size", [0, 1, 4096, 3 * 4096 + 100, 1024 * 1024 + 7])
def test_chunks_on_the_wire_hold_at_most_4096_bytes(sharing, device, size):
    data = random.Random(size).randbytes(size)
    make_tree(sharing.shared_dir, {"f.bin": data})
    with open_lan_socket(device) as s:
        s.sendall(f"GET /api/files/f.bin HTTP/1.1\r\nHost: x\r\n"
                  f"Cookie: session_id={device.token}\r\n\r\n".encode())
        head, chunks = read_chunks(s)
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert all(0 < len(c) <= 4096 for c in chunks)
    assert b"".join(chunks) == data


def test_head_of_a_download_sends_no_body(sharing, device):
    make_tree(sharing.shared_dir, {"f.bin": b"x" * 10000})
    r = requests.head(sharing.lan + "/api/files/f.bin", headers=device.auth(), timeout=TIMEOUT)
    assert r.status_code == 200 and r.content == b""
    assert r.headers["Content-Disposition"] == 'attachment; filename="f.bin"'


class RandomStream:
    """`size` pseudo-random bytes generated on the fly, with their SHA-256."""

    def __init__(self, size, prefix=b"", suffix=b""):
        self.size, self.prefix, self.suffix = size, prefix, suffix
        self.digest = hashlib.sha256()

    def __len__(self):
        return len(self.prefix) + self.size + len(self.suffix)

    def __iter__(self):
        rng = random.Random(7)
        yield self.prefix
        left = self.size
        while left:
            piece = rng.randbytes(min(left, 1024 * 1024))
            self.digest.update(piece)
            left -= len(piece)
            yield piece
        yield self.suffix


def test_large_file_round_trip(sharing, device):
    size = 200 * 1024 * 1024
    boundary = "largeboundary0123456789"
    stream = RandomStream(size, (
        f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n'
        f"\r\n").encode(), f"\r\n--{boundary}--\r\n".encode())
    r = requests.post(sharing.lan + "/api/upload", data=stream, timeout=120, headers={
        "Content-Type": f"multipart/form-data; boundary={boundary}", **device.auth()})
    assert r.json() == {"message": "Uploaded: big.bin"}
    os.rename(sharing.upload_dir / "big.bin", sharing.shared_dir / "big.bin")

    received = hashlib.sha256()
    length = 0
    with device.download("big.bin", stream=True, timeout=120) as download:
        for piece in download.iter_content(1024 * 1024):
            received.update(piece)
            length += len(piece)
    assert length == size
    assert received.hexdigest() == stream.digest.hexdigest()
