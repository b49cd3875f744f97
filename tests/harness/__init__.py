"""What the black-box suites (tests/api, tests/reliability) share about the backend process: the
binary under test, free ports in its accepted range, and telling sanitizer reports in its
standard error."""

import os
import random
import socket

BACKEND = os.path.abspath(os.environ.get("PONTOON_BACKEND", "build/pontoon-backend"))

SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")


def has_sanitizer_report(text):
    """Whether a backend's standard error holds a sanitizer report."""
    return any(mark in text for mark in SANITIZER_MARKS)


def free_port(low=7000, high=10000):
    """A port in the backend's accepted range that nothing listens on right now. The default
    range is the part of it where browsers refuse no port (they refuse 6697 and a few below)."""
    for _ in range(500):
        candidate = random.randrange(low, high + 1)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", candidate))
                return candidate
            except OSError:
                continue
    raise RuntimeError("no free port in range")
