"""The owner's page and its two routes on the internal API: GET /internal/activity (the paged
transfer history) and GET /internal/qr (QR codes as SVG)."""

import json
import re
import xml.etree.ElementTree as ET

import pytest
import requests

from transfer_helpers import device, sharing  # noqa: F401 (fixtures)


def write_activity(backend, uploads, downloads):
    backend.data_dir.mkdir(parents=True, exist_ok=True)
    (backend.data_dir / "activity.json").write_text(json.dumps(
        {"uploads": [{"filename": n, "size": s, "from_device": d, "at": at}
                     for n, s, d, at in uploads],
         "downloads": [{"filename": n, "size": s, "to_device": d, "at": at}
                       for n, s, d, at in downloads]}, indent=2))


def up(name, at, size=1, device="Phone"):
    return {"at": at, "direction": "upload", "filename": name, "from_device": device,
            "size": size}


def down(name, at, size=1, device="Phone"):
    return {"at": at, "direction": "download", "filename": name, "size": size,
            "to_device": device}


T = "2026-01-01T10:00:0{}.000000"
UPLOADS = [("u3", 1, "Phone", T.format(5)), ("u2", 1, "Phone", T.format(3)),
           ("u1", 1, "Phone", T.format(1))]
DOWNLOADS = [("d2", 1, "Phone", T.format(4)), ("d1", 1, "Phone", T.format(3))]
# Newest first; at equal times the upload comes first.
MERGED = [up("u3", T.format(5)), down("d2", T.format(4)), up("u2", T.format(3)),
          down("d1", T.format(3)), up("u1", T.format(1))]


@pytest.mark.parametrize("query,offset,limit", [
    ("", 0, 50),
    ("?limit=2", 0, 2),
    ("?limit=2&offset=2", 2, 2),
    ("?limit=2&offset=4", 4, 2),
    ("?offset=5", 5, 50),
    ("?offset=999999999", 999999999, 50),
    ("?limit=0", 0, 0),
    ("?limit=500&offset=1", 1, 500),
    ("?limit=9&limit=1", 0, 1),
])
def test_activity_pages(backend, query, offset, limit):
    write_activity(backend, UPLOADS, DOWNLOADS)
    response = backend.get("/internal/activity" + query)
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "application/json"
    assert response.json() == {"entries": MERGED[offset:offset + limit], "limit": limit,
                               "offset": offset, "total": 5}


@pytest.mark.parametrize("query,problems", [
    ("?limit=501", ["limit"]),
    ("?limit=-1", ["limit"]),
    ("?limit=", ["limit"]),
    ("?limit=1.5&offset=x", ["limit", "offset"]),
    ("?offset=1000000000", ["offset"]),
    ("?offset=%2B1", ["offset"]),
])
def test_activity_refuses_bad_paging(backend, query, problems):
    response = backend.get("/internal/activity" + query)
    assert response.status_code == 400
    body = response.json()
    assert (body["message"], body["status"]) == ("Invalid paging", "error")
    assert [text.split()[0] for text in body["detail"]] == problems


def test_activity_without_a_file_or_with_a_broken_one_is_empty(backend):
    empty = {"entries": [], "limit": 50, "offset": 0, "total": 0}
    assert backend.get("/internal/activity").json() == empty
    backend.data_dir.mkdir(parents=True, exist_ok=True)
    (backend.data_dir / "activity.json").write_text("{not json")
    assert backend.get("/internal/activity").json() == empty


def test_activity_follows_transfers(sharing, device):
    assert device.upload(("a.txt", b"abc")).status_code == 200
    page = sharing.backend.get("/internal/activity").json()
    assert page["total"] == 1
    (entry,) = page["entries"]
    assert entry == up("a.txt", entry["at"], 3, "Test Phone")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}", entry["at"])


SVG = "{http://www.w3.org/2000/svg}"


@pytest.mark.parametrize("text,modules", [
    ("http://192.168.1.20:8080/", 25),  # 25 bytes: version 2 at level M
    ("x" * 1024, 121),  # version 26
    ("Grüße & <tags>", 25),  # 16 bytes of UTF-8, above the 14 of version 1
])
def test_qr_code_is_an_svg_of_the_right_version(backend, text, modules):
    response = backend.get("/internal/qr", params={"text": text})
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "image/svg+xml"
    root = ET.fromstring(response.content)
    side = modules + 8  # a quiet zone of four modules on each side
    assert root.tag == SVG + "svg" and root.get("viewBox") == f"0 0 {side} {side}"
    background, dark = list(root)
    assert (background.get("width"), background.get("fill")) == (str(side), "#fff")
    # Every run of dark modules lies inside the symbol, leaving the quiet zone white.
    runs = re.findall(r"M(\d+) (\d+)h(\d+)v1h-(\d+)z", dark.get("d"))
    assert "".join(f"M{x} {y}h{n}v1h-{m}z" for x, y, n, m in runs) == dark.get("d")
    assert all(4 <= int(x) and int(x) + int(n) <= side - 4 and 4 <= int(y) < side - 4
               and n == m for x, y, n, m in runs)
    # The finder pattern's top edge: seven dark modules at the symbol's top left corner.
    assert ("4", "4", "7", "7") in runs


@pytest.mark.parametrize("params,message", [
    ({}, "Missing text"),
    ({"text": ""}, "Missing text"),
    ({"text": "x" * 1025}, "Text too long for a QR code"),
])
def test_qr_code_refusals(backend, params, message):
    response = backend.get("/internal/qr", params=params)
    assert response.status_code == 400
    assert response.json() == {"message": message, "status": "error"}


@pytest.mark.parametrize("path,content_type,marker", [
    ("/", "text/html; charset=utf-8", b'<script src="owner.js">'),
    ("/owner.css", "text/css; charset=utf-8", b"--accent"),
    ("/owner.js", "application/javascript; charset=utf-8", b"function verificationCode"),
])
def test_owner_page_files(backend, path, content_type, marker):
    response = backend.get(path)
    assert response.status_code == 200
    assert response.headers["Content-Type"] == content_type
    assert response.headers["X-Frame-Options"] == "DENY"
    assert response.headers["Content-Security-Policy"] == "frame-ancestors 'none'"
    assert marker in response.content
    head = requests.head(backend.url(path), timeout=10)
    assert head.status_code == 200 and head.content == b""


@pytest.mark.parametrize("path", ["/", "/owner.js", "/internal/qr?text=a",
                                  "/internal/activity"])
@pytest.mark.parametrize("headers", [{"Host": "evil.example"},
                                     {"Origin": "http://evil.example"}])
def test_owner_routes_are_guarded_like_every_internal_route(backend, path, headers):
    response = backend.get(path, headers=headers)
    assert response.status_code == 403


@pytest.mark.parametrize("path", ["/index.html", "/owner.html", "/app.js", "/style.css"])
def test_other_embedded_files_are_not_served_on_the_internal_port(backend, path):
    assert backend.get(path).status_code == 404


def test_owner_files_are_not_served_on_the_lan(sharing):
    for path in ("/owner.js", "/owner.css", "/owner.html"):
        assert requests.get(sharing.lan + path, timeout=10).status_code == 404
