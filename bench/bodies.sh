#!/usr/bin/env bash
# What large request bodies cost the Release server: the time of one sign-in whose 4 MB form body is all
# separators ("&", "&&&&=") or tiny multipart parts (the median of 3), /health's p99 and longest wait while 16
# clients post such forms (each at most twice a second), and resident memory while 500 connections each hold
# all but the last byte of a 4,000,000-byte body.
# Never part of the test suite.
#   bench/bodies.sh [seconds of the /health run (default 5)]
# KELT_BENCH_BEFORE=path measures another build the same way first, for a side-by-side run.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

duration=${1:-5}
install_packages "${KELT_PACKAGES[@]}" wrk
[ -n "${KELT_BENCH_SERVER:-}" ] || build_tree "$KELT_ROOT/build/release" Release -DKELT_TESTS=OFF >/dev/null
bench_database

python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
size = 4_000_000
def fill(unit):
    return (unit * (size // len(unit) + 1))[:size]
open(f"{work}/amp.body", "w").write(fill("&"))
open(f"{work}/eq.body", "w").write(fill("&&&&="))
part = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n"
open(f"{work}/parts.body", "w").write(part * (size // len(part)) + "--b--\r\n")
PY

login() { # PORT BODY TYPE: seconds of one sign-in with that body
    curl -s -o /dev/null -w '%{time_total}\n' -H "Content-Type: $3" -H 'Expect:' --data-binary "@$work/$2" \
        "http://127.0.0.1:$1/api/v1/public/auth/login"
}
median3() { sort -n | sed -n 2p; }

measure() { # NAME
    local name=$1
    bench_server
    local pid=$server_pid
    for body in amp:application/x-www-form-urlencoded eq:application/x-www-form-urlencoded \
        "parts:multipart/form-data; boundary=b"; do
        local file=${body%%:*} type=${body#*:}
        printf '%s  4 MB %-6s sign-in: %s s\n' "$name" "$file" \
            "$(for i in 1 2 3; do login "$port" "$file.body" "$type"; done | median3)"
    done
    # /health beside 16 clients that post the "&&&&=" form, each at most twice a second.
    local posters=()
    for i in $(seq 16); do
        (while :; do
            login "$port" eq.body application/x-www-form-urlencoded >/dev/null
            sleep 0.5
        done) &
        posters+=($!)
    done
    sleep 1
    local p99
    p99=$(wrk -t 2 -c 8 -d "${duration}s" --latency "http://127.0.0.1:$port/health" |
        awk '$1 == "Latency" && max == "" { max = $4 } $1 == "99%" { p99 = $2 } END { print p99 ", max " max }')
    kill "${posters[@]}" 2>/dev/null || true
    wait "${posters[@]}" 2>/dev/null || true
    echo "$name  /health p99 beside 16 large-form posters: $p99"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    # On a fresh server: 500 connections that each send all but the last byte of a 4,000,000-byte body.
    bench_server
    pid=$server_pid
    local before after
    before=$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")
    python3 - "$port" <<'PY' &
import socket, sys, time, select
port, n, size = int(sys.argv[1]), 500, 4_000_000
head = f"POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {size}\r\n\r\n".encode()
chunk = b" " * 65536
socks, left = [], []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    socks.append(s)
    left.append(len(head) + size - 1)
start = time.time()
while time.time() - start < 20 and any(left):
    _, writable, _ = select.select([], [s for s, l in zip(socks, left) if l], [], 0.5)
    for s in writable:
        i = socks.index(s)
        sent_before = len(head) + size - 1 - left[i]
        data = (head + chunk)[sent_before:] if sent_before < len(head) else chunk
        try:
            left[i] -= s.send(data[: left[i]])
        except BlockingIOError:
            pass
time.sleep(25)
PY
    local holder=$!
    sleep 22
    after=$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    echo "$name  RSS with 500 withheld 4 MB bodies: $((before / 1024)) MB idle, $((after / 1024)) MB held"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}

[ -z "${KELT_BENCH_BEFORE:-}" ] || KELT_BENCH_SERVER=$KELT_BENCH_BEFORE measure before
measure after
