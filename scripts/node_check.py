#!/usr/bin/env python3
"""The database balancer's check of the local cluster's nodes (scripts/cluster.sh): one HTTP port per node,
whose GET answers 200 while the node serves and 503, with the reason, while it does not.

A node serves when it is ready (wsrep_ready ON), Synced (wsrep_local_state 4) and in the primary component
(wsrep_cluster_status Primary). A node that does not answer within the limit is reported then, so that a
frozen node, whose kernel still accepts connections, is taken out as fast as one that refuses them. A node
that stopped serving is reported again only once it has served for the settle time: a node that comes back
from a freeze believes for a few seconds (about evs.inactive_timeout) that it still belongs to the primary
component that has evicted it meanwhile.

    node_check.py LIMIT SETTLE NAME:CHECK_PORT:NODE_PORT...     (LIMIT and SETTLE in seconds)

Each check reads the node's status as haproxy_check (no password, no privileges) over 127.0.0.1 with the
mariadb client. Changes of a node's verdict go to standard error."""

import http.server
import subprocess
import sys
import threading
import time

STATEMENT = ("SHOW GLOBAL STATUS WHERE Variable_name IN "
             "('wsrep_ready', 'wsrep_local_state', 'wsrep_local_state_comment', 'wsrep_cluster_status')")


def read_status(node_port, limit):
    """The node's verdict now: None when it serves, else the reason."""
    command = ["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(node_port), "-u", "haproxy_check",
               "--connect-timeout", str(max(1, int(limit + 0.999))), "-N", "-B", "-e", STATEMENT]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=limit, check=False)
    except subprocess.TimeoutExpired:
        return f"no answer within {limit:g}s"
    if done.returncode != 0:
        return done.stderr.decode(errors="replace").strip() or f"the client ended with {done.returncode}"
    status = dict(line.split("\t", 1) for line in done.stdout.decode(errors="replace").splitlines() if "\t" in line)
    if status.get("wsrep_ready") != "ON":
        return f"wsrep_ready is {status.get('wsrep_ready', 'absent')}"
    if status.get("wsrep_local_state") != "4":
        return f"not Synced but {status.get('wsrep_local_state_comment', 'absent')}"
    if status.get("wsrep_cluster_status") != "Primary":
        return f"in a {status.get('wsrep_cluster_status', 'absent')} component"
    return None


class Node:
    """One node's verdicts; the balancer checks a node one check at a time, the lock is for the log line."""

    def __init__(self, name, port, limit, settle):
        self.name, self.port, self.limit, self.settle = name, port, limit, settle
        self.lock = threading.Lock()
        self.failed_once = False  # a node that served since the start is not held back
        self.serving_since = None
        self.reported = None

    def check(self):
        reason = read_status(self.port, self.limit)
        with self.lock:
            now = time.monotonic()
            if reason is not None:
                self.failed_once = True
                self.serving_since = None
            else:
                if self.serving_since is None:
                    self.serving_since = now
                if self.failed_once and now - self.serving_since < self.settle:
                    reason = f"serving for {now - self.serving_since:.1f}s of the {self.settle:g}s it must first"
            verdict = reason or "serving"
            if verdict != self.reported and not verdict.startswith("serving for"):
                print(f"{self.name}: {verdict}", file=sys.stderr, flush=True)
                self.reported = verdict
            return reason


def handler_for(node):
    class Check(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the name http.server calls)
            reason = node.check()
            body = ((reason or "serving") + "\n").encode()
            try:
                self.send_response(200 if reason is None else 503)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
            except ConnectionError:
                pass  # the balancer hangs up once it has read the status line

        def log_message(self, *args):  # a line per check would drown the changes
            pass

    return Check


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    limit, settle = float(sys.argv[1]), float(sys.argv[2])
    servers = []
    for part in sys.argv[3:]:
        name, check_port, node_port = part.split(":")
        check_port = int(check_port)
        node = Node(name, int(node_port), limit, settle)
        try:
            servers.append(http.server.ThreadingHTTPServer(("127.0.0.1", check_port), handler_for(node)))
        except OSError as e:
            print(f"node_check: 127.0.0.1:{check_port}: {e.strerror}", file=sys.stderr, flush=True)
            return 1
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
