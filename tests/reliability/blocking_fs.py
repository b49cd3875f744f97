"""A read-only FUSE file system holding one file, slow.bin, whose reads wait: it stands for a
stalled disk (a USB drive, a network mount) in the tests. The first read creates the file
`reading` beside the mount point's control folder; every read then waits until the file
`release` exists there (at most RELEASE_TIMEOUT seconds) and returns the bytes of PATTERN.

    blocking_fs.py MOUNTPOINT CONTROL_DIR
"""

import errno
import stat
import sys
import time
from pathlib import Path

import fusepy

SIZE = 256 * 1024
RELEASE_TIMEOUT = 60


def content(offset, size):
    """Bytes [offset, offset + size) of slow.bin: byte i is i % 251."""
    end = min(offset + size, SIZE)
    return bytes(i % 251 for i in range(offset, end))


class BlockingFs(fusepy.Operations):
    def __init__(self, control):
        self.control = Path(control)
        self.started = time.time()

    def getattr(self, path, fh=None):
        times = {"st_atime": self.started, "st_mtime": self.started, "st_ctime": self.started}
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, **times}
        if path == "/slow.bin":
            return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": SIZE, **times}
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "slow.bin"]

    def read(self, path, size, offset, fh):
        (self.control / "reading").touch()
        deadline = time.monotonic() + RELEASE_TIMEOUT
        while not (self.control / "release").exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        return content(offset, size)


if __name__ == "__main__":
    mountpoint, control = sys.argv[1], sys.argv[2]
    # direct_io: every read reaches this process, none is answered from the page cache.
    fusepy.FUSE(BlockingFs(control), mountpoint, foreground=True, nothreads=False, ro=True,
                direct_io=True)
