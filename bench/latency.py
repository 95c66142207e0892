#!/usr/bin/env python3
"""Figures and plot of the send-to-screen latency runs of bench/latency.mjs.

Usage: bench/latency.py OUTDIR [PNG]
Reads OUTDIR/loopback.txt and OUTDIR/delayed.txt (one latency in ms a line), prints p50, p95,
p99 and the maximum of each with the loopback budgets, and, given PNG, draws both distributions
(share of messages on the stage within a time) into it with gnuplot.
"""
import subprocess
import sys

from stats import percentile  # bench/stats.py, beside this script

BUDGETS = {"p95": 600, "p99": 800}  # loopback only


def main():
    out = sys.argv[1]
    png = sys.argv[2] if len(sys.argv) > 2 else None
    runs = {}
    for name in ("loopback", "delayed"):
        with open(f"{out}/{name}.txt") as f:
            runs[name] = [float(line) for line in f if line.strip()]
    print(f"{'run':<34} {'n':>4} {'p50':>6} {'p95':>6} {'p99':>6} {'max':>6} {'min':>6}  (ms)")
    labels = {"loopback": "loopback", "delayed": "300 ms ± 200 ms added each way"}
    for name, v in runs.items():
        print(f"{labels[name]:<34} {len(v):>4} {percentile(v, 50):>6.0f} {percentile(v, 95):>6.0f} "
              f"{percentile(v, 99):>6.0f} {max(v):>6.0f} {min(v):>6.0f}")
    loop = runs["loopback"]
    for key, budget in BUDGETS.items():
        value = percentile(loop, int(key[1:]))
        print(f"loopback {key} {value:.0f} ms, budget {budget} ms: {'met' if value <= budget else 'MISSED'}")

    if not png:
        return
    # One step curve per run: the share of messages that had reached the stage within x ms.
    data = {}
    for name, v in runs.items():
        s = sorted(v)
        data[name] = "\n".join(f"{x:.1f} {(i + 1) / len(s):.4f}" for i, x in enumerate(s)) + "\ne\n"
    script = f"""
set terminal pngcairo size 720,400 font ",10"
set output "{png}"
set title "Send-to-screen latency: POST answered 204 to span on the stage ({len(loop)} + {len(runs['delayed'])} messages)"
set xlabel "latency (ms)"
set ylabel "share of messages on the stage"
set yrange [0:1.02]
set xrange [0:*]
set key bottom right
set grid
set arrow from 600, graph 0 to 600, graph 1 nohead dashtype 2 lc rgb "#888888"
set arrow from 800, graph 0 to 800, graph 1 nohead dashtype 3 lc rgb "#888888"
set label "p95 budget" at 610, graph 0.62
set label "p99 budget" at 810, graph 0.54
plot "-" using 1:2 with steps lw 2 title "loopback", \\
     "-" using 1:2 with steps lw 2 title "300 ms ± 200 ms added each way"
"""
    subprocess.run(["gnuplot"], input=script + data["loopback"] + data["delayed"], text=True,
                   check=True)


if __name__ == "__main__":
    main()
