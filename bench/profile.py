#!/usr/bin/python3
"""Profiles the Pontoon backend on one benchmark workload.

  bench/profile [--tool perf|callgrind] WORKLOAD [BINARY]

WORKLOAD is one of: download (one large download), concurrent (20 at once), upload (one large
multipart upload), status (GET /api/status under wrk), css (GET /style.css under wrk),
activity (downloads with a 100,000-record activity.json), archive (a folder of 1,000 files,
1 GiB in all, as one ZIP).

perf: `perf record -e cpu-clock -g` on the running backend (a sampling profile in time, kernel
included; used where hardware counters are missing). callgrind: the backend runs under
`valgrind --tool=callgrind` on a smaller workload and the report counts instructions of the
program itself. Reports go to bench/work/profile/.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as B  # noqa: E402

OUT = os.path.join(B.WORK, "profile")


class Wrapped(B.Pontoon):
    """A backend started under a wrapper command (valgrind)."""

    def __init__(self, binary, name, shared, wrapper, activity_json=None):
        super().__init__(binary, name, shared, activity_json)
        self.argv = wrapper + self.argv


def workload(name, p, big, cfg):
    h = p.auth_headers()
    if name == "download":
        t = B.curl_download(p.lan(f"/api/files/{os.path.basename(big)}"), h, os.path.getsize(big), 900)
        return f"one download of {os.path.getsize(big) / B.MiB:.0f} MiB at {os.path.getsize(big) / B.MiB / t:.0f} MiB/s"
    elif name == "concurrent":
        url = p.lan(f"/api/files/{os.path.basename(big)}")
        threads = [threading.Thread(target=B.curl_download, args=(url, h, os.path.getsize(big), 900))
                   for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=900)
        return f"20 concurrent downloads of {os.path.getsize(big) / B.MiB:.0f} MiB"
    elif name == "upload":
        t = B.curl_upload(p.lan("/api/upload"), h, big, 1800)
        B.empty_dir(p.upload_dir)
        return f"one upload of {os.path.getsize(big) / B.MiB:.0f} MiB at {os.path.getsize(big) / B.MiB / t:.0f} MiB/s"
    elif name in ("status", "css"):
        rate = B.run_wrk(p.lan("/api/status" if name == "status" else "/style.css"), h, cfg)
        return f"{rate:.0f} requests/s for {cfg['wrk_seconds']} s ({rate * cfg['wrk_seconds']:.0f} requests)"
    elif name == "archive":
        folder = os.path.basename(big)
        length = B.zip_length(big)
        t = B.curl_download(p.lan(f"/api/archive?path={folder}"), h, length, 900)
        return f"one ZIP of {len(os.listdir(big))} files at {length / B.MiB / t:.0f} MiB/s"
    elif name == "activity":
        url = p.lan("/api/files/small-4096.bin")
        runs = cfg.get("activity_runs", 20)
        for _ in range(runs):
            B.curl_download(url, h, 4096, 120)
        return f"{runs} downloads of a 4 KiB file"
    return ""


def main():
    ap = argparse.ArgumentParser(prog="bench/profile", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", choices=("perf", "callgrind"), default="perf")
    ap.add_argument("workload", choices=("download", "concurrent", "upload", "status", "css",
                                         "activity", "archive"))
    ap.add_argument("binary", nargs="?", default=os.path.join(B.REPO, "build-bench", "pontoon-backend"))
    args = ap.parse_args()
    os.makedirs(OUT, exist_ok=True)
    os.makedirs(B.FILES, exist_ok=True)
    cg = args.tool == "callgrind"
    sizes = {"download": 64 * B.MiB if cg else B.GiB, "concurrent": 8 * B.MiB if cg else 100 * B.MiB,
             "upload": 64 * B.MiB if cg else B.GiB}
    big = None
    if args.workload in sizes:
        big = os.path.join(B.FILES, f"profile-{sizes[args.workload]}.bin")
        B.make_random_file(big, sizes[args.workload])
        B.warm(big)
    if args.workload == "archive":
        big = B.make_random_folder(os.path.join(B.FILES, "profile-folder"), 100 if cg else 1000,
                                   64 * B.MiB if cg else B.GiB)
        for path in os.listdir(big):
            B.warm(os.path.join(big, path))
    B.make_random_file(os.path.join(B.FILES, "small-4096.bin"), 4096)
    activity = B.activity_file(10000 if cg else 100000) if args.workload == "activity" else None
    tag = f"{args.workload}-{args.tool}"
    cfg = dict(B.FULL)
    p = None
    try:
        if cg:
            cgout = os.path.join(OUT, f"callgrind.{tag}.out")
            p = Wrapped(args.binary, f"profile-{tag}", B.FILES,
                        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={cgout}",
                         "--dump-instr=no"], activity)
            p.start(timeout=120)
        else:
            p = B.Pontoon(args.binary, f"profile-{tag}", B.FILES, activity).start()
        if not p.approve_browser():
            raise SystemExit(f"no session: {p.session_error}")
        if cg:
            # Count only the workload: zero the counters now, dump them after.
            subprocess.run(["callgrind_control", "--zero", str(p.pid)], timeout=60, check=False,
                           capture_output=True)
            cfg["wrk_seconds"] = 5
            cfg["activity_runs"] = 3
            what = workload(args.workload, p, big, cfg)
            subprocess.run(["callgrind_control", "--dump", str(p.pid)], timeout=120, check=False,
                           capture_output=True)
            time.sleep(1)
            p.stop()
            p = None
            dumps = sorted(f for f in os.listdir(OUT) if f.startswith(f"callgrind.{tag}.out"))
            newest = os.path.join(OUT, dumps[-1] if dumps else cgout)
            rep = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", newest],
                                 capture_output=True, text=True, timeout=300)
            path = os.path.join(OUT, f"{tag}.txt")
            with open(path, "w") as f:
                f.write(f"workload: {what}\n\n" + rep.stdout)
            print(f"workload: {what}")
            print("\n".join(rep.stdout.splitlines()[:60]))
            print(f"\nfull report: {os.path.relpath(path, B.REPO)}")
        else:
            data = os.path.join(OUT, f"perf.{tag}.data")
            rec = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "2000", "-g",
                                    "-o", data, "-p", str(p.pid)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            t0 = time.perf_counter()
            c0 = p.cpu()
            what = workload(args.workload, p, big, cfg)
            wall, cpu = time.perf_counter() - t0, p.cpu() - c0
            rec.send_signal(2)
            rec.wait(timeout=60)
            rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                                  "--sort", "dso,symbol", "-g", "none", "--percent-limit", "0.7"],
                                 capture_output=True, text=True, timeout=300)
            path = os.path.join(OUT, f"{tag}.txt")
            print(f"wall {wall:.2f} s, backend CPU {cpu:.2f} s")
            lines = [re.sub(r"\s+", " ", line).strip()[:140] for line in rep.stdout.splitlines()
                     if line.strip() and not line.startswith("#")]
            text = "\n".join(lines)
            with open(path, "w") as f:
                f.write(f"workload: {what}\nwall {wall:.2f} s, backend CPU {cpu:.2f} s\n\n" + text + "\n")
            print(f"workload: {what}")
            print(text[:6000])
            print(f"\nfull report: {os.path.relpath(path, B.REPO)}")
    finally:
        if p is not None:
            p.stop()
        B.Server.stop_all()
        if p is not None:
            shutil.rmtree(p.state, ignore_errors=True)


if __name__ == "__main__":
    main()
