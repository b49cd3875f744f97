"""Uploads with a relative path (the files of a folder chosen or dropped in the page): the tree
is recreated below the upload directory, never above it and never through a link."""

import os

import pytest
import requests

from transfer_helpers import TIMEOUT
from transfer_helpers import device, sharing  # noqa: F401 (fixtures)
from tus_helpers import TUS, metadata, patch


def upload_with_path(device, data, relative_path, filename="ignored.bin"):
    """A whole resumable upload whose metadata carries `relative_path`; the stored name."""
    headers = {**TUS, **device.auth(), "Upload-Length": str(len(data)),
               "Upload-Metadata": metadata(filename=filename, relativePath=relative_path)}
    r = requests.post(device.lan + "/api/uploads", headers=headers, timeout=TIMEOUT)
    assert r.status_code == 201, r.text
    if data:
        r = patch(device, device.lan + r.headers["Location"], 0, data)
        assert r.status_code == 204, r.text


def tree(root):
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, name), root) for name in files]
    return sorted(found)


# The relative path sent, and where the file lands below the upload directory.
PATHS = [
    ("top/mid/low/a.txt", "top/mid/low/a.txt"),
    ("../../escape.txt", "escape.txt"),
    ("../../../../tmp/x/escape.txt", "tmp/x/escape.txt"),
    ("/etc/cron.d/job", "etc/cron.d/job"),
    ("a/../../b/c.txt", "a/b/c.txt"),
    ("..\\..\\win.txt", "win.txt"),
    ("Fotos: 2024?/été*/x.jpg", "Fotos 2024/été/x.jpg"),
    ("./././f.txt", "f.txt"),
]


@pytest.mark.parametrize("sent, landed", PATHS)
def test_the_tree_stays_below_the_upload_directory(sharing, device, tmp_path, sent, landed):
    # Around the upload directory: the shared folder and a sibling that a climbing path would
    # reach; neither gains anything.
    (tmp_path / "tmp").mkdir()
    others = [tmp_path / "tmp", sharing.shared_dir]
    upload_with_path(device, b"data", sent)
    assert tree(sharing.upload_dir) == [landed]
    assert all(tree(other) == [] for other in others)
    assert sharing.activity("uploads")[0]["filename"] == landed


def test_each_file_is_logged_and_announced_with_its_stored_path(sharing, device):
    events = sharing.events()
    upload_with_path(device, b"one", "trip/day 1/a.jpg")
    upload_with_path(device, b"two", "trip/day 1/a.jpg")
    assert [e["filename"] for e in events.next_file_events(2)] == [
        "trip/day 1/a.jpg", "trip/day 1/a_1.jpg"]
    assert tree(sharing.upload_dir) == ["trip/day 1/a.jpg", "trip/day 1/a_1.jpg"]


def test_a_link_in_the_upload_directory_is_never_followed(sharing, device, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    sharing.upload_dir.mkdir(parents=True, exist_ok=True)
    os.symlink(outside, sharing.upload_dir / "link")
    (sharing.upload_dir / "plain").write_bytes(b"p")
    upload_with_path(device, b"x", "link/f.txt")
    upload_with_path(device, b"y", "plain/g.txt")
    assert os.listdir(outside) == []
    assert tree(sharing.upload_dir) == ["link_1/f.txt", "plain", "plain_1/g.txt"]


def test_without_a_relative_path_uploads_are_as_before(sharing, device):
    headers = {**TUS, **device.auth(), "Upload-Length": "2",
               "Upload-Metadata": metadata(filename="plain.txt")}
    r = requests.post(device.lan + "/api/uploads", headers=headers, timeout=TIMEOUT)
    assert patch(device, device.lan + r.headers["Location"], 0, b"ok").status_code == 204
    assert tree(sharing.upload_dir) == ["plain.txt"]


def test_an_empty_file_of_a_folder_lands_at_its_creation(sharing, device):
    upload_with_path(device, b"", "tree/sub/empty.txt")
    assert tree(sharing.upload_dir) == ["tree/sub/empty.txt"]
