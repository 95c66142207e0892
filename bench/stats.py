#!/usr/bin/env python3
"""Figures of bench/run.sh. The shell starts and stops the processes and appends one JSON line
per measurement to OUT/raw.jsonl (through "record"); everything printed about them, medians,
ratios, budgets and tables, is made here from that file alone, so that the report of an old
run can be made again from its raw file.

  stats.py report RAW
      the whole report of a run.
  stats.py progress RAW
      the lines of the report not printed yet by an earlier call (their count is kept in
      RAW.shown): the run prints its report as it goes, each line once complete.
  stats.py record RAW [--wrk FILE] [--hyperfine FILE] [--callgrind FILE] FIELD...
      appends one measurement: each FIELD is name=text or name:=JSON (a number, true...);
      --wrk adds what one wrk run's output says (requests, rate, non-2xx answers),
      --hyperfine the median time of each command of a hyperfine export, --callgrind the
      instructions (Ir) of a callgrind dump.
  stats.py first-invite        the first address of an invite list (JSON on standard input)
  stats.py quote TEXT          TEXT quoted for a URL's query
  stats.py messages            the 32 messages of 100 CJK characters that fill the feed
  stats.py words               500 blocked words of 2 to 4 characters, Latin and CJK, one a line
  stats.py feed-count FILE N   fails unless the feed in FILE holds N messages

Other scripts take percentile() from here.
"""
import json
import math
import os
import re
import statistics
import sys
import urllib.parse
from fractions import Fraction

# The budgets of the summary, by the label of its row: held against the row's ratio, or
# against its value when it has no ratio. Ratios are oriented so that above 1 the program
# does better (its rate over the other's, the other's CPU time over its own).
BUDGETS = {
    "page GET req/s, vs nginx": ">=1.2",
    "page GET req/s, vs h2o": ">=1.05",
    "page GET CPU us/req, vs h2o": ">=1.0",
    "feed GET req/s, vs nginx": ">=1.0",
    "feed GET req/s, vs h2o": ">=1.0",
    "feed GET CPU us/req, vs h2o": ">=1.0",
    "post (mostly 429), answers/s": ">=0.8",
    "qr PNG, images/s": ">=5000",
    "idle RSS after start, KiB": "<=4096",
    "RSS with {held} idle connections, KiB": "<=65536",
    "page req/s, held vs idle": ">=0.8",
    "start-up to console line, median ms": "<=5",
}

# The servers of each section's rounds, in the order of their columns; the first is the one
# the ratios are about (the program, or A of an A/B pair).
SERVERS = {
    "page": ("tavelo", "nginx", "h2o", "floor"),
    "feed": ("tavelo", "nginx", "h2o", "floor"),
    "ab": ("A", "B"),
    "post": ("tavelo", "nginx"),
    "qr": ("tavelo",),
    "threads": ("both", "one"),
    "memory": ("held", "idle"),
}
KINDS = ("page", "feed", "post", "qr")  # what callgrind measures, in this order
SUMMARY_HEADER = ("measure", "tavelo", "peer/ref", "ratio", "budget")


def percentile(values, p):
    """Nearest rank: the least value that at least p % of the values do not exceed.

    A value that was measured, never one made up between two, so that "p99 <= 800 ms" means
    what it says of the messages. p = 100 is the largest; beyond 100 there is no such value,
    and a caller asking for one has made a mistake that clamping to the largest would hide.
    The rank is worked out exactly (p as written, not as a binary fraction), so that 99.9 % of
    1000 values is the 999th and not the 1000th."""
    if not values:
        raise ValueError("percentile of no values")
    if not 0 <= p <= 100:
        raise ValueError(f"percentile {p} outside 0..100")
    s = sorted(values)
    rank = math.ceil(Fraction(str(p)) * len(s) / 100)
    return s[max(rank, 1) - 1]


def fmt(value):
    """A value as the tables show it: integers without a fraction, others as they come."""
    return str(int(value)) if float(value).is_integer() else f"{value:g}"


def verdict(value, budget):
    m = re.match(r"^(>=|<=)([0-9.]+)$", budget)
    if not m:
        return budget
    bound = float(m.group(2))
    ok = float(value) >= bound if m.group(1) == ">=" else float(value) <= bound
    return f"{budget} {'met' if ok else 'MISSED'}"


# ---- recording --------------------------------------------------------------------------

def parse_wrk(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    per_second = re.search(r"^Requests/sec:\s+([0-9.]+)", text, re.M)
    done = re.search(r"^\s*([0-9]+) requests in ", text, re.M)
    if not per_second or not done:
        sys.exit(f"stats: no rate in the wrk output {path}")
    non2xx = re.search(r"Non-2xx or 3xx responses:\s*([0-9]+)", text)
    return {"requests": int(done.group(1)), "rate": float(per_second.group(1)),
            "non2xx": int(non2xx.group(1)) if non2xx else 0}


def parse_hyperfine(path):
    with open(path, encoding="utf-8") as f:
        results = json.load(f)["results"]
    return {"commands": [r["command"] for r in results],
            "median_ms": [r["median"] * 1000 for r in results]}


def parse_callgrind(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^(summary|totals):\s+([0-9]+)", line)
            if m:
                return {"ir": int(m.group(2))}
    sys.exit(f"stats: no summary or totals line in {path}")


PARSERS = {"--wrk": parse_wrk, "--hyperfine": parse_hyperfine, "--callgrind": parse_callgrind}


def record(raw, *args):
    row = {}
    args = list(args)
    while args:
        arg = args.pop(0)
        if arg in PARSERS:
            row.update(PARSERS[arg](args.pop(0)))
        elif ":=" in arg:
            name, _, value = arg.partition(":=")
            row[name] = json.loads(value)
        elif "=" in arg:
            name, _, value = arg.partition("=")
            row[name] = value
        else:
            sys.exit(f"stats: not a field: {arg}")
    with open(raw, "a", encoding="utf-8") as out:
        out.write(json.dumps(row, ensure_ascii=False) + "\n")


# ---- the report -------------------------------------------------------------------------

def per_request_us(m):
    """The server's and wrk's CPU time per request of one wrk run, in microseconds, rounded as
    they have always been shown."""
    return (round(m["cpu_ns"] * 1e6 / 1e9 / m["requests"], 2),
            round((m["client_user_s"] + m["client_sys_s"]) * 1e6 / m["requests"], 2))


def complete_rounds(rows, name, servers):
    """{round: {server: wrk run}} of the rounds of NAME that have all their servers."""
    rounds = {}
    for m in rows:
        if m.get("what") == "wrk" and m["name"] == name:
            rounds.setdefault(m["round"], {})[m["server"]] = m
    return {r: ms for r, ms in sorted(rounds.items()) if all(s in ms for s in servers)}


class Report:
    def __init__(self, rows):
        self.rows = rows
        self.lines = []
        self.summary = []
        self.run = next((m for m in rows if m.get("what") == "run"), {})

    def out(self, line=""):
        self.lines.append(line)

    def row(self, key, a, b="-", ratio="-", **names):
        budget = BUDGETS.get(key, "-")
        self.summary.append((key.format(**names), str(a), str(b), str(ratio),
                             verdict(a if ratio == "-" else ratio, budget)))

    # Several servers one after another in each round, the program's first.
    def peers(self, rows, name, servers):
        rounds = complete_rounds(rows, name, servers)
        table = []
        for r, ms in rounds.items():
            rates = [ms[s]["rate"] for s in servers]
            cpus = [per_request_us(ms[s])[0] for s in servers]
            clients = [per_request_us(ms[s])[1] for s in servers]
            cols = (rates, cpus, [rates[0] / x for x in rates[1:]],
                    [c / cpus[0] for c in cpus[1:]])
            table.append((cols, clients))
            self.peer_line(name, f"round {r}", *cols)
        return table

    def peer_line(self, name, label, rates, cpus, ratios, cratios):
        self.out(f"  {name:<8} {label}: " + " ".join(f"{r:9.0f}" for r in rates) +
                 " /s  ratios " + " ".join(f"{x:.3f}" for x in ratios) + " | CPU " +
                 " ".join(f"{c:6.1f}" for c in cpus) + " us/req  ratios " +
                 " ".join(f"{x:.3f}" for x in cratios))

    def peer_medians(self, name, table):
        med = [[statistics.median(col) for col in zip(*(cols[k] for cols, _ in table))]
               for k in range(4)]
        self.peer_line(name, "median ", *med)
        clients = [statistics.median(col) for col in zip(*(c for _, c in table))]
        self.out(f"  {name:<8} wrk's own CPU, medians: " +
                 " ".join(f"{v:5.1f}" for v in clients) + " us/req (same order)")
        return med

    def peer_section(self, section, rows, done):
        servers = SERVERS[section]
        table = self.peers(rows, section, servers)
        if section not in done:
            return
        rates, cpus, ratios, cratios = [[f"{v:.3f}" for v in col]
                                        for col in self.peer_medians(section, table)]
        for i, peer in enumerate(servers[1:], 1):
            self.row(f"{section} GET req/s, vs {peer}", rates[0], rates[i], ratios[i - 1])
        for i, peer in enumerate(servers[1:], 1):
            self.row(f"{section} GET CPU us/req, vs {peer}", cpus[0], cpus[i], cratios[i - 1])

    # Two servers, A first in odd rounds and B in even ones. Ratios are A/B for rates and B/A
    # for CPU time, so that above 1 always means A is the better.
    def pairs(self, rows, name, section, done):
        servers = SERVERS[section]
        rounds = complete_rounds(rows, name, servers)
        table = []
        for r, ms in rounds.items():
            a, b = (ms[s]["rate"] for s in servers)
            ca, cb = (per_request_us(ms[s])[0] for s in servers)
            table.append((a, b, ca, cb))
            self.out(f"  {name:<8} round {r}: {a:9.0f} {b:9.0f} /s  ratio {a / b:.3f} | "
                     f"CPU {ca:7.1f} {cb:7.1f} us/req  ratio {cb / ca:.3f}")
        if not done:
            return None
        a, b, ca, cb = (statistics.median(col) for col in zip(*table))
        ratio = statistics.median(round(x[0] / x[1], 3) for x in table)
        cratio = statistics.median(round(x[3] / x[2], 3) for x in table)
        self.out(f"  {name:<8} median : {a:9.0f} {b:9.0f} /s  ratio {ratio:.3f} | "
                 f"CPU {ca:7.1f} {cb:7.1f} us/req  ratio {cratio:.3f}")
        return [fmt(v) for v in (a, b, ratio, ca, cb, cratio)]

    def header(self):
        run = self.run
        if not run:
            return
        self.out(f"tavelo benchmark {run['date']}")
        changes = " (with local changes to src/, pages/ or CMakeLists.txt)"
        self.out(f"commit {run['commit']}{changes if run['local_changes'] else ''}")
        self.out(f"machine: {run['cores']} cores, {run['mem_kib'] / 1048576:.1f} GiB, "
                 f"{run['kernel']}")
        self.out(f"load at start: {run['load']}")
        self.out(f"rounds {run['rounds']} x {run['duration']}s, wrk -t2 -c64; ratios measured "
                 "side by side, the order turned each round")
        for m in self.rows:
            if m.get("what") == "page":
                self.out(f"audience page as served: {m['bytes']} bytes")
                if not m["same_as_source"]:
                    self.out("note: served page differs from pages/audience.html")

    def section(self, section, rows):
        """The lines of one section, each printed once all it shows has been measured."""
        run = self.run
        done = {m["name"] for m in rows if m.get("what") == "done"}  # all rounds measured
        if section in ("page", "feed"):
            self.out({
                "page": "== page: GET the audience page: program, nginx, h2o, floor "
                        "(ratios: program to each)",
                "feed": "== feed: 32 messages of 100 CJK characters: program, nginx, h2o, "
                        "floor"}[section])
            for m in rows:
                if m.get("what") == "feed":
                    self.out(f"  feed {m['bytes']} bytes")
            self.peer_section(section, rows, done)
        elif section == "ab":
            self.out(f"== ab: program (A, {run['bin']}) vs TAVELO_BIN_B (B, {run['bin_b']}), "
                     "page, feed and post")
            for kind, unit in (("page", "req/s"), ("feed", "req/s"), ("post", "answers/s")):
                med = self.pairs(rows, f"ab-{kind}", "ab", f"ab-{kind}" in done)
                if med:
                    cpu = "CPU us/answer" if kind == "post" else "CPU us/req"
                    self.row(f"{kind} {unit}, A vs B", med[0], med[1], med[2])
                    self.row(f"{kind} {cpu}, A vs B", med[3], med[4], med[5])
            # A again, once without words and once (B) with 500 blocked.
            med = self.pairs(rows, "ab-words", "ab", "ab-words" in done)
            if med:
                self.row("post answers/s, no words vs 500 words", med[0], med[1], med[2])
                self.row("post CPU us/answer, no words vs 500", med[3], med[4], med[5])
        elif section == "post":
            self.out("== post: POST messages as fast as wrk goes (program, A) vs nginx page "
                     "GET (B)")
            med = self.pairs(rows, "post", "post", "post" in done)
            if med:
                last = [m for m in rows if m.get("what") == "wrk" and m["server"] == "tavelo"]
                self.out(f"  last post run: {last[-1]['requests']} answers, "
                         f"{last[-1]['non2xx']} of them not 2xx (429)")
                self.row("post (mostly 429), answers/s", med[0], med[1], med[2])
                self.row("post vs nginx page, CPU us/answer", med[3], med[4], med[5])
        elif section == "qr":
            self.out("== qr: PNG images per second, both cores, nothing cached")
            runs = [m for m in rows if m.get("what") == "wrk"]
            for m in runs:
                self.out(f"  qr       round {m['round']}: {m['rate']:9.0f} /s | "
                         f"CPU {per_request_us(m)[0]:7.1f} us/image")
            if "qr" in done:
                med = statistics.median(m["rate"] for m in runs)
                cpu = statistics.median(per_request_us(m)[0] for m in runs)
                # What two cores would give if the program had them to itself (wrk takes
                # some of them).
                cap = round(2e6 / cpu)
                self.out(f"  qr       median : {med:9.0f} /s | CPU {cpu:7.1f} us/image, so "
                         f"{cap} images/s on two whole cores")
                self.row("qr PNG, images/s", fmt(med))
                self.row("qr PNG, CPU us/image (2 cores: /s)", fmt(cpu), cap)
        elif section == "threads":
            self.out("== threads: program on both cores (A) vs pinned to core 0 (B), wrk "
                     "unpinned")
            med = self.pairs(rows, "page", "threads", "page" in done)
            if med:
                self.row("page, 2 cores vs 1 core, req/s", med[0], med[1], med[2])
            med = self.pairs(rows, "qr", "threads", "qr" in done)
            if med:
                self.row("qr, 2 cores vs 1 core, images/s", med[0], med[1], med[2])
        elif section == "memory":
            held = run["held"]
            self.out(f"== memory: fresh program; page rate with {held} idle connections held "
                     "(A) vs without (B)")
            rss = {m["at"]: m for m in rows if m.get("what") == "rss"}
            if "start" in rss:
                self.out(f"  idle RSS after start: {rss['start']['kib']} KiB")
            med = self.pairs(rows, "memory", "memory", "memory" in done)
            if med and "after rounds" in rss:
                # The largest sample, before or after any wrk run with the connections held.
                most = max(max(m["before_kib"], m["after_kib"]) for m in rows
                           if m.get("what") == "rss" and m["at"] == "held")
                after = rss["after rounds"]
                self.out(f"  RSS with {held} held (max of samples before and after each wrk "
                         f"run): {most} KiB")
                self.out(f"  RSS idle after the rounds: {after['kib']} KiB; peak (VmHWM) "
                         f"{after['hwm_kib']} KiB")
                self.row("idle RSS after start, KiB", rss["start"]["kib"])
                self.row("RSS with {held} idle connections, KiB", most, held=held)
                self.row("RSS idle after the held rounds, KiB", after["kib"])
                self.row("page req/s, held vs idle", med[0], med[1], med[2])
                self.row("page CPU us/request, held vs idle", med[3], med[4], med[5])
        elif section == "startup":
            self.out("== startup: spawn until the console line is read, 300 runs; then the "
                     "program is killed")
            first = {m["command"]: m for m in rows if m.get("what") == "firstline"}
            if "tavelo" in first and "echo" in first:
                p, e = first["tavelo"], first["echo"]
                self.out(f"  median {p['median_ms']:.2f} ms (least {p['least_ms']:.2f}); "
                         f"/bin/echo ready: median {e['median_ms']:.2f} ms "
                         f"(least {e['least_ms']:.2f})")
            hf = next((m for m in rows if m.get("what") == "hyperfine"), None)
            if hf and "tavelo" in first and "echo" in first:
                tv, echo = (f"{v:.2f}" for v in hf["median_ms"])
                self.out(f"  hyperfine, whole wrapper: median {tv} ms; with /bin/echo ready "
                         f"{echo} ms")
                self.row("start-up to console line, median ms", f"{p['median_ms']:.2f}",
                         f"{e['median_ms']:.2f}")
                self.row("same, hyperfine of the whole wrapper, ms", tv, echo)
        elif section == "callgrind":
            low, high = run["cg_low"], run["cg_high"]
            self.out(f"== callgrind: instructions per request = (Ir({high}) - Ir({low})) / "
                     f"{high - low}, one keep-alive connection;")
            self.out("   feed with 32 x 100 CJK characters, post answered 429")
            ir = {(m["run"], m["kind"], m["n"]): m["ir"] for m in rows
                  if m.get("what") == "callgrind"}
            per = {}
            for run_no in sorted({key[0] for key in ir}):
                if not all((run_no, k, n) in ir for k in KINDS for n in (low, high)):
                    break
                for k in KINDS:
                    per[run_no, k] = (ir[run_no, k, high] - ir[run_no, k, low]) // (high - low)
                self.out(f"  run {run_no}:" + "".join(f" {k} {per[run_no, k]}" for k in KINDS))
            if (2, KINDS[-1]) in per:
                for k in KINDS:
                    self.row(f"Ir per request, {k} (run 1 / run 2)", per[1, k], per[2, k])
        else:
            self.out(f"== {section}: (no report for this section)")

    def make(self):
        self.header()
        sections = []
        for m in self.rows:
            if m.get("section") and m["section"] not in sections:
                sections.append(m["section"])
        for section in sections:
            self.section(section, [m for m in self.rows if m.get("section") == section])
        end = next((m for m in self.rows if m.get("what") == "end"), None)
        if end:
            self.out(f"load at end: {end['load']}")
            self.out()
            self.out("== summary (medians; ratios measured side by side, same run)")
            for row in [SUMMARY_HEADER] + self.summary:
                self.out(f"{row[0]:<44} {row[1]:>14} {row[2]:>14} {row[3]:>10} {row[4]:>12}")
        return self.lines


def read_raw(raw):
    with open(raw, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def report(raw):
    print("\n".join(Report(read_raw(raw)).make()))


def progress(raw):
    lines = Report(read_raw(raw)).make()
    shown_path = raw + ".shown"
    shown = 0
    if os.path.exists(shown_path):
        with open(shown_path, encoding="utf-8") as f:
            shown = int(f.read())
    for line in lines[shown:]:
        print(line)
    with open(shown_path, "w", encoding="utf-8") as f:
        f.write(str(max(shown, len(lines))))


# ---- small helpers of the shell ---------------------------------------------------------

def first_invite():
    print((json.load(sys.stdin) or [""])[0])


def quote(text):
    print(urllib.parse.quote(text, safe=""))


def messages():
    for i in range(32):
        print("".join(chr(0x4E00 + (i * 100 + j) * 7 % 20000) for j in range(100)))


def words():
    """Short words are the dearest for a matcher that tries each: many, and each a likely start."""
    for i in range(500):
        n = 2 + i % 3
        if i % 2:
            print("".join(chr(0x4E00 + (i * 31 + j * 7) % 20000) for j in range(n)))
        else:
            print("".join(chr(ord("a") + (i * 7 + j * 3) % 26) for j in range(n)))


def feed_count(path, n):
    with open(path, encoding="utf-8") as f:
        feed = json.load(f)
    if len(feed["Messages"]) != int(n):
        sys.exit(f"stats: the feed holds {len(feed['Messages'])} messages (Seq {feed['Seq']}), "
                 f"not {n}")


COMMANDS = {
    "report": (report, 1),
    "progress": (progress, 1),
    "first-invite": (first_invite, 0),
    "quote": (quote, 1),
    "messages": (messages, 0),
    "words": (words, 0),
    "feed-count": (feed_count, 2),
}


def main(argv):
    if len(argv) >= 2 and argv[0] == "record":
        record(*argv[1:])
        return
    if not argv or argv[0] not in COMMANDS or len(argv) - 1 != COMMANDS[argv[0]][1]:
        sys.exit(__doc__)
    COMMANDS[argv[0]][0](*argv[1:])


if __name__ == "__main__":
    main(sys.argv[1:])
