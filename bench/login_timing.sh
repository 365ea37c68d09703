#!/usr/bin/env bash
# Sign-in timing on loopback: the median time of a refused sign-in for an unknown address and for a known
# address with a wrong password. The two should be alike, so that the reply time does not tell which
# addresses have accounts. Never part of the test suite.
#   bench/login_timing.sh [requests per case (default 30)]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

requests=${1:-30}

install_packages "${KELT_PACKAGES[@]}"
build_tree "$KELT_ROOT/build/release" Release -DKELT_TESTS=OFF >/dev/null

bench_database
mariadb_sql "$work/db" <<SQL
CREATE DATABASE bench CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON bench.* TO 'bench'@'127.0.0.1';
SQL
mariadb_sql "$work/db" bench <"$KELT_ROOT/db/schema.sql"
mariadb_sql "$work/db" bench <"$KELT_ROOT/db/seed.sql"

mkdir -p "$work/server/app/api"
ln -s "$KELT_ROOT/assets" "$work/server/assets"
ln -s "$KELT_ROOT/app/api/swagger" "$work/server/app/api/swagger"
port=$(free_port)
(cd "$work/server" && exec env -i PATH="$PATH" SERVER_HOST=127.0.0.1 SERVER_PORT="$port" \
    DB_HOST=127.0.0.1 DB_PORT="$db_port" DB_USER=bench DB_PASSWORD="$password" DB_NAME=bench \
    AUTH_JWT_SECRET="$(openssl rand -hex 32)" AUTH_JWT_EXPIRATION=900 AUTH_REFRESH_EXPIRATION=3600 \
    RATE_LIMITS=off \
    "$KELT_ROOT/build/release/app/cmd/kelt-server" >/dev/null 2>"$work/server.log") &
server_pid=$!
curl -s --retry 50 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$port/health"

login="http://127.0.0.1:$port/api/v1/public/auth/login"
curl -s -o /dev/null -H 'Content-Type: application/json' \
    -d '{"email":"known@example.com","password":"Correct1horse","confirm_password":"Correct1horse"}' \
    "http://127.0.0.1:$port/api/v1/public/auth/register"
mariadb_sql "$work/db" bench -e "UPDATE kelt_customers SET email_verified = 1 WHERE email = 'known@example.com'"

# median EMAIL: the median time in milliseconds of refused sign-ins for that address.
median() {
    local i
    for i in $(seq 1 "$requests"); do
        curl -s -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' \
            -d "{\"email\":\"$1\",\"password\":\"Wrong1password\"}" "$login"
    done | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] * 1000 }'
}

echo "refused sign-ins, median of $requests each"
printf '%-34s %8s ms\n' "unknown address" "$(median nobody@example.com)"
printf '%-34s %8s ms\n' "known address, wrong password" "$(median known@example.com)"
