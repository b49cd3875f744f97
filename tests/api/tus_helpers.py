"""Helpers for the resumable-upload tests: tus requests of an approved device."""

import base64

import requests

from transfer_helpers import TIMEOUT

TUS = {"Tus-Resumable": "1.0.0"}
OFFSET_STREAM = {"Content-Type": "application/offset+octet-stream"}


def metadata(**values):
    return ",".join(f"{key} {base64.b64encode(value.encode()).decode()}"
                    for key, value in values.items())


def tus_headers(device, **extra):
    return {**TUS, **device.auth(), **extra}


def create(device, length, filename="file.bin", headers=None):
    """POST /api/uploads; returns the response."""
    sent = tus_headers(device, **{"Upload-Length": str(length)})
    if filename is not None:
        sent["Upload-Metadata"] = metadata(filename=filename)
    sent.update(headers or {})
    return requests.post(device.lan + "/api/uploads", headers=sent, timeout=TIMEOUT)


def upload_url(device, length, filename="file.bin"):
    r = create(device, length, filename)
    assert r.status_code == 201, r.text
    return device.lan + r.headers["Location"]


def offset_of(device, url):
    r = requests.head(url, headers=tus_headers(device), timeout=TIMEOUT)
    assert r.status_code == 200, r.status_code
    return int(r.headers["Upload-Offset"])


def patch(device, url, offset, data, headers=None):
    sent = tus_headers(device, **OFFSET_STREAM, **{"Upload-Offset": str(offset)})
    sent.update(headers or {})
    return requests.patch(url, data=data, headers=sent, timeout=TIMEOUT)
