#!/usr/bin/env bash
# Soak run: the Release server under a mixed load at a bounded rate (static files, languages and
# translations, sign-ins, refreshes, bad requests) for the given time. Every 10 s it samples the server's
# resident memory, open descriptors and threads; at the end it prints the growth per hour of each, measured
# after the first two minutes (warm-up), and the replies by status. Never part of the test suite.
#   bench/soak.sh [minutes (default 30)] [requests per second (default 200)]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

minutes=${1:-30}
rate=${2:-200}

install_packages "${KELT_PACKAGES[@]}"
build_tree "$KELT_ROOT/build/release" Release -DKELT_TESTS=OFF >/dev/null

bench_database
bench_server

bench_account "http://127.0.0.1:$port" soak@example.com Correct1horse
mariadb_sql "$work/db" bench -e "UPDATE kelt_customers SET email_verified = 1, is_active = 1 WHERE email = 'soak@example.com'"

# samples: seconds since start, resident KiB, descriptors, threads.
sample() {
    local rss threads fds
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")
    fds=$(find "/proc/$server_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
    echo "$1 $rss $fds $threads"
}

python3 "$KELT_ROOT/bench/soak_load.py" "$port" "$rate" "$((minutes * 60))" >"$work/load.txt" &
load_pid=$!
start=$(date +%s)
echo "seconds rss_kib fds threads"
while kill -0 "$load_pid" 2>/dev/null; do
    sample "$(($(date +%s) - start))" | tee -a "$work/samples.txt"
    sleep 10
done
wait "$load_pid"
sample "$(($(date +%s) - start))" | tee -a "$work/samples.txt"
cat "$work/load.txt"

# Growth per hour: the least-squares slope over the samples after the warm-up.
awk -v warm=120 '
    $1 >= warm { n++; x += $1; xx += $1 * $1; for (i = 2; i <= 4; i++) { y[i] += $i; xy[i] += $1 * $i } }
    END {
        if (n < 3) { print "too few samples after the warm-up for a growth figure"; exit }
        split("rss_kib fds threads", name, " ")
        for (i = 2; i <= 4; i++) {
            slope = (n * xy[i] - x * y[i]) / (n * xx - x * x)
            printf "%-8s mean %10.1f  growth per hour %+10.1f\n", name[i - 1], y[i] / n, slope * 3600
        }
    }' "$work/samples.txt"
