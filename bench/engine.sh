#!/usr/bin/env bash
# The engine against its ceilings, in one run on loopback with a private MariaDB: the server without
# and with the language cache against nginx (return 200, and the same index file), the database's own
# rate for the default-language statement, the database's work per /health (statements, round trips and
# new connections, from its status counters), and resident memory idle and with many idle keep-alive
# connections. Prints each figure and its ratio. Never part of the test suite.
#   bench/engine.sh [seconds per run (default 5)] [connections (default 64)] [idle connections (default 10000)]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

duration=${1:-5}
connections=${2:-64}
idle_connections=${3:-10000}
cores=$(nproc)
threads=$((cores < 4 ? cores : 4))

install_packages "${KELT_PACKAGES[@]}" nginx wrk
build_tree "$KELT_ROOT/build/release" Release -DKELT_TESTS=OFF >/dev/null

bench_database
bench_schema

nginx_pid=""
cached_pid=""
stop_extra() {
    [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    [ -n "$cached_pid" ] && kill -TERM "$cached_pid" 2>/dev/null && wait "$cached_pid" 2>/dev/null
    bench_cleanup
}
trap stop_extra EXIT INT TERM

mkdir -p "$work/server/app/api"
ln -s "$KELT_ROOT/assets" "$work/server/assets"
ln -s "$KELT_ROOT/app/api/swagger" "$work/server/app/api/swagger"
# start_server PORT [VAR=value...]: the Release server on the bench database; sets started_pid.
start_server() {
    local port=$1
    shift
    (cd "$work/server" && exec env -i PATH="$PATH" SERVER_HOST=127.0.0.1 SERVER_PORT="$port" \
        DB_HOST=127.0.0.1 DB_PORT="$db_port" DB_USER=bench DB_PASSWORD="$password" DB_NAME=bench \
        AUTH_JWT_SECRET="$(openssl rand -hex 32)" AUTH_JWT_EXPIRATION=900 AUTH_REFRESH_EXPIRATION=3600 \
        RATE_LIMITS=off "$@" "$KELT_ROOT/build/release/app/cmd/kelt-server" >/dev/null 2>>"$work/server.log") &
    started_pid=$!
}
plain_port=$(free_port)
start_server "$plain_port"
server_pid=$started_pid
cached_port=$(free_port)
start_server "$cached_port" I18N_LANG_CACHE_TTL=60s
cached_pid=$started_pid
curl -s --retry 50 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$plain_port/health"
curl -s --retry 50 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$cached_port/health"

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $cores;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
    include /etc/nginx/mime.types;
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        location = /health { default_type application/json; return 200 '{"status":"ok"}'; }
        location / { root $KELT_ROOT/assets/public; index index.html; }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.log" &
nginx_pid=$!
curl -s --retry 50 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$nginx_port/health"

warm() { wrk -t "$threads" -c "$connections" -d 1s "http://127.0.0.1:$1$2" >/dev/null; }
# rate PORT PATH: "requests_per_second p99 requests" of one wrk run (after warm PORT PATH).
rate() {
    wrk -t "$threads" -c "$connections" -d "${duration}s" --latency "http://127.0.0.1:$1$2" |
        awk '/Requests\/sec:/ { rps = $2 } $1 == "99%" { p99 = $2 } / requests in / { n = $1 } END { print rps, p99, n }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
status() { mariadb_sql "$work/db" -N -e "SHOW GLOBAL STATUS WHERE Variable_name = '$1'" | awk '{ print $2 }'; }

# The statement the language middleware runs for a request without a language choice.
statement="SELECT id, created_at, updated_at, deleted_at, name, iso_code, lang_code, date_format, \
date_format_short, rtl, is_default, active, flag FROM kelt_language WHERE is_default = 1 AND deleted_at IS NULL \
ORDER BY id LIMIT 1"
queries=$((connections * 2000))
slap_seconds=$(mariadb-slap --no-defaults --socket="$work/db/mysqld.sock" -uroot --create-schema=bench \
    --concurrency="$connections" --number-of-queries="$queries" --query="$statement" --iterations=1 2>/dev/null |
    awk '/Average number of seconds/ { print $(NF - 1) }')
db_rate=$(awk -v q="$queries" -v s="$slap_seconds" 'BEGIN { printf "%.0f", (s > 0 ? q / s : 0) }')

echo "$cores cores; wrk $threads threads, $connections connections, ${duration}s per run"
printf '%-44s %12s %10s %s\n' "what" "req/s" "p99" "ratio"
printf '%-44s %12s %10s\n' "database: the default-language statement" "$db_rate" "-"
warm "$nginx_port" /health
read -r n_health n_health_p99 _ < <(rate "$nginx_port" /health)
printf '%-44s %12s %10s\n' "nginx return 200" "$n_health" "$n_health_p99"
warm "$nginx_port" /index.html
read -r n_index n_index_p99 _ < <(rate "$nginx_port" /index.html)
printf '%-44s %12s %10s\n' "nginx /index.html" "$n_index" "$n_index_p99"
for mode in plain cached; do
    port=$plain_port
    [ "$mode" = cached ] && port=$cached_port
    for path in /health / /api/v1/langs; do
        warm "$port" "$path"
        before_exec=$(status Com_stmt_execute)
        before_questions=$(status Questions)
        before_connections=$(status Connections)
        read -r rps p99 requests < <(rate "$port" "$path")
        execs=$(($(status Com_stmt_execute) - before_exec))
        questions=$(($(status Questions) - before_questions))
        opened=$(($(status Connections) - before_connections))
        case "$path" in
        /health) against="$(ratio "$rps" "$n_health")x nginx, $(ratio "$rps" "$db_rate")x the statement" ;;
        /) against="$(ratio "$rps" "$n_index")x nginx's file" ;;
        *) against="" ;;
        esac
        printf '%-44s %12s %10s %s\n' "$mode $path" "$rps" "$p99" "$against"
        [ "$mode$path" = plain/health ] && plain_health_p99=$p99
        awk -v e="$execs" -v q="$questions" -v c="$opened" -v n="$requests" 'BEGIN {
            if (n > 0) printf "%-44s %.2f statements, %.2f commands, %.4f new connections per request\n",
                "  database work", e / n, q / n, c / n }'
    done
done

# Sign-ins: a known address with a wrong password costs one bcrypt comparison (cost 10) on the blocking
# pool. The ceiling is the cores' worth of comparisons, timed one at a time in this run.
curl -s -o /dev/null -H 'Content-Type: application/json' \
    -d '{"email":"known@example.com","password":"Correct1horse","confirm_password":"Correct1horse"}' \
    "http://127.0.0.1:$plain_port/api/v1/public/auth/register"
mariadb_sql "$work/db" bench -e "UPDATE kelt_customers SET email_verified = 1 WHERE email = 'known@example.com'"
login_body='{"email":"known@example.com","password":"Wrong1password"}'
login_url="http://127.0.0.1:$plain_port/api/v1/public/auth/login"
one_login=$(for _ in $(seq 1 10); do
    curl -s -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' -d "$login_body" "$login_url"
done | sort -n | head -1)
ceiling=$(awk -v c="$cores" -v t="$one_login" 'BEGIN { printf "%.0f", (t > 0 ? c / t : 0) }')
cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '$login_body'
wrk.headers["Content-Type"] = "application/json"
LUA
wrk -t 2 -c "$connections" -d "$((duration + 2))s" -s "$work/login.lua" "$login_url" >"$work/flood.txt" &
flood_pid=$!
sleep 1
read -r flood_health flood_p99 _ < <(rate "$plain_port" /health)
wait "$flood_pid"
logins=$(awk '/Requests\/sec:/ { print $2 }' "$work/flood.txt")
printf '%-44s %12s %10s %s\n' "sign-ins (bcrypt ceiling $ceiling/s)" "$logins" "-" "$(ratio "$logins" "$ceiling")x the ceiling"
printf '%-44s %12s %10s %s\n' "plain /health during the sign-in flood" "$flood_health" "$flood_p99" \
    "p99 without the flood: $plain_health_p99"

rss() { awk '/VmRSS/ { printf "%.0f MB", $2 / 1024 }' "/proc/$1/status"; }
echo "resident memory, without the cache: idle $(rss "$server_pid")"
python3 - "$plain_port" "$idle_connections" "$server_pid" <<'PY'
import resource, socket, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
count = min(count, hard - 100)
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    held.append(s)
for s in held:
    s.recv(65536)
time.sleep(1)
with open(f"/proc/{pid}/status") as f:
    rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))
print(f"resident memory with {count} idle keep-alive connections: {rss // 1024} MB")
PY
