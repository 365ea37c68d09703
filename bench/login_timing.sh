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
bench_server

login="http://127.0.0.1:$port/api/v1/public/auth/login"
bench_account "http://127.0.0.1:$port" known@example.com Correct1horse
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
