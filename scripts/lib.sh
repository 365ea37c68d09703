# Shared shell functions of the scripts: packages, builds and a private MariaDB server.
# shellcheck shell=bash

KELT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

KELT_PACKAGES=(
    g++ cmake ninja-build pkg-config git ca-certificates openssl curl python3 lintian
    libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-context1.81-dev libssl-dev
    libmariadb-dev mariadb-server mariadb-client libgit2-dev libfmt-dev libpcre2-dev libcrypt-dev
    libcurl4-openssl-dev zlib1g-dev libidn2-dev libunistring-dev libgtest-dev libgmock-dev tzdata prometheus-cpp-dev chromium
    dpkg-dev python3-aiosmtpd python3-jsonschema node-typescript
)
# The local cluster of scripts/cluster.sh: the replication provider, its state-transfer tool, the load balancer.
KELT_CLUSTER_PACKAGES=(galera-4 rsync haproxy)
# Only scripts/fuzz.sh needs these: the suite replays the corpora with g++.
KELT_FUZZ_PACKAGES=(clang-14 libfuzzer-14-dev)

# The documentation page's viewer files, served by the server itself: the exact release the page names and
# the sha512 of its package tarball as the registry published it. Change both together (and the page).
SWAGGER_UI_VERSION=5.11.0
SWAGGER_UI_INTEGRITY=sha512-j0PIATqQSEFGOLmiJOJZj1X1Jt6bFIur3JpY7+ghliUnfZs0fpWDdHEkn9q7QUlBtKbkn6TepvSxTqnE8l3s0A==
SWAGGER_UI_FILES=(swagger-ui.css swagger-ui-bundle.js swagger-ui-standalone-preset.js LICENSE NOTICE)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the packages that are missing; apt-get update runs only when something is missing.
install_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    # Another install on the machine may hold the package lock for a while: wait for it instead of failing.
    as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends "${missing[@]}"
}

# build_tree DIR BUILD_TYPE [cmake options...]: configures (once) and builds the tree.
build_tree() {
    local dir=$1 type=$2
    shift 2
    local jobs
    jobs=$(nproc 2>/dev/null || echo 2)
    cmake -S "$KELT_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# git_at DIR ARGS...: git ARGS in the checkout whose top directory is DIR. Fails when DIR is not the top of
# a checkout, so that a source tree unpacked inside another checkout never takes that one's history.
git_at() {
    local dir=$1 top
    shift
    top=$(git -C "$dir" rev-parse --show-toplevel 2>/dev/null) || return 1
    [ "$top" = "$(cd "$dir" && pwd -P)" ] || return 1
    git -C "$dir" "$@" 2>/dev/null
}

# build_version DIR: the version a build of the source tree DIR carries, never empty: KELT_VERSION when set,
# else what git describe says of the checkout (v1.2.3, v1.2.3-4-gabc1234, abc1234 without a tag, each with
# -dirty for uncommitted changes), else 0.0.0~unknown. cmake/package_version.cmake maps it to the package's.
build_version() {
    if [ -n "${KELT_VERSION:-}" ]; then
        echo "$KELT_VERSION"
        return 0
    fi
    git_at "$1" describe --tags --always --dirty || echo 0.0.0~unknown
}

# build_commit DIR: the short hash of the checkout's HEAD, else unknown.
build_commit() {
    git_at "$1" rev-parse --short HEAD || echo unknown
}

# fetch_swagger_ui [DIR]: fetches the viewer files into DIR (default assets/swagger-ui/VERSION of the
# checkout) unless they are there. The tarball is checked against the pinned sha512 before anything is
# unpacked. Without npm or a network the page falls back to the CDN, so a failed fetch is reported and
# never fails the build.
fetch_swagger_ui() {
    local dest="${1:-$KELT_ROOT/assets/swagger-ui/$SWAGGER_UI_VERSION}"
    local file
    local complete=1
    for file in "${SWAGGER_UI_FILES[@]}"; do [ -f "$dest/$file" ] || complete=0; done
    [ "$complete" -eq 1 ] && return 0
    if ! command -v npm >/dev/null 2>&1; then
        echo "npm not found: the documentation page will load its viewer from the CDN" >&2
        return 0
    fi
    local tmp
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelt-swagger-ui.XXXXXX")
    # npm pack only downloads the tarball: no install scripts run, no lockfile is written.
    if ! (cd "$tmp" && npm pack "swagger-ui-dist@$SWAGGER_UI_VERSION" --pack-destination "$tmp" \
        --ignore-scripts --silent >/dev/null 2>"$tmp/npm.log"); then
        echo "Could not fetch swagger-ui-dist $SWAGGER_UI_VERSION: the documentation page will use the CDN" >&2
        rm -rf "$tmp"
        return 0
    fi
    local tarball="$tmp/swagger-ui-dist-$SWAGGER_UI_VERSION.tgz"
    local actual
    actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
    if [ "$actual" != "$SWAGGER_UI_INTEGRITY" ]; then
        echo "swagger-ui-dist $SWAGGER_UI_VERSION does not match its pinned checksum; not using it" >&2
        rm -rf "$tmp"
        return 0
    fi
    mkdir -p "$tmp/unpacked"
    tar -xzf "$tarball" -C "$tmp/unpacked" --no-same-owner --no-same-permissions "${SWAGGER_UI_FILES[@]/#/package/}"
    mkdir -p "$dest"
    for file in "${SWAGGER_UI_FILES[@]}"; do install -m 0644 "$tmp/unpacked/package/$file" "$dest/$file"; done
    rm -rf "$tmp"
    echo "Fetched swagger-ui-dist $SWAGGER_UI_VERSION into assets/swagger-ui"
}

# build_portal: builds the portal (web/) into assets/public/dist, where the server serves it. npm ci installs
# exactly the lockfile, again only when the lockfile changed; no browser is downloaded (the browser tests use
# Debian's chromium). Without npm or its registry the build goes on: the page already in assets/public/dist
# stays, or the placeholder of web/placeholder.html, which says how to build the portal. A portal that does
# not compile fails the build.
build_portal() {
    local web="$KELT_ROOT/web"
    if ! command -v npm >/dev/null 2>&1; then
        echo "npm not found: the portal is not built (assets/public/dist keeps its page)" >&2
        portal_placeholder
        return 0
    fi
    local lock stamp="$web/node_modules/.kelt-lock"
    lock=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
    if [ "$(cat "$stamp" 2>/dev/null)" != "$lock" ]; then
        if ! (cd "$web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent); then
            echo "npm ci failed: the portal is not built (assets/public/dist keeps its page)" >&2
            portal_placeholder
            return 0
        fi
        echo "$lock" >"$stamp"
    fi
    (cd "$web" && npm run --silent build -- --logLevel warn)
    echo "Built the portal into assets/public/dist"
}

portal_placeholder() {
    local dist="$KELT_ROOT/assets/public/dist"
    [ -f "$dist/index.html" ] && return 0
    mkdir -p "$dist"
    cp "$KELT_ROOT/web/placeholder.html" "$dist/index.html"
}

# free_port [PORT...]: a loopback port that is free now and none of the given ones (a caller that needs
# several ports passes those it already chose: the kernel may offer a closed port again).
free_port() {
    python3 -c '
import socket, sys
while True:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = str(s.getsockname()[1])
    s.close()
    if port not in sys.argv[1:]:
        break
print(port)' "$@"
}

# mariadb_start [--empty] DATADIR PORT [mariadbd options...]: initialises (first time) and starts a private
# server on 127.0.0.1:PORT, with the options given after the common ones. --empty leaves a new data
# directory empty (a cluster node that receives it from another). Sets MARIADB_PID. The server runs as the
# current user; the data directory stays private to it; all it writes goes to DATADIR/error.log.
mariadb_start() {
    local install=1
    [ "$1" = --empty ] && { install=0; shift; }
    local datadir=$1 port=$2
    shift 2
    local sock="$datadir/mysqld.sock"
    local user_opt=()
    [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
    mkdir -p "$datadir"
    if [ "$install" = 1 ] && [ ! -d "$datadir/mysql" ]; then
        mariadb-install-db --no-defaults --datadir="$datadir" "${user_opt[@]}" --auth-root-authentication-method=normal \
            --skip-test-db >"$datadir.install.log" 2>&1 || { cat "$datadir.install.log"; return 1; }
    fi
    mariadbd --no-defaults --datadir="$datadir" --socket="$sock" --port="$port" --bind-address=127.0.0.1 \
        --pid-file="$datadir/mysqld.pid" --log-error="$datadir/error.log" "${user_opt[@]}" \
        --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci --innodb-buffer-pool-size=64M \
        --skip-name-resolve --max-connections=1000 "$@" </dev/null >/dev/null 2>>"$datadir/error.log" &
    MARIADB_PID=$!
    local i
    for i in $(seq 1 300); do
        if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then return 0; fi
        kill -0 "$MARIADB_PID" 2>/dev/null || { tail -n 50 "$datadir/error.log"; return 1; }
        sleep 0.2
    done
    tail -n 50 "$datadir/error.log"
    echo "MariaDB did not start" >&2
    return 1
}

# mariadb_sql DATADIR: runs SQL from standard input as root over the private socket.
mariadb_sql() {
    mariadb --no-defaults --socket="$1/mysqld.sock" -uroot "${@:2}"
}

mariadb_stop() {
    local datadir=$1
    if [ -n "${MARIADB_PID:-}" ] && kill -0 "$MARIADB_PID" 2>/dev/null; then
        mariadb-admin --no-defaults --socket="$datadir/mysqld.sock" -uroot shutdown >/dev/null 2>&1 ||
            kill "$MARIADB_PID" 2>/dev/null
        wait "$MARIADB_PID" 2>/dev/null || true
    fi
}

# bench_database: for the bench scripts, a scratch directory $work with a private MariaDB in it on $db_port
# and a fresh $password for the users a script creates. At exit the processes in $bench_pids (the servers
# and nginx started by the functions below), the database and the directory go.
bench_database() {
    work=$(mktemp -d -t kelt-bench.XXXXXX)
    server_pid=""
    bench_pids=()
    trap bench_cleanup EXIT INT TERM
    db_port=$(free_port)
    mariadb_start "$work/db" "$db_port"
    password=$(openssl rand -hex 16)
}

# bench_schema: after bench_database, the database "bench" with the schema and the seed, for user "bench".
bench_schema() {
    mariadb_sql "$work/db" <<SQL
CREATE DATABASE bench CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON bench.* TO 'bench'@'127.0.0.1';
SQL
    mariadb_sql "$work/db" bench <"$KELT_ROOT/db/schema.sql"
    mariadb_sql "$work/db" bench <"$KELT_ROOT/db/seed.sql"
}

# bench_server [VAR=value...]: after bench_database, the Release server (KELT_BENCH_SERVER=path runs another
# build) on the database "bench", which the first call makes with the schema and the seed. It runs in a scratch
# directory (no .env of the checkout, rate limits off) with the given settings added, and listens on $port; its
# process is $server_pid and its standard error goes to $work/server.log. Each call starts another server;
# they all stop at exit.
bench_server() {
    if [ ! -d "$work/server" ]; then
        bench_schema
        mkdir -p "$work/server/app/api"
        ln -s "$KELT_ROOT/assets" "$work/server/assets"
        ln -s "$KELT_ROOT/app/api/swagger" "$work/server/app/api/swagger"
    fi
    port=$(free_port)
    (cd "$work/server" && exec env -i PATH="$PATH" SERVER_HOST=127.0.0.1 SERVER_PORT="$port" \
        DB_HOST=127.0.0.1 DB_PORT="$db_port" DB_USER=bench DB_PASSWORD="$password" DB_NAME=bench \
        AUTH_JWT_SECRET="$(openssl rand -hex 32)" AUTH_JWT_EXPIRATION=900 AUTH_REFRESH_EXPIRATION=3600 \
        RATE_LIMITS=off "$@" \
        "${KELT_BENCH_SERVER:-$KELT_ROOT/build/release/app/cmd/kelt-server}" >/dev/null 2>>"$work/server.log") &
    server_pid=$!
    bench_pids+=("$server_pid")
    curl -s --retry 50 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$port/health"
}

# bench_account BASE_URL EMAIL PASSWORD: registers the account through the server at BASE_URL and stops the
# script, with the reply, unless it was made; the caller confirms it in its database.
bench_account() {
    local reply
    reply=$(curl -s -w '\n%{http_code}' -H 'Content-Type: application/json' \
        -d "{\"email\":\"$2\",\"password\":\"$3\",\"confirm_password\":\"$3\",\"first_name\":\"Bench\",\"last_name\":\"User\"}" \
        "$1/api/v1/public/auth/register")
    if [ "${reply##*$'\n'}" != 201 ]; then
        echo "bench: registering $2 failed: ${reply%$'\n'*}" >&2
        exit 1
    fi
}

# bench_nginx HEALTH_BODY [ROOT]: after bench_database, nginx on loopback with one worker per core, the anchor
# of the server's own routes: /health answers 200 with HEALTH_BODY as the server's content type (a fixed
# "return 200"), and every other path is served from ROOT (default assets/public) as the server serves it (the
# file, else the front end's index page). Listens on $nginx_port; stops at exit.
bench_nginx() {
    local dir="$work/nginx"
    mkdir -p "$dir/logs"
    nginx_port=$(free_port)
    cat >"$dir/nginx.conf" <<CONF
worker_processes $(nproc);
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
daemon off;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
    include /etc/nginx/mime.types;
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        location = /health {
            default_type "application/json; charset=utf-8";
            return 200 '$1';
        }
        location / {
            root ${2:-$KELT_ROOT/assets/public};
            try_files \$uri /dist\$uri /dist/index.html;
        }
    }
}
CONF
    nginx -p "$dir" -c "$dir/nginx.conf" 2>"$dir/start.log" &
    bench_pids+=("$!")
    curl -s --retry 50 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$nginx_port/health"
}

bench_cleanup() {
    local pid
    # A script may also start a server of its own as $server_pid.
    for pid in "${bench_pids[@]}" $server_pid; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    mariadb_stop "$work/db"
    rm -rf "$work"
}
