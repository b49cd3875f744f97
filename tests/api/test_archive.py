"""GET /api/archive: a folder or the offered files as one streamed ZIP, read back by Info-ZIP's
unzip, Python's zipfile and 7-Zip."""

import io
import os
import shutil
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest
import requests

from test_files import make_tree, read_chunks
from transfer_helpers import TIMEOUT, Sharing, open_lan_socket
from transfer_helpers import device, sharing  # noqa: F401 (fixtures)

SANITIZED = os.environ.get("PONTOON_SANITIZED") == "1"
slow = pytest.mark.skipif(SANITIZED, reason="large archives run in the normal build only")

UTF8_FLAG = 0x800


def archive_url(device, path=None):
    return device.lan + "/api/archive" + ("" if path is None else "?path=" + requests.utils.quote(
        path, safe=""))


def fetch_archive(device, path=None):
    r = requests.get(archive_url(device, path), headers=device.auth(header=False),
                     timeout=TIMEOUT)
    assert r.status_code == 200, r.text
    return r


def save_streamed(device, path, target, timeout=300):
    """Streams the archive into `target` through curl, leaving runs of zero bytes as holes, so
    that archives of sparse files take no room. Returns the archive's length."""
    cmd = ["curl", "-sS", "--fail", "--max-time", str(timeout), "-H",
           f"Cookie: session_id={device.token}", archive_url(device, path)]
    zeros = bytes(1 << 20)
    length = 0
    with subprocess.Popen(cmd, stdout=subprocess.PIPE) as curl, open(target, "wb") as out:
        while piece := curl.stdout.read(1 << 20):
            if piece == zeros[:len(piece)]:
                out.seek(len(piece), os.SEEK_CUR)
            else:
                out.write(piece)
            length += len(piece)
        out.truncate(length)
    assert curl.returncode == 0
    return length


def run(*cmd, timeout=120):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def check_with_outside_readers(archive, extract_root):
    """unzip -t and 7z t accept the archive; returns {name: bytes} as each of the three readers
    extracts it, for the caller to compare with the source."""
    tested = run("unzip", "-t", str(archive))
    assert tested.returncode == 0 and "No errors detected" in tested.stdout, tested.stdout
    tested = run("7z", "t", str(archive))
    assert tested.returncode == 0 and "Everything is Ok" in tested.stdout, tested.stdout
    trees = {}
    for reader, cmd in (("unzip", ["unzip", "-q", str(archive), "-d"]),
                        ("7z", ["7z", "x", "-y", str(archive)])):
        target = extract_root / reader
        target.mkdir()
        out = run(*cmd, str(target)) if reader == "unzip" else run(*cmd, f"-o{target}")
        assert out.returncode == 0, out.stdout + out.stderr
        trees[reader] = read_tree(target)
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        assert all(info.flag_bits & UTF8_FLAG for info in z.infolist())
        trees["zipfile"] = {info.filename.rstrip("/"): None if info.is_dir() else z.read(info)
                            for info in z.infolist()}
    return trees


def read_tree(root):
    """{relative path: bytes, or None for a folder} below `root`."""
    tree = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            tree[os.path.relpath(os.path.join(folder, name), root)] = None
        for name in files:
            path = os.path.join(folder, name)
            tree[os.path.relpath(path, root)] = open(path, "rb").read()
    return tree


SOURCE = {
    "photos/été/café ☕.jpg": os.urandom(70000),
    "photos/été/deeper/日本語.txt": "こんにちは".encode(),
    "photos/a.txt": b"a" * 4096,
    "photos/empty.bin": b"",
    "photos/\"quoted\" name.txt": b"q",
}


def test_a_folder_reads_back_the_same_in_every_reader(sharing, device, tmp_path):
    make_tree(sharing.shared_dir, SOURCE)
    (sharing.shared_dir / "photos/empty folder").mkdir()
    r = fetch_archive(device, "photos")
    assert r.headers["Content-Type"] == "application/zip"
    assert r.headers["Content-Disposition"] == 'attachment; filename="photos.zip"'
    assert r.headers["Transfer-Encoding"] == "chunked"
    archive = tmp_path / "photos.zip"
    archive.write_bytes(r.content)
    expected = {relative: data for relative, data in SOURCE.items()}
    expected.update({"photos": None, "photos/été": None, "photos/été/deeper": None,
                     "photos/empty folder": None})
    trees = check_with_outside_readers(archive, tmp_path)
    for reader, tree in trees.items():
        assert tree == expected, reader


def test_a_reader_that_streams_from_the_start_reads_every_entry(sharing, device, tmp_path):
    # Busybox's unzip reading from a pipe goes by the local headers alone, as Java's and
    # Android's ZipInputStream do: each entry's size must be there before its data.
    make_tree(sharing.shared_dir, SOURCE)
    target = tmp_path / "streamed"
    target.mkdir()
    out = subprocess.run(["busybox", "unzip", "-"], input=fetch_archive(device, "photos").content,
                         cwd=target, capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    expected = dict(SOURCE, **{"photos": None, "photos/été": None, "photos/été/deeper": None})
    assert read_tree(target) == expected


def test_the_top_of_the_shared_folder_is_named_after_it(sharing, device, tmp_path):
    make_tree(sharing.shared_dir, {"x.txt": b"x"})
    r = fetch_archive(device)
    assert r.headers["Content-Disposition"] == 'attachment; filename="shared.zip"'
    archive = tmp_path / "all.zip"
    archive.write_bytes(r.content)
    with zipfile.ZipFile(archive) as z:
        assert z.namelist() == ["shared/", "shared/x.txt"]


def test_an_empty_folder_is_an_archive_of_that_folder_alone(sharing, device, tmp_path):
    (sharing.shared_dir / "empty").mkdir(parents=True)
    archive = tmp_path / "empty.zip"
    archive.write_bytes(fetch_archive(device, "empty").content)
    trees = check_with_outside_readers(archive, tmp_path)
    assert all(tree == {"empty": None} for tree in trees.values()), trees


def test_links_and_other_kinds_are_left_out(sharing, device, tmp_path):
    root = sharing.shared_dir
    make_tree(root, {"box/kept.txt": b"kept", "box/inner/x.txt": b"x"})
    make_tree(tmp_path, {"private/secret.txt": b"secret"})
    os.symlink(tmp_path / "private", root / "box/outside_folder")
    os.symlink(tmp_path / "private/secret.txt", root / "box/outside_file.txt")
    os.symlink("kept.txt", root / "box/inner_link.txt")
    os.symlink("/", root / "box/rootlink")
    os.mkfifo(root / "box/pipe")
    archive = tmp_path / "box.zip"
    archive.write_bytes(fetch_archive(device, "box").content)
    with zipfile.ZipFile(archive) as z:
        assert z.namelist() == ["box/", "box/inner/", "box/inner/x.txt", "box/kept.txt"]
        assert z.testzip() is None


def test_files_and_folders_keep_their_kind_and_permissions(sharing, device, tmp_path):
    make_tree(sharing.shared_dir, {"p/run.sh": b"#!/bin/sh\n", "p/sub/f": b"f"})
    os.chmod(sharing.shared_dir / "p/run.sh", 0o750)
    archive = tmp_path / "p.zip"
    archive.write_bytes(fetch_archive(device, "p").content)
    with zipfile.ZipFile(archive) as z:
        modes = {info.filename: info.external_attr >> 16 for info in z.infolist()}
    assert modes["p/run.sh"] == 0o100750
    assert modes["p/sub/"] & 0o170000 == 0o040000


def test_one_record_and_one_event_per_archive_with_its_length(sharing, device):
    make_tree(sharing.shared_dir, {"docs/a.txt": b"a" * 1000, "docs/b/c.txt": b"c"})
    events = sharing.events()
    body = fetch_archive(device, "docs").content
    expected = {"action": "download_completed", "filename": "docs.zip", "size": len(body),
                "to_device": "Test Phone"}
    assert events.next_file_events(1) == [expected]
    downloads = sharing.activity("downloads")
    assert [(d["filename"], d["size"], d["to_device"]) for d in downloads] == [
        ("docs.zip", len(body), "Test Phone")]


@pytest.mark.parametrize("path, status, error", [
    ("..", 400, "Invalid path"),
    ("/etc", 400, "Invalid path"),
    ("a/../../x", 400, "Invalid path"),
    ("outside", 400, "Invalid path"),
    ("missing", 404, "Folder not found"),
    ("a/file.txt", 404, "Folder not found"),
])
def test_refusals(sharing, device, tmp_path, path, status, error):
    make_tree(sharing.shared_dir, {"a/file.txt": b"x"})
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere", sharing.shared_dir / "outside")
    r = requests.get(archive_url(device, path), headers=device.auth(), timeout=TIMEOUT)
    assert (r.status_code, r.json()) == (status, {"error": error})
    assert sharing.activity("downloads") == []


def test_an_archive_needs_a_session(sharing):
    r = requests.get(sharing.lan + "/api/archive", headers={"Cookie": "session_id=unknown"},
                     timeout=TIMEOUT)
    assert (r.status_code, r.json()) == (401, {"error": "Unauthorized"})


def test_offered_files_make_one_archive_and_refuse_a_path(sharing, device, tmp_path):
    make_tree(tmp_path / "elsewhere", {"one.txt": b"1", "two.bin": b"22", "sub/one.txt": b"3"})
    offered = tmp_path / "elsewhere"
    assert sharing.offer(offered / "one.txt", offered / "two.bin", offered / "sub/one.txt")[
        "status"] == "success"
    r = fetch_archive(device)
    assert r.headers["Content-Disposition"] == 'attachment; filename="files.zip"'
    archive = tmp_path / "files.zip"
    archive.write_bytes(r.content)
    with zipfile.ZipFile(archive) as z:
        assert sorted((n, z.read(n)) for n in z.namelist()) == [
            ("one.txt", b"1"), ("one_1.txt", b"3"), ("two.bin", b"22")]
    r = requests.get(archive_url(device, "sub"), headers=device.auth(), timeout=TIMEOUT)
    assert (r.status_code, r.json()) == (400, {"error": "Invalid path"})


def test_chunks_on_the_wire_hold_at_most_4096_bytes(sharing, device):
    make_tree(sharing.shared_dir, {"c/big.bin": os.urandom(3 * 1024 * 1024 + 5), "c/s": b"s"})
    with open_lan_socket(device) as s:
        s.sendall(f"GET /api/archive?path=c HTTP/1.1\r\nHost: x\r\n"
                  f"Cookie: session_id={device.token}\r\n\r\n".encode())
        head, chunks = read_chunks(s)
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert all(0 < len(c) <= 4096 for c in chunks)


def test_head_sends_no_body(sharing, device):
    make_tree(sharing.shared_dir, {"h/f.bin": b"x" * 10000})
    r = requests.head(archive_url(device, "h"), headers=device.auth(), timeout=TIMEOUT)
    assert r.status_code == 200 and r.content == b""
    assert r.headers["Content-Disposition"] == 'attachment; filename="h.zip"'


@slow
def test_an_archive_over_4_gib_uses_zip64(sharing, device, tmp_path):
    big = sharing.shared_dir / "big/huge.bin"
    big.parent.mkdir(parents=True)
    with open(big, "wb") as f:
        f.truncate(4 * 1024**3 + 4097)
        f.seek(4 * 1024**3)
        f.write(b"tail")
    make_tree(sharing.shared_dir, {"big/after.txt": b"after the big one"})
    archive = tmp_path / "big.zip"
    length = save_streamed(device, "big", archive)
    assert length > 4 * 1024**3
    for cmd in (["unzip", "-t", str(archive)], ["7z", "t", str(archive)]):
        tested = run(*cmd, timeout=300)
        assert tested.returncode == 0, tested.stdout + tested.stderr
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        sizes = {info.filename: info.file_size for info in z.infolist()}
        assert sizes == {"big/": 0, "big/huge.bin": 4 * 1024**3 + 4097, "big/after.txt": 17}
        assert z.read("big/after.txt") == b"after the big one"
        with z.open("big/huge.bin") as inner:
            inner.seek(4 * 1024**3)
            assert inner.read() == b"tail" + bytes(4093)


@slow
def test_an_archive_of_more_than_65535_entries_uses_zip64(sharing, device, tmp_path):
    folder = sharing.shared_dir / "many"
    folder.mkdir(parents=True)
    count = 65_540
    for i in range(count):
        (folder / f"{i:05d}").touch()
    (folder / "last.txt").write_bytes(b"last")
    archive = tmp_path / "many.zip"
    save_streamed(device, "many", archive)
    for cmd in (["unzip", "-tq", str(archive)], ["7z", "t", str(archive)]):
        tested = run(*cmd, timeout=300)
        assert tested.returncode == 0, tested.stdout + tested.stderr
    with zipfile.ZipFile(archive) as z:
        names = z.namelist()
        assert len(names) == count + 2
        assert names[-1] == "many/last.txt" and z.read("many/last.txt") == b"last"


def test_a_folder_moved_out_and_swapped_for_a_link_while_sent_sends_nothing_from_outside(
        sharing, device, tmp_path):
    """The archive's head is out (the plan is made) and its first, large file holds the sending
    up while the client reads nothing; then the archived folder moves out of the shared folder,
    its files are replaced there, and a link to it takes its place. The files opened before stay
    what they were; none from outside is sent."""
    box = sharing.shared_dir / "box"
    fillers = {f"b{i:03}.txt": b"b" for i in range(100)}
    make_tree(box, {"a_big.bin": b"", **fillers, "z/inner.txt": b"inside"})
    with open(box / "a_big.bin", "wb") as f:
        f.truncate(64 * 1024 * 1024)  # far more than the socket buffers hold
    secret = b"SECRET-" + os.urandom(8).hex().encode()
    r = requests.get(archive_url(device, "box"), headers=device.auth(header=False), stream=True,
                     timeout=TIMEOUT)
    assert r.status_code == 200
    start = r.raw.read(4096)
    outside = tmp_path / "outside"
    os.rename(box, outside)
    for name in [*fillers, "z/inner.txt"]:
        replacement = outside / (name + ".new")
        replacement.write_bytes(secret)
        os.replace(replacement, outside / name)
    os.symlink(outside, box)
    body = start + r.raw.read()
    assert secret not in body
    archive = tmp_path / "box.zip"
    archive.write_bytes(body)
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        names = set(z.namelist())
        assert "box/a_big.bin" in names and "box/z/inner.txt" not in names
        assert all(z.read(f"box/{n}") == b"b" for n in fillers if f"box/{n}" in names)


NOBODY = 65534


@pytest.fixture
def open_dir():
    """A folder that other users may enter (the test's own tmp_path is root's alone); removed
    after every backend of the test has stopped."""
    root = Path(tempfile.mkdtemp(prefix="archive-unreadable-"))
    os.chmod(root, 0o755)
    yield root
    shutil.rmtree(root)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="needs root to run the backend as another user")
def test_a_file_that_cannot_be_read_is_left_out_and_the_others_arrive_whole(open_dir,
                                                                           start_backend):
    """Run as nobody (root reads every file), the backend meets one file it may not read."""
    root = open_dir
    data = root / "data"
    data.mkdir()
    os.chown(data, NOBODY, NOBODY)
    source = {"box/a.txt": b"a" * 5000, "box/sub/c.bin": os.urandom(70000),
              "box/locked.bin": b"private"}
    make_tree(root / "shared", source)
    os.chmod(root / "shared/box/locked.bin", 0)
    backend = start_backend(data_dir=data, env=dict(os.environ, HOME=str(root)), cwd=root,
                            prefix=["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                                    "--clear-groups"])
    share = Sharing(backend, data / "uploads", root / "shared")
    share.start()
    try:
        archive = fetch_archive(share.approve(), "box").content
    finally:
        share.close()
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        assert z.testzip() is None
        files = {n: z.read(n) for n in z.namelist() if not n.endswith("/")}
    assert files == {name: content for name, content in source.items()
                     if name != "box/locked.bin"}
