#!/usr/bin/env python3
"""Statistics, tables and callgrind figures of bench/run.sh, which keeps to the namespace and
the processes. Each command reads what the shell gathered and prints one answer.

  stats.py rate WRK_LOG CPU_TIME UNITS_PER_SECOND "WRK_USER WRK_SYSTEM"
      "RATE CPU_US CLIENT_US" of one wrk run: requests per second, the server's CPU time per
      request in microseconds from the CPU time it used during the run (in units of which
      UNITS_PER_SECOND make a second), and wrk's own (its user and system seconds).
  stats.py round NAME ROUND A B CPU_A CPU_B
      the line of one A/B round; ratios are A/B for rates and B/A for CPU time, so that above
      1 always means A is the better.
  stats.py pairs NAME FILE
      FILE holds one "A B CPU_A CPU_B" line per round: prints the medians line, then on a
      second line "MED_A MED_B MED_RATIO MED_CPU_A MED_CPU_B MED_CPU_RATIO" for the shell.
  stats.py peer-round NAME ROUND RATE CPU_US [RATE CPU_US...]
      the line of one round of several servers, the program's first: each rate and CPU time,
      with the program's rate over each other's and their CPU time over the program's.
  stats.py peers NAME FILE
      FILE holds one "RATE CPU_US ..." line per round: prints the medians line, then on a
      second line, for the shell, each server's median rate and CPU time, then the medians of
      the rate ratios and of the CPU ratios.
  stats.py clients NAME FILE
      FILE holds one line per round of wrk's CPU time per request against each server, the
      program's first: prints their medians.
  stats.py median [VALUE...]
      the median of the values (of standard input's lines when none are given).
  stats.py posts WRK_LOG
      how many answers the last post run got, and how many of them were not 2xx.
  stats.py hyperfine JSON
      the median times of a hyperfine export, in milliseconds, one per command.
  stats.py ir CALLGRIND_OUT
      the instructions (Ir) of a callgrind dump, from its summary or totals line.
  stats.py per-request IR_LOW IR_HIGH N_LOW N_HIGH
      instructions per request: the difference of two dumps over the difference of requests.
  stats.py summary-add FILE MEASURE A B RATIO BUDGET
      adds a row to the summary; a BUDGET of the form ">=X" or "<=X" is held against RATIO,
      or against A when RATIO is "-", and gets "met" or "MISSED" beside it.
  stats.py summary FILE
      the summary table.
"""
import json
import re
import statistics
import sys

SUMMARY_HEADER = ("measure", "tavelo", "peer/ref", "ratio", "budget")


def number(text):
    return float(text)


def median(values):
    return statistics.median(number(v) for v in values)


def fmt(value):
    """A value as the tables show it: integers without a fraction, others as they come."""
    return str(int(value)) if float(value).is_integer() else f"{value:g}"


def rate(log_path, cpu_time, per_second_of_cpu, client_times):
    log = open(log_path, encoding="utf-8").read()
    # The last run in the log is the one just made.
    runs = log.split("== wrk ")
    last = runs[-1]
    per_second = re.search(r"^Requests/sec:\s+([0-9.]+)", last, re.M)
    done = re.search(r"^\s*([0-9]+) requests in ", last, re.M)
    if not per_second or not done:
        sys.exit("stats: no rate in the last wrk run")
    cpu_us = int(cpu_time) * 1e6 / int(per_second_of_cpu) / int(done.group(1))
    client_us = sum(map(float, client_times.split())) * 1e6 / int(done.group(1))
    print(per_second.group(1), f"{cpu_us:.2f}", f"{client_us:.2f}")


def round_line(name, r, a, b, ca, cb):
    a, b, ca, cb = map(number, (a, b, ca, cb))
    print(f"  {name:<8} round {int(r)}: {a:9.0f} {b:9.0f} /s  ratio {a / b:.3f} | "
          f"CPU {ca:7.1f} {cb:7.1f} us/req  ratio {cb / ca:.3f}")


def pairs(name, path):
    rounds = [line.split() for line in open(path, encoding="utf-8") if line.strip()]
    a = median(r[0] for r in rounds)
    b = median(r[1] for r in rounds)
    ratio = statistics.median(round(number(r[0]) / number(r[1]), 3) for r in rounds)
    ca = median(r[2] for r in rounds)
    cb = median(r[3] for r in rounds)
    cratio = statistics.median(round(number(r[3]) / number(r[2]), 3) for r in rounds)
    print(f"  {name:<8} median : {a:9.0f} {b:9.0f} /s  ratio {ratio:.3f} | "
          f"CPU {ca:7.1f} {cb:7.1f} us/req  ratio {cratio:.3f}")
    print(" ".join(fmt(v) for v in (a, b, ratio, ca, cb, cratio)))


def peer_ratios(values):
    """Rates, CPU times, and the program's ratios to each other server, of one round."""
    rates, cpus = values[0::2], values[1::2]
    return (rates, cpus, [rates[0] / r for r in rates[1:]], [c / cpus[0] for c in cpus[1:]])


def peer_line(name, label, rates, cpus, ratios, cratios):
    print(f"  {name:<8} {label}: " + " ".join(f"{r:9.0f}" for r in rates) + " /s  ratios " +
          " ".join(f"{x:.3f}" for x in ratios) + " | CPU " +
          " ".join(f"{c:6.1f}" for c in cpus) + " us/req  ratios " +
          " ".join(f"{x:.3f}" for x in cratios))


def peer_round(name, r, *values):
    peer_line(name, f"round {int(r)}", *peer_ratios([number(v) for v in values]))


def peers(name, path):
    rounds = [peer_ratios([number(v) for v in line.split()])
              for line in open(path, encoding="utf-8") if line.strip()]
    med = [[statistics.median(column) for column in zip(*(r[k] for r in rounds))]
           for k in range(4)]
    peer_line(name, "median ", *med)
    rates, cpus, ratios, cratios = med
    values = [v for pair in zip(rates, cpus) for v in pair] + ratios + cratios
    print(" ".join(f"{v:.3f}" for v in values))


def clients(name, path):
    rounds = [line.split() for line in open(path, encoding="utf-8") if line.strip()]
    med = [median(column) for column in zip(*rounds)]
    print(f"  {name:<8} wrk's own CPU, medians: " + " ".join(f"{v:5.1f}" for v in med) +
          " us/req (same order)")


def posts(log_path):
    log = open(log_path, encoding="utf-8").read()
    runs = [r for r in log.split("== wrk ") if r.startswith("-s bench/post.lua")]
    if not runs:
        sys.exit("stats: no post run in the wrk log")
    last = runs[-1]
    done = re.search(r"^\s*([0-9]+) requests in ", last, re.M)
    non2xx = re.search(r"Non-2xx or 3xx responses:\s*([0-9]+)", last)
    print(f"  last post run: {int(done.group(1)) if done else 0} answers, "
          f"{int(non2xx.group(1)) if non2xx else 0} of them not 2xx (429)")


def hyperfine(path):
    results = json.load(open(path, encoding="utf-8"))["results"]
    print(*(f"{r['median'] * 1000:.2f}" for r in results))


def ir(path):
    for line in open(path, encoding="utf-8"):
        m = re.match(r"^(summary|totals):\s+([0-9]+)", line)
        if m:
            print(m.group(2))
            return
    sys.exit(f"stats: no summary or totals line in {path}")


def per_request(low, high, n_low, n_high):
    print((int(high) - int(low)) // (int(n_high) - int(n_low)))


def verdict(value, budget):
    m = re.match(r"^(>=|<=)([0-9.]+)$", budget)
    if not m:
        return budget
    bound = number(m.group(2))
    ok = number(value) >= bound if m.group(1) == ">=" else number(value) <= bound
    return f"{budget} {'met' if ok else 'MISSED'}"


def summary_add(path, measure, a, b, ratio, budget):
    row = (measure, a, b, ratio, verdict(a if ratio == "-" else ratio, budget))
    with open(path, "a", encoding="utf-8") as out:
        out.write("\t".join(row) + "\n")


def summary(path):
    rows = [SUMMARY_HEADER]
    rows += [tuple(line.rstrip("\n").split("\t")) for line in open(path, encoding="utf-8")
             if line.strip()]
    for row in rows:
        print(f"{row[0]:<44} {row[1]:>14} {row[2]:>14} {row[3]:>10} {row[4]:>12}")


COMMANDS = {
    "rate": (rate, 4),
    "clients": (clients, 2),
    "round": (round_line, 6),
    "pairs": (pairs, 2),
    "posts": (posts, 1),
    "peers": (peers, 2),
    "hyperfine": (hyperfine, 1),
    "ir": (ir, 1),
    "per-request": (per_request, 4),
    "summary-add": (summary_add, 6),
    "summary": (summary, 1),
}


def main(argv):
    if len(argv) >= 5 and argv[0] == "peer-round" and len(argv) % 2 == 1:
        peer_round(*argv[1:])
        return
    if len(argv) >= 1 and argv[0] == "median":
        values = argv[1:] or [line for line in sys.stdin if line.strip()]
        print(fmt(median(values)))
        return
    if not argv or argv[0] not in COMMANDS or len(argv) - 1 != COMMANDS[argv[0]][1]:
        sys.exit(__doc__)
    COMMANDS[argv[0]][0](*argv[1:])


if __name__ == "__main__":
    main(sys.argv[1:])
