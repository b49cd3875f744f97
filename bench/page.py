"""Figures of the visitor's page in a browser: big folders in Debian's chromium.

bench/big_folder.mjs measures, for each folder size and CPU slowdown, the time from the listing's
answer to the first rows, the longest task while the rows are built and the Back click's
duration; this module runs it once per round and adds its rows to the report. Called from
bench.py's Bench (fig_big_folder, report() and expected_cells()).
"""

import json
import os
import statistics
import subprocess

# The harness (bench.py, which runs as __main__), set by it before any figure runs.
H = None

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "big_folder.mjs")
RUN_LIMIT_S = 1800

# What each case shows: its sample key, its title, and its target: the limit in ms, for the
# smaller folder (10,000 entries; the first smoke size) at 4x, or for the bigger one (100,000;
# the last smoke size) at every rate.
MEASURES = (
    ("first_rows", "first rows after the listing's answer", ("smaller", 4, 200)),
    ("longest_task", "longest task while the rows are built", ("smaller", 4, 100)),
    ("back", "Back click answered (Event Timing)", ("bigger", None, 500)),
)


def figure(size, rate):
    return f"big_folder_{size}_{rate}"


def cells(bench):
    return [(figure(n, r), "pontoon") for n in bench.cfg.get("big_folder_sizes", ())
            for r in bench.cfg.get("big_folder_rates", ())]


def fig_big_folder(bench, rnd):
    sizes, rates = bench.cfg["big_folder_sizes"], bench.cfg["big_folder_rates"]
    H.log(f"  big folders in chromium: {', '.join(f'{n:,}' for n in sizes)} entries, "
          f"CPU slowed {', '.join(f'{r}x' for r in rates)}")
    cmd = ["node", SCRIPT, "--sizes", ",".join(map(str, sizes)), "--rates", ",".join(map(str, rates))]
    env = dict(os.environ, PONTOON_BACKEND=bench.binary)
    try:
        run = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=RUN_LIMIT_S)
    except (subprocess.TimeoutExpired, OSError) as e:
        for fig, server in cells(bench):
            bench.res.fail(fig, server, rnd, str(e))
        return
    seen = set()
    for line in run.stdout.splitlines():
        try:
            case = json.loads(line)
            fig = figure(case["entries"], case["cpuSlowdown"])
            bench.res.add(fig, "pontoon", rnd, case["backClickMs"], first_rows=case["firstRowsMs"],
                          longest_task=case["longestTaskMs"], back=case["backClickMs"],
                          elements=case["elements"])
        except (ValueError, KeyError, TypeError):
            continue
        seen.add(fig)
        H.log(f"    {case['entries']:>7,} entries at {case['cpuSlowdown']}x: first rows "
              f"{case['firstRowsMs']:.0f} ms, longest task {case['longestTaskMs']:.0f} ms, "
              f"Back {case['backClickMs']:.0f} ms, {case['elements']:,} elements")
    why = (run.stderr.strip().splitlines() or [f"exit status {run.returncode}"])[-1][:200]
    for fig, server in cells(bench):
        if fig not in seen:
            bench.res.fail(fig, server, rnd, why)


def report_rows(bench, judge):
    res, fmt3, err = bench.res, H.fmt3, H._err
    rows = []
    sizes = bench.cfg.get("big_folder_sizes", ())
    for size in sizes:
        for rate in bench.cfg.get("big_folder_rates", ()):
            fig = figure(size, rate)
            for key, what, (which, at_rate, limit) in MEASURES:
                vals = res.values(fig, "pontoon", key)
                target, verdict = "", ""
                if size == (sizes[0] if which == "smaller" else sizes[-1]) and at_rate in (None, rate):
                    target = f"≤ {limit} ms"
                    verdict = judge(statistics.median(vals) <= limit if vals else None)
                    if vals and statistics.median(vals) > limit and not bench.smoke:
                        verdict += f": {statistics.median(vals) - limit:.0f} ms over"
                rows.append((f"Big folder of {size:,} entries in chromium, CPU slowed {rate}×: {what}",
                             "pontoon", fmt3(vals, 0, " ms") if vals else err(res, fig, "pontoon"),
                             "", "", target, verdict))
    return rows
