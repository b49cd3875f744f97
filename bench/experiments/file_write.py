#!/usr/bin/python3
"""What storing an upload costs the file system: 1 GiB written in 1 MiB pieces into a new file in
bench/work, plainly and with the space reserved 64 MiB ahead (posix_fallocate, and fallocate with
FALLOC_FL_KEEP_SIZE followed by ftruncate to the final size). Prints CPU seconds per GiB of this
process (user + system) and the write rate, round by round.

  bench/experiments/file_write.py [ROUNDS]
"""
import ctypes
import os
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.path.join(os.path.dirname(HERE), "work")
MiB = 1 << 20
STEP = 64 * MiB
libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
FALLOC_FL_KEEP_SIZE = 1


def write_file(mode, piece):
    path = os.path.join(WORK, "file-write-experiment.bin")
    r0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    for i in range(1024):
        off = i * MiB
        if off % STEP == 0:
            if mode == "posix_fallocate":
                os.posix_fallocate(fd, off, STEP)
            elif mode == "keep_size":
                if libc.fallocate(fd, FALLOC_FL_KEEP_SIZE, off, STEP) != 0:
                    raise OSError(ctypes.get_errno(), "fallocate")
        os.write(fd, piece)
    os.ftruncate(fd, 1024 * MiB)
    os.close(fd)
    r1, t1 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    os.remove(path)
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    return cpu, 1024 / (t1 - t0)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    os.makedirs(WORK, exist_ok=True)
    piece = os.urandom(MiB)
    modes = ("plain", "posix_fallocate", "keep_size")
    res = {m: [] for m in modes}
    for _ in range(rounds):
        for m in modes:
            res[m].append(write_file(m, piece))
    for m in modes:
        cpus = sorted(r[0] for r in res[m])
        rates = sorted(r[1] for r in res[m])
        print(f"{m:16s} CPU {cpus[len(cpus) // 2]:.2f} s/GiB ({cpus[0]:.2f}–{cpus[-1]:.2f})  "
              f"{rates[len(rates) // 2]:.0f} MiB/s ({rates[0]:.0f}–{rates[-1]:.0f})")


if __name__ == "__main__":
    main()
