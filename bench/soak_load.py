#!/usr/bin/env python3
"""Mixed load for bench/soak.sh at a bounded rate: PORT RATE SECONDS. Prints replies by kind and status."""

import collections
import http.client
import json
import random
import socket
import sys
import threading
import time

PORT, RATE, SECONDS = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
WORKERS = 8
counts = collections.Counter()
lock = threading.Lock()


def sign_in(conn):
    body = json.dumps({"email": "soak@example.com", "password": "Correct1horse"})
    conn.request("POST", "/api/v1/public/auth/login", body, {"Content-Type": "application/json"})
    reply = conn.getresponse()
    reply.read()
    cookies = [v.split(";", 1)[0] for k, v in reply.getheaders() if k.lower() == "set-cookie"]
    return reply.status, "; ".join(cookies)


def bad_request():
    # A head the server must refuse, on a connection of its own.
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(random.choice([b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                                 b"GET /x HTTP/1.1\r\n" + b"X: " + b"a" * 9000 + b"\r\n\r\n",
                                 b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
                                 b"\x00\x01garbage\r\n\r\n"]))
        try:
            data = s.recv(64)
        except OSError:
            data = b""
    return int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0


def worker(deadline, interval):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    cookies = ""
    next_at = time.monotonic()
    while time.monotonic() < deadline:
        next_at += interval
        kind = random.choices(["static", "langs", "translations", "signin", "refresh", "bad"],
                              [40, 15, 15, 10, 10, 10])[0]
        try:
            if kind == "bad":
                status = bad_request()
            elif kind == "signin":
                status, cookies = sign_in(conn)
            else:
                path, headers, method = {
                    "static": (random.choice(["/", "/favicon.ico", "/health", "/nothing-here"]), {}, "GET"),
                    "langs": ("/api/v1/langs", {"Accept-Language": "pl-PL,en;q=0.5"}, "GET"),
                    "translations": ("/api/v1/translations?lang_id=%d" % random.randint(0, 3), {}, "GET"),
                    "refresh": ("/api/v1/public/auth/refresh", {"Cookie": cookies}, "POST"),
                }[kind]
                conn.request(method, path, headers=headers)
                reply = conn.getresponse()
                reply.read()
                status = reply.status
                if reply.getheader("Connection", "").lower() == "close":
                    conn.close()
                if kind == "refresh":
                    cookies = "; ".join(v.split(";", 1)[0] for k, v in reply.getheaders()
                                        if k.lower() == "set-cookie") or cookies
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
            status = "error"
        with lock:
            counts[(kind, status)] += 1
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)


deadline = time.monotonic() + SECONDS
threads = [threading.Thread(target=worker, args=(deadline, WORKERS / RATE)) for _ in range(WORKERS)]
for t in threads:
    t.start()
for t in threads:
    t.join()
total = sum(counts.values())
print("requests %d (%.1f per second)" % (total, total / SECONDS))
for (kind, status), n in sorted(counts.items(), key=lambda item: (item[0][0], str(item[0][1]))):
    print("  %-13s %-6s %d" % (kind, status, n))
