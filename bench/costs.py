"""Figures of the costs that grow with use: many small files, big folders, few CPUs.

Each figure runs Pontoon beside its peers in the same round, like the figures of bench.py, and
adds its rows to the same report. Called from bench.py's Bench (fig_* methods and report()).
"""

import http.client
import os
import shutil
import statistics
import subprocess
import tempfile
import time

KiB = 1024
MiB = 1024 * KiB

# The harness (bench.py, which runs as __main__), set by it before any figure runs.
H = None

SMALL_FILE = 10 * KiB
BOUNDARY = "pontoonbenchboundary7d1f"


# --------------------------------------------------------------------------------------------
# Many small files.


def multipart_body(names, data):
    """One multipart/form-data body with a part named "file" per name, each holding `data`."""
    pieces = []
    for name in names:
        pieces.append((f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
                       f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n")
                      .encode() + data + b"\r\n")
    pieces.append(f"--{BOUNDARY}--\r\n".encode())
    return b"".join(pieces)


def post_all(port, headers, bodies, timeout=120):
    """POSTs every body to `port` = (port, path) on one keep-alive connection, one after the other;
    returns the wall time. Any answer but 200 fails."""
    conn = http.client.HTTPConnection("127.0.0.1", port[0], timeout=timeout)
    h = dict(headers or {}, **{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    try:
        t0 = time.perf_counter()
        for body in bodies:
            conn.request("POST", port[1], body=body, headers=h)
            r = conn.getresponse()
            answer = r.read()
            if r.status != 200:
                raise RuntimeError(f"HTTP {r.status}: {answer[:200]!r}")
        return time.perf_counter() - t0
    finally:
        conn.close()


def small_file_receivers(bench, fs_name, root, rnd):
    """Pontoon and the aiohttp receiver, both storing below `root`; started for this round."""
    Pontoon, Server, free_port, PEERS = H.Pontoon, H.Server, H.free_port, H.PEERS
    out = []
    p = Pontoon(bench.binary, f"small-files-{fs_name}-r{rnd}", bench.files_dir,
                upload_dir=os.path.join(root, "pontoon")).start()
    if not p.approve_browser():
        p.stop()
        raise RuntimeError(f"no Pontoon session ({p.session_error})")
    out.append(("pontoon", p, (p.lan_port, "/api/upload"), p.auth_headers(), p.upload_dir))
    if "aiohttp" in bench.servers:
        d = os.path.join(root, "aiohttp")
        os.makedirs(d, exist_ok=True)
        port = free_port()
        s = Server(f"aiohttp-{fs_name}", ["/usr/bin/python3", os.path.join(
            PEERS, "aiohttp_receiver.py"), "--port", str(port), "--dir", d], port).start()
        out.append(("aiohttp", s, (port, "/upload"), None, d))
    return out


def fig_small_files(bench, rnd):
    Failed, empty_dir, log = H.Failed, H.empty_dir, H.log
    n = bench.cfg["small_files"]
    data = os.urandom(SMALL_FILE)
    names = [f"photo-{i:05d}.jpg" for i in range(n)]
    one_each = [multipart_body([name], data) for name in names]
    all_in_one = [multipart_body(names, data)]
    log(f"  {n} files of {SMALL_FILE // KiB} KiB, in {n} requests and in one request")
    for fs_name, parent in (("ext4", bench.work_dir), ("tmpfs", "/dev/shm")):
        root = tempfile.mkdtemp(prefix="pontoon-small-files-", dir=parent)
        receivers = []
        try:
            receivers = small_file_receivers(bench, fs_name, root, rnd)
            for shape, bodies in (("requests", one_each), ("one", all_in_one)):
                fig = f"small_files_{shape}_{fs_name}"
                for name, _srv, target, headers, directory in receivers:
                    try:
                        empty_dir(directory)
                        wall = post_all(target, headers, bodies)
                        stored = len(os.listdir(directory))
                        if stored != n:
                            raise Failed(f"{stored} files stored, expected {n}")
                        empty_dir(directory)
                        bench.res.add(fig, name, rnd, wall * 1000)
                        log(f"    {fs_name:5s} {shape:8s} {name:8s} {wall * 1000:9.1f} ms "
                            f"({wall / n * 1e6:7.1f} µs per file)")
                    except (Failed, RuntimeError, OSError, http.client.HTTPException) as e:
                        bench.res.fail(fig, name, rnd, str(e))
        except (RuntimeError, OSError) as e:
            for shape in ("requests", "one"):
                bench.res.fail(f"small_files_{shape}_{fs_name}", "pontoon", rnd, str(e))
        finally:
            for _name, srv, *_ in receivers:
                srv.stop()
            shutil.rmtree(root, ignore_errors=True)


# --------------------------------------------------------------------------------------------
# Big folders.


def listing_dir(files_dir, n):
    """A folder of n empty files below the shared folder, made once."""
    path = os.path.join(files_dir, f"list-{n}")
    stamp = path + ".ok"
    if os.path.exists(stamp):
        return path
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for i in range(n):
        with open(os.path.join(path, f"IMG_{i:06d}.jpg"), "wb"):
            pass
    with open(stamp, "w") as f:
        f.write("listing\n")
    return path


def get_all(port, path, headers, reps, timeout=120):
    """GETs `path` `reps` times on one keep-alive connection; the median time in ms."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    times = []
    try:
        for _ in range(reps):
            t0 = time.perf_counter()
            conn.request("GET", path, headers=headers or {})
            r = conn.getresponse()
            body = r.read()
            times.append((time.perf_counter() - t0) * 1000)
            if r.status != 200 or len(body) < 2:
                raise RuntimeError(f"HTTP {r.status} with {len(body)} bytes")
    finally:
        conn.close()
    return statistics.median(times)


def fig_listing(bench, rnd):
    Failed, log = H.Failed, H.log
    reps = bench.cfg["listing_reps"]
    log(f"  listing a folder of {', '.join(f'{n:,}' for n in bench.cfg['listing'])} entries")
    for n in bench.cfg["listing"]:
        name = os.path.basename(listing_dir(bench.files_dir, n))
        targets = [("pontoon", bench.servers["pontoon"].lan_port, f"/api/files?path={name}",
                    bench.headers_of("pontoon"))]
        if "nginx-copy" in bench.servers:
            targets.append(("nginx-autoindex-json", bench.servers["nginx-copy"].port, f"/{name}/",
                            None))
        targets.append(("python-http.server", bench.servers["python-http.server"].port,
                        f"/{name}/", None))
        for server, port, path, headers in targets:
            try:
                ms = get_all(port, path, headers, reps)
                bench.res.add(f"listing_{n}", server, rnd, ms)
                log(f"    {n:7,d} entries  {server:22s} {ms:8.2f} ms")
            except (Failed, RuntimeError, OSError, http.client.HTTPException) as e:
                bench.res.fail(f"listing_{n}", server, rnd, str(e))


# --------------------------------------------------------------------------------------------
# Few CPUs.


def fig_cores(bench, rnd):
    """/api/status and 20 concurrent downloads with the backend (and nginx) allowed 1, 2 and 4
    CPUs; wrk and curl run on other CPUs."""
    Failed, Pontoon, Server, free_port, log = H.Failed, H.Pontoon, H.Server, H.free_port, H.log
    total = os.cpu_count() or 1
    for k in bench.cfg["cores"]:
        if total < k + 2:
            log(f"  {k} allowed cores: skipped ({total} CPUs on this machine)")
            continue
        server_cpus = f"0-{k - 1}" if k > 1 else "0"
        client_cpus = f"{k}-{min(total - 1, k + 3)}"
        log(f"  server on CPUs {server_cpus}, clients on {client_cpus}")
        p = nginx = None
        try:
            p = Pontoon(bench.binary, f"cores-{k}-r{rnd}", bench.files_dir,
                        prefix=["taskset", "-c", server_cpus]).start()
            if not p.approve_browser():
                raise Failed(f"no Pontoon session ({p.session_error})")
            port = free_port()
            conf = H.nginx_config(f"nginx-cores-{k}", port, "on", workers=str(k))
            nginx = Server(f"nginx-cores-{k}", ["taskset", "-c", server_cpus, "nginx", "-p",
                                                os.path.dirname(conf), "-c", conf], port).start()
            wrk_cfg = dict(bench.cfg, wrk_prefix=["taskset", "-c", client_cpus])
            for fig, name, url, headers in (
                    ("cores_status", "pontoon", p.lan("/api/status"), p.auth_headers()),
                    ("cores_status", "nginx", f"http://127.0.0.1:{port}/"
                     f"{os.path.basename(bench.f_css)}", None)):
                rate = H.run_wrk(url, headers, wrk_cfg)
                bench.res.add(f"{fig}_{k}", name, rnd, rate)
                log(f"    {k} cores {name:8s} {rate:10.0f} req/s")
            for name, url, headers in (
                    ("pontoon", p.lan(f"/api/files/{os.path.basename(bench.f_concurrent)}"),
                     p.auth_headers()),
                    ("nginx", f"http://127.0.0.1:{port}/{os.path.basename(bench.f_concurrent)}",
                     None)):
                mibs, _ = bench.concurrent_downloads(url, headers,
                                                     prefix=["taskset", "-c", client_cpus])
                bench.res.add(f"cores_concurrent_{k}", name, rnd, mibs)
                log(f"    {k} cores {name:8s} {mibs:10.0f} MiB/s in total "
                    f"({bench.cfg['concurrent_n']} downloads)")
        except (Failed, RuntimeError, OSError, subprocess.TimeoutExpired) as e:
            bench.res.fail(f"cores_status_{k}", "pontoon", rnd, str(e))
        finally:
            for s in (p, nginx):
                if s is not None:
                    s.stop()


# --------------------------------------------------------------------------------------------
# Report rows: (figure text, server, median (min-max), cpu, ratio, target, verdict).


def _verdict(bench, judge, ratios, ok, miss_text):
    if not ratios:
        return judge(None)
    verdict = judge(ok(statistics.median(ratios)))
    if not ok(statistics.median(ratios)) and not bench.smoke:
        verdict += ": " + miss_text(statistics.median(ratios))
    return verdict


def report_rows(bench, judge):
    res, cfg, fmt3, err = bench.res, bench.cfg, H.fmt3, H._err
    rows = []
    n = cfg["small_files"]
    for fs_name in ("ext4", "tmpfs"):
        for shape, what in (("requests", f"{n} requests"), ("one", "one request")):
            fig = f"small_files_{shape}_{fs_name}"
            title = f"{n} files of 10 KiB in {what}, stored on {fs_name}"
            for server in ("pontoon", "aiohttp"):
                vals = res.values(fig, server)
                ratio, target, verdict = "", "", ""
                if server == "pontoon":
                    rr = res.ratios(fig, "pontoon", "aiohttp")
                    ratio = fmt3(rr, 2, "× aiohttp's time") if rr else ""
                    if shape == "requests":
                        target = "no slower than aiohttp"
                        verdict = _verdict(bench, judge, rr, lambda r: r <= 1.0,
                                           lambda r: f"{r:.2f}× its time")
                else:
                    ratio = "1 (reference)"
                rows.append((title, server, fmt3(vals, 1, " ms") if vals else err(res, fig, server),
                             "", ratio, target, verdict))
    for count in cfg["listing"]:
        fig = f"listing_{count}"
        title = f"Listing a folder of {count:,} entries"
        for server in ("pontoon", "nginx-autoindex-json", "python-http.server"):
            vals = res.values(fig, server)
            if not vals and not res.errors.get((fig, server)):
                continue
            ratio, target, verdict = "", "", ""
            if server == "nginx-autoindex-json":
                ratio = "1 (reference)"
            else:
                rr = res.ratios(fig, server, "nginx-autoindex-json")
                ratio = fmt3(rr, 2, "× nginx's time") if rr else ""
                if server == "pontoon":
                    target = "no slower than nginx's JSON autoindex"
                    verdict = _verdict(bench, judge, rr, lambda r: r <= 1.0,
                                       lambda r: f"{r:.2f}× its time")
            rows.append((title, server, fmt3(vals, 2, " ms") if vals else err(res, fig, server),
                         "", ratio, target, verdict))
    for k in cfg["cores"]:
        for fig, what, unit in ((f"cores_status_{k}", "GET /api/status with a token (pontoon), "
                                 "a 10 KB file (nginx), wrk", " req/s"),
                                (f"cores_concurrent_{k}",
                                 f"{cfg['concurrent_n']} concurrent downloads", " MiB/s")):
            title = f"{what}; server allowed {k} CPU{'s' if k > 1 else ''}"
            for server in ("pontoon", "nginx"):
                vals = res.values(fig, server)
                ratio, target, verdict = "", "", ""
                if server == "nginx":
                    ratio = "1 (reference)"
                else:
                    rr = res.ratios(fig, "pontoon", "nginx")
                    ratio = fmt3(rr, 2, "×") if rr else ""
                    if fig.startswith("cores_status") and k == 1:
                        target = "≥ 0.6× nginx"
                        verdict = _verdict(bench, judge, rr, lambda r: r >= 0.6,
                                           lambda r: f"{r:.2f}× is {0.6 - r:.2f} short")
                rows.append((title, server, fmt3(vals, 0, unit) if vals else err(res, fig, server),
                             "", ratio, target, verdict))
    return rows


def activity_target(bench, judge, n, times, floor, peaks):
    """Target and verdict of the activity row of n records: a transfer at 100,000 records within
    2× the bare rewrite of the file; at 1,000,000, peak memory under 32 MiB."""
    if n == 100000 and times and floor:
        r = statistics.median(times) / floor
        verdict = judge(r <= 2.0)
        return "≤ 2× the bare write + rename", verdict + ("" if r <= 2.0 or bench.smoke else
                                                          f": {r:.1f}×")
    if n == 1000000 and peaks:
        return "VmHWM < 32 MiB", judge(max(peaks) < 32) + (
            "" if max(peaks) < 32 or bench.smoke else f": {max(peaks):.1f} MiB")
    return None
