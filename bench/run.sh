#!/usr/bin/env bash
# The engine against its anchors, in one run on loopback with a private MariaDB. Rounds interleave nginx
# (return 200, and the 1 KB index file), the database running the default-language statement alone (sysbench,
# one prepared statement per connection) and the Release server's /health, / and /api/v1/langs without and with
# the language cache; medians are printed. Then sign-ins against the bcrypt ceiling (the cores over one cost-10
# hash, timed here), /health's p99 during a sign-in flood, a sign-in after a burst of sign-ins whose clients hung
# up, and resident memory idle and with many idle keep-alive connections. The database's CPU and status counters
# per request compare an uncached /health with the statement run alone; the server's system calls per uncached
# /health (one statement each, counted by perf where it may trace them) show what the pool costs per statement.
# Each figure is printed with its ratio to its target. Never part of the test suite.
#   bench/run.sh [seconds per run (default 5)] [connections (default 64)] [rounds (default 3)]
#                [idle connections (default 10000)]
# KELT_BENCH_BEFORE=path adds another build of the server without the cache to the rounds ("before"), so that a
# change is measured against it in the same run; KELT_BENCH_SERVER=path replaces the one under test.
# KELT_BENCH_DB_CORES=N gives the database the last N of the usable cores and everything else the rest, as a
# database on its own machine would have: the statement's rate is then the database's own, not a share of
# cores that its client also needs.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

duration=${1:-5}
connections=${2:-64}
rounds=${3:-3}
idle_connections=${4:-10000}
cores=$(nproc)
usable_cores=$cores
threads=$((cores < 4 ? cores : 4))

install_packages "${KELT_PACKAGES[@]}" nginx wrk sysbench linux-perf
[ -n "${KELT_BENCH_SERVER:-}" ] || build_tree "$KELT_ROOT/build/release" Release -DKELT_TESTS=OFF >/dev/null

bench_database
layout="shared by all"
if [ -n "${KELT_BENCH_DB_CORES:-}" ]; then
    mapfile -t usable < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
    db_cores=$KELT_BENCH_DB_CORES
    [ "$db_cores" -ge 1 ] && [ "$db_cores" -lt "${#usable[@]}" ] ||
        { echo "KELT_BENCH_DB_CORES must be 1 to $((${#usable[@]} - 1))" >&2; exit 1; }
    split=$((${#usable[@]} - db_cores))
    list() { local IFS=,; echo "$*"; }
    taskset -a -p -c "$(list "${usable[@]:split}")" "$MARIADB_PID" >/dev/null
    taskset -p -c "$(list "${usable[@]:0:split}")" $$ >/dev/null
    layout="$db_cores for the database, $split for the rest"
    cores=$split
    threads=$((cores < 4 ? cores : 4))
fi
bench_server
plain_port=$port
plain_pid=$server_pid
bench_server I18N_LANG_CACHE_TTL=60s
cached_port=$port
cached_pid=$server_pid
modes="plain cached"
if [ -n "${KELT_BENCH_BEFORE:-}" ]; then
    KELT_BENCH_SERVER=$KELT_BENCH_BEFORE bench_server
    before_port=$port
    before_pid=$server_pid
    modes="before $modes"
fi
bench_nginx "$(curl -s "http://127.0.0.1:$plain_port/health")"

# figure NAME VALUE: one measurement of a round, kept in $work/figures/NAME; median NAME prints their median.
mkdir -p "$work/figures"
figure() { echo "$2" >>"$work/figures/$1"; }
median() { sort -n "$work/figures/$1" | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# warm PORT PATH: a 1 s run whose figures are dropped.
warm() { wrk -t "$threads" -c "$connections" -d 1s "http://127.0.0.1:$1$2" >/dev/null; }
# wrk_run PORT PATH [wrk options...]: "requests_per_second p99_ms requests" of one run.
wrk_run() {
    local port=$1 path=$2
    shift 2
    wrk -t "$threads" -c "$connections" -d "${duration}s" --latency "$@" "http://127.0.0.1:$port$path" |
        awk 'function ms(t) { if (t ~ /us$/) return t / 1000; if (t ~ /ms$/) return t + 0; if (t ~ /s$/) return t * 1000; return t }
             /Requests\/sec:/ { rps = $2 } $1 == "99%" { p99 = ms($2) } / requests in / { n = $1 }
             END { print rps, p99, n }'
}

# The database's side of a run: its CPU (utime + stime of mariadbd, in µs) and the status counters that show
# the statements, round trips and rows of a request; server_cpu is the uncached server's CPU.
counters="Com_stmt_execute Com_stmt_prepare Com_stmt_close Com_stmt_reset Com_stmt_fetch Questions Connections \
Bytes_received Bytes_sent Handler_read_key Handler_read_next Handler_read_rnd_next"
ticks_per_second=$(getconf CLK_TCK)
db_snapshot() {
    awk '{ print "cpu", $14 + $15 }' "/proc/$MARIADB_PID/stat"
    awk '{ print "server_cpu", $14 + $15 }' "/proc/$plain_pid/stat"
    [ -z "${before_pid:-}" ] || awk '{ print "before_server_cpu", $14 + $15 }' "/proc/$before_pid/stat"
    mariadb_sql "$work/db" -N -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('${counters// /\',\'}')"
}
# db_delta NAME BEFORE_FILE REQUESTS: adds this run's database figures per request to $work/figures/NAME.*.
db_delta() {
    db_snapshot | awk -v name="$1" -v n="$3" -v hz="$ticks_per_second" -v dir="$work/figures" '
        NR == FNR { before[$1] = $2; next }
        { d = ($2 - before[$1]) / n; if ($1 ~ /cpu$/) d = d / hz * 1e6; print d >> (dir "/" name "." $1) }' "$2" -
}

statement_run() {
    local out
    out=$(sysbench --db-driver=mysql --mysql-host=127.0.0.1 --mysql-port="$db_port" --mysql-user=bench \
        --mysql-password="$password" --mysql-db=bench --threads="$connections" --time="$duration" \
        "$KELT_ROOT/bench/statement.lua" run)
    awk '/total number of events:/ { n = $NF } /total time:/ { t = $NF + 0 } END { printf "%.0f %d\n", n / t, n }' <<<"$out"
}

echo "$usable_cores cores, $layout; wrk $threads threads and sysbench with $connections connections; $rounds rounds of ${duration}s runs"
sysbench --db-driver=mysql --mysql-host=127.0.0.1 --mysql-port="$db_port" --mysql-user=bench \
    --mysql-password="$password" --mysql-db=bench --threads="$connections" --time=1 \
    "$KELT_ROOT/bench/statement.lua" run >/dev/null
for round in $(seq 1 "$rounds"); do
    warm "$nginx_port" /health
    read -r rps _ < <(wrk_run "$nginx_port" /health)
    figure nginx.health "$rps"
    warm "$nginx_port" /index.html
    read -r rps _ < <(wrk_run "$nginx_port" /index.html)
    figure nginx.file "$rps"
    db_snapshot >"$work/before"
    read -r rps n < <(statement_run)
    figure statement "$rps"
    db_delta statement "$work/before" "$n"
    for mode in $modes; do
        case $mode in
        plain) port=$plain_port ;;
        cached) port=$cached_port ;;
        before) port=$before_port ;;
        esac
        for path in /health / /api/v1/langs; do
            [ "$mode" = before ] && [ "$path" = /api/v1/langs ] && continue
            warm "$port" "$path"
            db_snapshot >"$work/before"
            read -r rps p99 n < <(wrk_run "$port" "$path")
            figure "$mode${path//\//_}" "$rps"
            [ "$mode$path" = plain/health ] && db_delta health "$work/before" "$n" && figure plain.health.p99 "$p99"
            [ "$mode$path" = before/health ] && db_delta before_health "$work/before" "$n"
        done
    done
    echo "round $round done"
done

# The server's system calls per uncached /health in one run: "all epoll_ctl poll", per request. Each request runs
# one statement, so the pool's check of an idle connection before use shows here; "-" where perf may not trace.
syscall_events=raw_syscalls:sys_enter,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_poll
syscalls_per_request() {
    local n
    if ! perf stat -e "$syscall_events" -- true >/dev/null 2>&1; then
        echo "- - -"
        return
    fi
    n=$(perf stat -x, -o "$work/perf.out" -e "$syscall_events" -p "$1" -- \
        wrk -t "$threads" -c "$connections" -d "${duration}s" "http://127.0.0.1:$2/health" |
        awk '/ requests in / { print $1 }')
    awk -F, -v n="$n" '$3 != "" { v[$3] = $1 }
        END { printf "%.2f %.3f %.3f\n", v["raw_syscalls:sys_enter"] / n, v["syscalls:sys_enter_epoll_ctl"] / n,
              v["syscalls:sys_enter_poll"] / n }' "$work/perf.out"
}
warm "$plain_port" /health
read -r calls epoll_ctls polls < <(syscalls_per_request "$plain_pid" "$plain_port")
# The same for a cached /health, by call: "all recvfrom sendmsg write futex epoll_wait", per request; the log
# lines go out through their writer thread, so one read and one write per request is the floor.
cached_events=raw_syscalls:sys_enter,syscalls:sys_enter_recvfrom,syscalls:sys_enter_sendmsg,syscalls:sys_enter_write
cached_events=$cached_events,syscalls:sys_enter_futex,syscalls:sys_enter_epoll_wait
cached_syscalls() {
    local n
    if ! perf stat -e "$cached_events" -- true >/dev/null 2>&1; then
        echo "- - - - - -"
        return
    fi
    n=$(perf stat -x, -o "$work/perf.out" -e "$cached_events" -p "$cached_pid" -- \
        wrk -t "$threads" -c "$connections" -d "${duration}s" "http://127.0.0.1:$cached_port/health" |
        awk '/ requests in / { print $1 }')
    awk -F, -v n="$n" '$3 != "" { v[$3] = $1 }
        END { printf "%.2f %.3f %.3f %.3f %.3f %.3f\n", v["raw_syscalls:sys_enter"] / n,
              v["syscalls:sys_enter_recvfrom"] / n, v["syscalls:sys_enter_sendmsg"] / n,
              v["syscalls:sys_enter_write"] / n, v["syscalls:sys_enter_futex"] / n,
              v["syscalls:sys_enter_epoll_wait"] / n }' "$work/perf.out"
}
warm "$cached_port" /health
read -r cached_calls cached_recvfrom cached_sendmsg cached_write cached_futex cached_epoll_wait < <(cached_syscalls)
if [ -n "${KELT_BENCH_BEFORE:-}" ]; then
    warm "$before_port" /health
    read -r before_calls before_epoll_ctls before_polls < <(syscalls_per_request "$before_pid" "$before_port")
fi

# Sign-ins: a known address with a wrong password costs one bcrypt comparison (cost 10) on the blocking pool.
# The ceiling is the cores' worth of comparisons; one is timed here (the median of 15) by the same library.
bench_account "http://127.0.0.1:$plain_port" known@example.com Correct1horse
mariadb_sql "$work/db" bench -e "UPDATE kelt_customers SET email_verified = 1 WHERE email = 'known@example.com'"
one_hash=$(python3 -W ignore -c '
import crypt, statistics, time
salt = crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)
times = []
for _ in range(15):
    start = time.perf_counter()
    crypt.crypt("Wrong1password", salt)
    times.append(time.perf_counter() - start)
print(statistics.median(times))')
ceiling=$(awk -v c="$cores" -v t="$one_hash" 'BEGIN { printf "%.1f", c / t }')
cat >"$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"email":"known@example.com","password":"Wrong1password"}'
wrk.headers["Content-Type"] = "application/json"
LUA
login_url="http://127.0.0.1:$plain_port/api/v1/public/auth/login"
# The rate of sign-ins alone; then /health under a flood of them.
logins=$(wrk -t 2 -c "$connections" -d "${duration}s" -s "$work/login.lua" "$login_url" |
    awk '/Requests\/sec:/ { print $2 }')
wrk -t 2 -c "$connections" -d "$((duration + 3))s" -s "$work/login.lua" "$login_url" >/dev/null &
flood_pid=$!
sleep 1
read -r _ flood_p99 _ < <(wrk_run "$plain_port" /health)
wait "$flood_pid"

# A burst of sign-ins whose clients hang up at once, then one that waits for its reply: its time against a
# sign-in alone (the medians of 5), in milliseconds. Hashes nobody waits for must not be done before it.
read -r alone_ms after_abandoned_ms < <(python3 - "$plain_port" "$((4 * connections))" <<'PY'
import socket, statistics, sys, time
port, abandoned = int(sys.argv[1]), int(sys.argv[2])
body = b'{"email":"known@example.com","password":"Wrong1password"}'
request = b"POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
request += b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body)
def sign_in():
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request)
        while s.recv(65536):
            pass
    return (time.perf_counter() - start) * 1000
def burst_then_one():
    for _ in range(abandoned):
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(request)
    return sign_in()
alone = statistics.median(sign_in() for _ in range(5))
after = statistics.median(burst_then_one() for _ in range(5))
print(f"{alone:.1f} {after:.1f}")
PY
)

rss() { awk '/VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
idle_rss=$(rss "$plain_pid")
held_rss=$(python3 - "$plain_port" "$idle_connections" "$plain_pid" <<'PY'
import resource, socket, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(min(count, hard - 100)):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    held.append(s)
for s in held:
    s.recv(65536)
time.sleep(1)
with open(f"/proc/{pid}/status") as f:
    print(next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) // 1024)
PY
)
# Memory after a burst: those connections have gone (the script above closed them as it ended), and what they
# took is given back within seconds (SERVER_MEMORY_TRIM, looked at every 5 s).
sleep 6
gone_rss=$(rss "$plain_pid")

# row WHAT VALUE AGAINST ANCHOR [TARGET [lower]]: the figure, its ratio to the anchor and whether the target
# holds (at least the target; with "lower", at most).
row() {
    local r met="" target=""
    r=$(ratio "$2" "$4")
    if [ -n "${5:-}" ]; then
        met=$(awk -v r="$r" -v t="$5" -v lower="${6:-}" 'BEGIN { print ((lower ? r <= t : r >= t) ? "yes" : "no") }')
        target="$([ -n "${6:-}" ] && echo "<=" || echo ">=") ${5}x"
    fi
    printf '%-40s %10s  %-30s %6s  %-8s %s\n' "$1" "$2" "$3 $4" "${r}x" "$target" "$met"
}
printf '\n%-40s %10s  %-30s %6s  %-8s %s\n' what value against ratio target met
row "/health, uncached (req/s)" "$(median plain_health)" "the statement" "$(median statement)" 0.8
row "/, uncached (req/s)" "$(median plain_)" "the statement" "$(median statement)" 0.8
row "/api/v1/langs, uncached (req/s)" "$(median plain_api_v1_langs)" "the statement" "$(median statement)"
row "database CPU per /health (µs)" "$(median health.cpu)" "the statement's" "$(median statement.cpu)" 1.3 lower
row "/health, cache (req/s)" "$(median cached_health)" "nginx return 200" "$(median nginx.health)" 0.9
row "/, cache (req/s)" "$(median cached_)" "nginx's file" "$(median nginx.file)" 0.8
row "/api/v1/langs, cache (req/s)" "$(median cached_api_v1_langs)" "the statement" "$(median statement)"
row "sign-ins (req/s)" "$logins" "the bcrypt ceiling" "$ceiling" 0.8
row "/health p99 in a sign-in flood (ms)" "$flood_p99" "p99 without" "$(median plain.health.p99)" 2 lower
row "sign-in after $((4 * connections)) abandoned (ms)" "$after_abandoned_ms" "one alone" "$alone_ms" 3 lower
row "resident memory idle (MB)" "$idle_rss" "the limit" 50 1 lower
row "resident, $idle_connections idle connections (MB)" "$held_rss" "the limit" 300 1 lower
row "resident after $idle_connections connections came and went (MB)" "$gone_rss" "resident idle" "$idle_rss" 1.5 lower

if [ -n "${KELT_BENCH_BEFORE:-}" ]; then
    row "/health, uncached, before (req/s)" "$(median before_health)" "the statement" "$(median statement)" 0.8
    row "/, uncached, before (req/s)" "$(median before_)" "the statement" "$(median statement)" 0.8
    row "database CPU per /health, before (µs)" "$(median before_health.cpu)" "the statement's" \
        "$(median statement.cpu)" 1.3 lower
fi

printf '\nsystem calls of the server per uncached /health (one statement each)\n'
printf '%-22s %12s %12s\n' call /health "${KELT_BENCH_BEFORE:+/health before}"
for c in all:calls epoll_ctl:epoll_ctls poll:polls; do
    name=${c%%:*}
    var=${c#*:}
    before_var=before_$var
    printf '%-22s %12s %12s\n' "$name" "${!var}" "${!before_var:-}"
done

printf '\nsystem calls of the server per cached /health (I18N_LANG_CACHE_TTL; target: 2.2 at most)\n'
for c in all:cached_calls recvfrom:cached_recvfrom sendmsg:cached_sendmsg write:cached_write futex:cached_futex \
    epoll_wait:cached_epoll_wait; do
    var=${c#*:}
    printf '%-22s %12s\n' "${c%%:*}" "${!var}"
done

printf '\ndatabase work per request: an uncached /health against the statement run alone\n'
printf '%-22s %12s %12s %12s\n' counter /health statement "${KELT_BENCH_BEFORE:+/health before}"
for c in cpu server_cpu $counters; do
    printf '%-22s %12.3f %12.3f' "$c" "$(median "health.$c")" "$(median "statement.$c")"
    if [ -n "${KELT_BENCH_BEFORE:-}" ]; then
        b=$c
        [ "$c" = server_cpu ] && b=before_server_cpu
        printf ' %12.3f' "$(median "before_health.$b")"
    fi
    printf '\n'
done
