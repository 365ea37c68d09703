#!/usr/bin/env bash
# Load benchmark on loopback: the Release server against nginx serving the same assets/public, with wrk
# on /health and on one front-end file. Prints requests per second and the 99th-percentile latency of
# both, side by side, with the ratio server/nginx. Never part of the test suite.
#   bench/run.sh [seconds per run (default 10)] [connections (default 64)]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

duration=${1:-10}
connections=${2:-64}
cores=$(nproc 2>/dev/null || echo 2)
threads=$((cores / 2 > 0 ? cores / 2 : 1))
[ "$threads" -gt 8 ] && threads=8

install_packages "${KELT_PACKAGES[@]}" nginx wrk
build_tree "$KELT_ROOT/build/release" Release -DKELT_TESTS=OFF >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kelt-bench.XXXXXX")
server_pid=""
nginx_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

wait_port() {
    local i
    for i in $(seq 1 300); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# The server runs in a scratch directory that links the assets, so a .env of the checkout plays no part.
# The database is left out (nothing listens on its port): neither URL needs it.
mkdir -p "$work/server/app/api"
ln -s "$KELT_ROOT/assets" "$work/server/assets"
ln -s "$KELT_ROOT/app/api/swagger" "$work/server/app/api/swagger"
server_port=$(free_port)
(cd "$work/server" && exec env -i PATH="$PATH" SERVER_HOST=127.0.0.1 SERVER_PORT="$server_port" \
    DB_HOST=127.0.0.1 DB_PORT="$(free_port)" DB_USER=bench DB_NAME=bench \
    "$KELT_ROOT/build/release/app/cmd/kelt-server" >/dev/null 2>"$work/server.log") &
server_pid=$!

# nginx with the same files and the same /health body; one worker per core like the server's I/O threads.
nginx_port=$(free_port)
health_body=$(cd "$work/server" && curl -s --retry 50 --retry-connrefused --retry-delay 0 \
    "http://127.0.0.1:$server_port/health")
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
    include /etc/nginx/mime.types;
    access_log /dev/null;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        location = /health {
            default_type "application/json; charset=utf-8";
            return 200 '$health_body';
        }
        location / {
            root $KELT_ROOT/assets/public;
            add_header Cache-Control "public, max-age=2592000";
            try_files \$uri \$uri/index.html /dist\$uri /dist/index.html;
        }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.log" &
nginx_pid=$!
wait_port "$server_port"
wait_port "$nginx_port"

# run PORT PATH: prints "requests_per_second p99" of one wrk run after a short warm-up.
run() {
    wrk -t "$threads" -c "$connections" -d 2s "http://127.0.0.1:$1$2" >/dev/null
    wrk -t "$threads" -c "$connections" -d "${duration}s" --latency "http://127.0.0.1:$1$2" |
        awk '/Requests\/sec:/ { rps = $2 } $1 == "99%" { p99 = $2 } END { print rps, p99 }'
}

echo "wrk: $threads threads, $connections connections, ${duration}s per run, $cores cores"
printf '%-20s %14s %14s %8s %12s %12s\n' URL "server req/s" "nginx req/s" ratio "server p99" "nginx p99"
for path in /health /img/favicon.ico /index.html; do
    read -r s_rps s_p99 < <(run "$server_port" "$path")
    read -r n_rps n_p99 < <(run "$nginx_port" "$path")
    ratio=$(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '%-20s %14s %14s %8s %12s %12s\n' "$path" "$s_rps" "$n_rps" "$ratio" "$s_p99" "$n_p99"
done
