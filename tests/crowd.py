#!/usr/bin/env python3
"""A hall full of phones against the real program, and the console that watches it.

Three modes, run by tests/crowd.sh:

  hall INVITE OUT     in the hall's namespace: PHONES phones (asyncio connections in this one
                      process, each from an address of its own) each open a connection to the invite
                      address within JOIN seconds,
                      fetch the audience page on it, then post a message every 5 to 20 s at random
                      until DURATION seconds have passed. Writes a JSON summary to OUT.
  console URL OUT     in the program's namespace: reads the invite list (its first entry goes to
                      standard output), then polls the feed as the console page does, 450 ms
                      after each poll has ended, until SIGTERM; then one last read. Writes a JSON
                      summary to OUT.
  report HALL CONSOLE PEAK_RSS_KIB
                      prints the figures and checks them; exit status 1 when a check fails.

Every connection goes to the addresses it is given (the program's private address inside the
test's namespaces, or 127.0.0.1); counts and times are bounded.
"""
import asyncio
import json
import os
import random
import resource
import signal
import sys
import time
from urllib.parse import urlsplit

# The benchmark's percentile, so that a p99 means the same here as there.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from stats import percentile  # noqa: E402

PHONES = int(os.environ.get("PHONES", "2000"))
JOIN = float(os.environ.get("JOIN", "10"))  # every phone has its page within this many seconds
DURATION = float(os.environ.get("DURATION", "120"))  # posting phase, from the first join
ANSWER_LIMIT = 10.0  # seconds a phone waits for any answer before it counts as unanswered
IDLE_LIMIT = 20.0  # the program closes a keep-alive connection idle this long


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def read_answer(reader):
    """One HTTP/1.1 answer: (status, body). Raises on a closed or malformed stream."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = await reader.readexactly(length) if length else b""
    return status, body


def phone_address(number):
    """Each phone's own address, as phones in a hall have: 10.78.x.y on the hall's loopback,
    routed to the hall through its veth end (tests/crowd.sh)."""
    return f"10.78.{number // 250}.{number % 250 + 1}"


class Phone:
    """One audience member: one keep-alive connection, reopened only when the program closed it
    or it sat near the idle limit (as a browser drops a stale pooled connection)."""

    def __init__(self, hall, number):
        self.hall = hall
        self.number = number
        self.reader = self.writer = None
        self.last_answer = 0.0

    async def connect(self):
        h = self.hall
        self.reader, self.writer = await asyncio.open_connection(
            h.host, h.port, local_addr=(phone_address(self.number), 0))
        self.last_answer = time.monotonic()

    def close(self):
        if self.writer:
            self.writer.close()
        self.reader = self.writer = None

    async def exchange(self, raw):
        self.writer.write(raw)
        await self.writer.drain()
        answer = await read_answer(self.reader)
        self.last_answer = time.monotonic()
        return answer

    async def run(self, join_at, end_at):
        h = self.hall
        await asyncio.sleep(max(0.0, join_at - time.monotonic()))
        started = time.monotonic()
        try:
            await asyncio.wait_for(self.connect(), ANSWER_LIMIT)
            connected = time.monotonic()
            status, body = await asyncio.wait_for(self.exchange(h.page_request), ANSWER_LIMIT)
        except Exception as e:  # noqa: BLE001 - every failure is counted by kind
            h.fail("join", e)
            self.close()
            return
        h.connect_ms.append((connected - started) * 1000)
        h.page_ms.append((time.monotonic() - started) * 1000)
        h.count(f"page {status}")
        if status != 200 or not body.startswith(b"<!doctype html>"):
            self.close()
            return
        h.joined += 1

        sent = 0
        while True:
            wait = random.uniform(5, 20)
            if time.monotonic() + wait > end_at:
                break
            await asyncio.sleep(wait)
            sent += 1
            text = f"第{self.number}号手机的第{sent}条弹幕".encode()
            raw = h.post_head + f"Content-Length: {len(text)}\r\n\r\n".encode() + text
            try:
                if self.reader.at_eof() or time.monotonic() - self.last_answer > IDLE_LIMIT - 1:
                    self.close()
                    h.reconnects += 1
                    await asyncio.wait_for(self.connect(), ANSWER_LIMIT)
                h.first_post = min(h.first_post, time.monotonic())
                before = time.monotonic()
                status, _ = await asyncio.wait_for(self.exchange(raw), ANSWER_LIMIT)
                h.last_answer = max(h.last_answer, time.monotonic())
            except Exception as e:  # noqa: BLE001
                h.fail("post", e)
                self.close()
                return
            h.post_ms.append((time.monotonic() - before) * 1000)
            h.count(f"post {status}")
        self.close()


class Hall:
    def __init__(self, invite):
        parts = urlsplit(invite)
        self.host, self.port, self.path = parts.hostname, parts.port, parts.path
        authority = f"{self.host}:{self.port}"
        self.page_request = f"GET {self.path} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode()
        self.post_head = (
            f"POST {self.path} HTTP/1.1\r\nHost: {authority}\r\n"
            f"Origin: http://{authority}\r\nContent-Type: text/plain;charset=UTF-8\r\n"
        ).encode()
        self.answers = {}
        self.failures = {}
        self.connect_ms, self.page_ms, self.post_ms = [], [], []
        self.joined = 0
        self.reconnects = 0
        self.first_post = float("inf")
        self.last_answer = 0.0

    def count(self, what):
        self.answers[what] = self.answers.get(what, 0) + 1

    def fail(self, phase, e):
        kind = {
            ConnectionRefusedError: "refused",
            ConnectionResetError: "reset",
            asyncio.TimeoutError: "no answer within 10 s",
            asyncio.IncompleteReadError: "closed by the program",
            BrokenPipeError: "closed by the program",
        }.get(type(e), type(e).__name__)
        key = f"{phase}: {kind}"
        self.failures[key] = self.failures.get(key, 0) + 1

    async def run(self):
        start = time.monotonic()
        end_at = start + JOIN + DURATION
        # Arrivals spread over the first JOIN - 2 seconds, so the last has 2 s to get its page.
        spread = max(0.0, JOIN - 2)
        phones = [Phone(self, i + 1) for i in range(PHONES)]
        await asyncio.gather(
            *(p.run(start + random.uniform(0, spread), end_at) for p in phones)
        )
        return {
            "phones": PHONES,
            "join_seconds": JOIN,
            "duration_seconds": DURATION,
            "joined": self.joined,
            "answers": self.answers,
            "failures": self.failures,
            "reconnects": self.reconnects,
            "connect_ms": self.connect_ms,
            "page_ms": self.page_ms,
            "post_ms": self.post_ms,
            "posting_seconds": max(0.0, self.last_answer - self.first_post),
            "elapsed_seconds": time.monotonic() - start,
        }


async def console(url):
    """Polls the feed as the console page does until SIGTERM; returns its figures."""
    parts = urlsplit(url)
    authority = f"{parts.hostname}:{parts.port}"
    reader, writer = await asyncio.open_connection(parts.hostname, parts.port)

    async def get(word):
        nonlocal reader, writer
        raw = f"GET {parts.path}{word} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode()
        for attempt in (1, 2):
            try:
                writer.write(raw)
                await writer.drain()
                status, body = await asyncio.wait_for(read_answer(reader), ANSWER_LIMIT)
                return status, json.loads(body)
            except (asyncio.IncompleteReadError, ConnectionResetError):
                if attempt == 2:
                    raise
                writer.close()  # an idle close; the page's fetch would open a new connection
                reader, writer = await asyncio.open_connection(parts.hostname, parts.port)

    _, invites = await get("invites")
    print(invites[0] if invites else "", flush=True)

    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    polls, failed, poll_ms, seq = 0, 0, [], 0
    while not stop.is_set():
        before = time.monotonic()
        try:
            status, doc = await get("feed")
            if status != 200 or doc["Seq"] < seq:
                failed += 1
            seq = max(seq, doc["Seq"])
        except Exception:  # noqa: BLE001 - counted; the page goes on polling too
            failed += 1
        poll_ms.append((time.monotonic() - before) * 1000)
        polls += 1
        try:
            await asyncio.wait_for(stop.wait(), 0.45)
        except asyncio.TimeoutError:
            pass
    _, doc = await get("feed")
    writer.close()
    return {"polls": polls, "failed_polls": failed, "poll_ms": poll_ms, "seq": doc["Seq"]}


def fmt(values):
    if not values:
        return "none"
    return (
        f"p50 {percentile(values, 50):.1f} ms, p99 {percentile(values, 99):.1f} ms, "
        f"max {max(values):.1f} ms ({len(values)})"
    )


def report(hall_file, console_file, peak_rss_kib):
    hall = json.load(open(hall_file))
    con = json.load(open(console_file))
    accepted = hall["answers"].get("post 204", 0)
    pace = 1 + hall["posting_seconds"] / 0.2
    print(f"phones {hall['phones']}, arriving over {hall['join_seconds'] - 2:.0f} s, "
          f"posting for {hall['duration_seconds']:.0f} s; run took {hall['elapsed_seconds']:.1f} s")
    print(f"joined: {hall['joined']} of {hall['phones']}")
    print(f"connect while they arrive: {fmt(hall['connect_ms'])}")
    print(f"page fetch while they arrive (connect to last byte): {fmt(hall['page_ms'])}")
    print(f"post answer: {fmt(hall['post_ms'])}")
    print("answers: " + ", ".join(f"{k}: {v}" for k, v in sorted(hall["answers"].items())))
    print("failures: " + (", ".join(f"{k}: {v}" for k, v in sorted(hall["failures"].items()))
                          or "none"))
    print(f"reconnects (a phone's connection idle 19 s or more, near the program's 20 s limit): "
          f"{hall['reconnects']}")
    print(f"accepted posts {accepted}, feed Seq {con['seq']}; room pace allows at most "
          f"{pace:.0f} in {hall['posting_seconds']:.1f} s, so {accepted / pace * 100:.1f} % of it")
    print(f"console: {con['polls']} polls, {con['failed_polls']} failed, feed {fmt(con['poll_ms'])}")
    print(f"program's peak RSS: {peak_rss_kib} KiB")

    problems = []
    if hall["joined"] != hall["phones"]:
        problems.append(f"only {hall['joined']} of {hall['phones']} phones joined")
    if hall["failures"]:
        problems.append(f"failed connections or requests: {hall['failures']}")
    unexpected = {k: v for k, v in hall["answers"].items()
                  if k not in ("page 200", "post 204", "post 429")}
    if unexpected:
        problems.append(f"unexpected answers: {unexpected}")
    if accepted != con["seq"]:
        problems.append(f"accepted {accepted} posts but the feed counts {con['seq']}")
    if accepted > pace:
        problems.append(f"accepted {accepted} posts, more than the room's pace allows ({pace:.0f})")
    if accepted == 0:
        problems.append("no post accepted")
    if con["failed_polls"]:
        problems.append(f"{con['failed_polls']} console polls failed")
    for p in problems:
        print(f"FAIL: {p}")
    return 1 if problems else 0


def main():
    mode = sys.argv[1]
    if mode == "hall":
        raise_descriptor_limit()
        result = asyncio.run(Hall(sys.argv[2]).run())
        json.dump(result, open(sys.argv[3], "w"))
    elif mode == "console":
        result = asyncio.run(console(sys.argv[2]))
        json.dump(result, open(sys.argv[3], "w"))
    elif mode == "report":
        sys.exit(report(sys.argv[2], sys.argv[3], sys.argv[4]))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
