#!/usr/bin/env python3
"""Checks of bench/stats.py: python3 bench/stats_test.py"""
import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stats  # noqa: E402

WRK_OUTPUT = """Running 1s test @ http://127.0.0.1:18080/page.html
  2 threads and 64 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     1.20ms    0.50ms   9.00ms   80.00%
  25000 requests in 1.00s, 50.00MB read
  Non-2xx or 3xx responses: 24000
Requests/sec:  24950.12
Transfer/sec:     49.90MB
"""


def wrk(section, name, server, r, rate, cpu_us, requests=10000):
    return {"section": section, "what": "wrk", "name": name, "server": server, "round": r,
            "rate": rate, "requests": requests, "non2xx": 0, "cpu_ns": cpu_us * requests * 1000,
            "client_user_s": 0.05, "client_sys_s": 0.05}


def short_run():
    """The raw file of a run of page (two rounds), post, memory and callgrind."""
    rows = [{"what": "run", "date": "2026-12-16T03:00:00+00:00", "commit": "c0ffee",
             "local_changes": False, "cores": 2, "mem_kib": 2097152, "kernel": "6.1",
             "load": "1 1 1", "rounds": 2, "duration": 1, "cg_low": 50, "cg_high": 250,
             "held": 10000, "bin": "build-bench/tavelo", "bin_b": ""},
            {"what": "page", "bytes": 1959, "same_as_source": True}]
    # page: the program at 30000/s and 10 us a request, nginx 20000/s and 12 us, h2o 25000/s
    # and 15 us, the floor 60000/s and 5 us; round 2 the program does 36000/s.
    for r, tv in ((1, 30000), (2, 36000)):
        for server, rate, cpu in (("tavelo", tv, 10), ("nginx", 20000, 12), ("h2o", 25000, 15),
                                  ("floor", 60000, 5)):
            rows.append(wrk("page", "page", server, r, rate, cpu))
    rows.append({"section": "page", "what": "done", "name": "page"})
    for r in (1, 2):
        rows.append(wrk("post", "post", "tavelo", r, 16000, 20))
        rows.append(wrk("post", "post", "nginx", r, 20000, 12))
    rows[-2]["non2xx"] = 9000
    rows.append({"section": "post", "what": "done", "name": "post"})
    rows.append({"section": "memory", "what": "rss", "at": "start", "kib": 3000})
    for r in (1, 2):
        rows.append(wrk("memory", "memory", "held", r, 27000, 10))
        rows.append({"section": "memory", "what": "rss", "at": "held", "round": r,
                     "before_kib": 40000 + r, "after_kib": 41000 + r})
        rows.append(wrk("memory", "memory", "idle", r, 30000, 10))
    rows.append({"section": "memory", "what": "done", "name": "memory"})
    rows.append({"section": "memory", "what": "rss", "at": "after rounds", "kib": 5000,
                 "hwm_kib": 70000})
    for run in (1, 2):
        for i, kind in enumerate(stats.KINDS):
            for n in (50, 250):
                rows.append({"section": "callgrind", "what": "callgrind", "run": run,
                             "kind": kind, "n": n, "ir": 1000000 + n * 1000 * (i + 1) + run})
    rows.append({"what": "end", "load": "2 2 2"})
    return rows


class PercentileTest(unittest.TestCase):
    def test_nearest_rank(self):
        values = list(range(1, 1001))  # 1..1000
        for p, expected in ((0, 1), (50, 500), (95, 950), (99, 990), (99.9, 999),
                            (100, 1000)):
            with self.subTest(p=p):
                self.assertEqual(stats.percentile(values, p), expected)
        self.assertEqual(stats.percentile([7, 3], 50), 3)  # a measured value, not 5
        self.assertEqual(stats.percentile([4], 99), 4)

    def test_no_answer_outside_its_range(self):
        for values, p in (([], 50), ([1, 2], 100.5), ([1, 2], -1)):
            with self.subTest(values=values, p=p), self.assertRaises(ValueError):
                stats.percentile(values, p)


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.raw = os.path.join(self.dir.name, "raw.jsonl")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, rows):
        with open(self.raw, "w", encoding="utf-8") as f:
            f.writelines(json.dumps(r) + "\n" for r in rows)

    def run_command(self, *argv):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            stats.main(list(argv))
        return out.getvalue()

    def summary(self, text):
        rows = text.split("== summary")[1].splitlines()[2:]
        return {line[:44].strip(): line[44:].split(None, 3) for line in rows}

    def test_summary_figures_and_budgets(self):
        self.write(short_run())
        rows = self.summary(self.run_command("report", self.raw))
        # Medians of rates, and of the per-round ratios (30000/20000 and 36000/20000).
        self.assertEqual(rows["page GET req/s, vs nginx"],
                         ["33000.000", "20000.000", "1.650", ">=1.2 met"])
        self.assertEqual(rows["page GET req/s, vs h2o"],
                         ["33000.000", "25000.000", "1.320", ">=1.05 met"])
        self.assertEqual(rows["page GET CPU us/req, vs h2o"],
                         ["10.000", "15.000", "1.500", ">=1.0 met"])
        self.assertEqual(rows["page GET CPU us/req, vs floor"],
                         ["10.000", "5.000", "0.500", "-"])
        self.assertEqual(rows["post (mostly 429), answers/s"], ["16000", "20000", "0.8",
                                                                 ">=0.8 met"])
        self.assertEqual(rows["idle RSS after start, KiB"], ["3000", "-", "-", "<=4096 met"])
        # The largest of the samples taken before and after each held run.
        self.assertEqual(rows["RSS with 10000 idle connections, KiB"],
                         ["41002", "-", "-", "<=65536 met"])
        self.assertEqual(rows["page req/s, held vs idle"], ["27000", "30000", "0.9",
                                                             ">=0.8 met"])
        # (Ir(250) - Ir(50)) / 200 for each kind and run.
        self.assertEqual(rows["Ir per request, qr (run 1 / run 2)"], ["4000", "4000", "-", "-"])

    def test_missed_budget(self):
        rows = short_run()
        for m in rows:
            if m.get("at") == "start":
                m["kib"] = 5000
        self.write(rows)
        text = self.run_command("report", self.raw)
        self.assertEqual(self.summary(text)["idle RSS after start, KiB"][-1], "<=4096 MISSED")

    def test_progress_prints_the_report_once_as_the_run_goes(self):
        # Fed one measurement at a time, progress never prints a line that the finished
        # report does not hold at the same place: a median printed before its last round, or
        # a round before all its servers, would show here.
        live = ""
        for row in short_run():
            with open(self.raw, "a", encoding="utf-8") as f:
                f.write(json.dumps(row) + "\n")
            live += self.run_command("progress", self.raw)
        self.assertEqual(live, self.run_command("report", self.raw))
        self.assertIn("  page     median :     33000", live)
        self.assertIn("  last post run: 10000 answers, 9000 of them not 2xx (429)", live)

    def test_record_reads_wrk_and_typed_fields(self):
        out = os.path.join(self.dir.name, "wrk.out")
        with open(out, "w", encoding="utf-8") as f:
            f.write(WRK_OUTPUT)
        self.run_command("record", self.raw, "section=post", "round:=3", "url=http://x/?a=b",
                         "--wrk", out)
        self.assertEqual(stats.read_raw(self.raw), [
            {"section": "post", "round": 3, "url": "http://x/?a=b", "requests": 25000,
             "rate": 24950.12, "non2xx": 24000}])


if __name__ == "__main__":
    unittest.main()
