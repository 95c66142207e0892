#!/usr/bin/env python3
"""Sends COUNT requests one after another on a single keep-alive connection to
127.0.0.1:PORT and prints how many got each status, for example "200:100".
Usage: repeat.py PORT COUNT METHOD TARGET [BODY]
A POST carries BODY and an Origin header naming the same host."""
import collections
import http.client
import sys

port, count, method, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
body = sys.argv[5].encode() if len(sys.argv) > 5 else None
host = f"127.0.0.1:{port}"
headers = {"Origin": f"http://{host}"} if method == "POST" else {}

conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
statuses = collections.Counter()
if count == 0:
    conn.connect()
for _ in range(count):
    conn.request(method, target, body=body, headers=headers)
    answer = conn.getresponse()
    answer.read()
    statuses[answer.status] += 1
conn.close()
print(" ".join(f"{s}:{n}" for s, n in sorted(statuses.items())) or "none")
