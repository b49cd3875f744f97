"""GET and PUT /internal/send-files, and the offered mode of the LAN listing and download."""

import os

import pytest

from transfer_helpers import device, sharing  # noqa: F401 (fixtures)


def make_files(root, *relatives):
    paths = []
    for relative in relatives:
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(relative.encode())
        paths.append(path)
    return paths


def offered(answer):
    return {f["name"]: f["path"] for f in answer["files"]}


@pytest.mark.parametrize("relatives,names", [
    (["a/report.pdf", "b/report.pdf", "c/report.pdf"],
     ["report.pdf", "report_1.pdf", "report_2.pdf"]),
    (["a/archive.tar.gz", "b/archive.tar.gz"], ["archive.tar.gz", "archive.tar_1.gz"]),
    (["a/README", "a/README"], ["README", "README_1"]),
    (["a/.bashrc", "a/.bashrc"], [".bashrc", ".bashrc_1"]),
    (["a/x.txt", "b/x.txt", "c/x_1.txt"], ["x.txt", "x_1.txt", "x_1_1.txt"]),
])
def test_display_names_are_made_unique(backend, tmp_path, relatives, names):
    make_files(tmp_path, *dict.fromkeys(relatives))
    sent = [str(tmp_path / r) for r in relatives]
    answer = backend.put("/internal/send-files", json={"files": sent}).json()
    assert answer["status"] == "success"
    assert offered(answer) == dict(zip(names, sent))
    assert offered(backend.get("/internal/send-files").json()) == offered(answer)


def test_links_are_resolved_and_unusable_paths_skipped(backend, tmp_path):
    real, kept = make_files(tmp_path, "data/real.bin", "kept.txt")
    os.symlink(real, tmp_path / "link.txt")
    answer = backend.put("/internal/send-files", json={"files": [
        str(tmp_path / "link.txt"), "docs/a.txt", "", str(tmp_path / "data"),
        str(tmp_path / "missing.txt"), str(kept) + "\x00.jpg", 42, None, str(kept)],
        "other": 1}).json()
    assert answer["status"] == "success"
    assert offered(answer) == {"kept.txt": str(kept), "link.txt": str(real)}


@pytest.mark.parametrize("body", [{}, {"files": "x"}, [], "text"])
def test_offer_without_a_file_list_clears(backend, tmp_path, body):
    (path,) = make_files(tmp_path, "a.txt")
    backend.put("/internal/send-files", json={"files": [str(path)]})
    assert backend.put("/internal/send-files", json=body).json() == {"files": [],
                                                                      "status": "success"}
    assert backend.get("/internal/send-files").json() == {"files": []}


def test_offered_listing_shows_exactly_the_readable_offered_files(sharing, device, tmp_path):
    a, b, gone = make_files(tmp_path, "elsewhere/a.txt", "elsewhere/b.txt", "gone.txt")
    make_files(sharing.shared_dir, "shared.txt")
    sharing.offer(a, b, gone)
    gone.unlink()
    listing = device.list().json()
    assert sorted(e["name"] for e in listing) == ["a.txt", "b.txt"]
    first = next(e for e in listing if e["name"] == "a.txt")
    seconds, nanos = divmod(a.stat().st_mtime_ns, 10**9)
    assert first == {"isDirectory": False, "modified": seconds + nanos / 1e9, "name": "a.txt",
                     "path": "a.txt", "size": len("elsewhere/a.txt")}
    r = device.list("docs")
    assert (r.status_code, r.json()) == (400, {"error": "Invalid path"})


def test_offered_download_and_fallback_to_the_shared_folder(sharing, device, tmp_path):
    (real,) = make_files(tmp_path, "data/real.bin")
    os.symlink(real, tmp_path / "link.txt")
    make_files(sharing.shared_dir, "shared.txt", "sub/deep.txt")
    sharing.offer(tmp_path / "link.txt")

    r = device.download("link.txt")
    assert (r.status_code, r.content) == (200, b"data/real.bin")
    assert r.headers["Content-Disposition"] == 'attachment; filename="real.bin"'
    assert device.download("shared.txt").content == b"shared.txt"
    assert device.download("sub/deep.txt").content == b"sub/deep.txt"
    assert [d["filename"] for d in sharing.activity("downloads")] == ["deep.txt", "shared.txt",
                                                                      "real.bin"]


def test_an_offered_file_that_disappeared_falls_back_too(sharing, device, tmp_path):
    (outside,) = make_files(tmp_path, "a.txt")
    make_files(sharing.shared_dir, "a.txt")
    sharing.offer(outside)
    outside.unlink()
    assert device.download("a.txt").content == b"a.txt"
    assert device.list().json() == []


@pytest.mark.parametrize("route", ["/internal/start", "/internal/stop"])
def test_start_and_stop_clear_the_offer(sharing, tmp_path, route):
    (path,) = make_files(tmp_path, "a.txt")
    assert offered(sharing.offer(path)) == {"a.txt": str(path)}
    body = {"port": sharing.lan_port, "upload_dir": str(sharing.upload_dir),
            "shared_dir": str(sharing.shared_dir)}
    assert sharing.backend.post(route, json=body).json() == {"status": "success"}
    assert sharing.backend.get("/internal/send-files").json() == {"files": []}
