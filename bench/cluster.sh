#!/usr/bin/env bash
# Scale-out on loopback: the local cluster of scripts/cluster.sh (Release build, in a scratch directory),
# and wrk through its HTTP load balancer on /api/v1/langs and on successful sign-ins, first with all three
# instances, then with one (the other two stopped). Prints requests per second of both and the ratio
# three/one. All parts share this machine's cores, so the ratio says more about the cores than about
# scale. Never part of the test suite.
#   bench/cluster.sh [seconds per run (default 10)] [connections (default 64)]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

duration=${1:-10}
connections=${2:-64}
cores=$(nproc)
threads=$((cores < 4 ? cores : 4))

install_packages "${KELT_PACKAGES[@]}" "${KELT_CLUSTER_PACKAGES[@]}" wrk
build_tree "$KELT_ROOT/build/release" Release -DKELT_TESTS=OFF >/dev/null

KELT_CLUSTER_DIR=$(mktemp -d -t kelt-bench-cluster.XXXXXX)
export KELT_CLUSTER_DIR
export KELT_CLUSTER_SERVER=$KELT_ROOT/build/release/app/cmd/kelt-server
# Many sign-ins from one address are the point here, not something to hold back.
echo RATE_LIMITS=off >"$KELT_CLUSTER_DIR.env"
export KELT_CLUSTER_ENV=$KELT_CLUSTER_DIR.env
cleanup() {
    "$KELT_ROOT/scripts/cluster.sh" down || true
    rm -rf "$KELT_CLUSTER_DIR" "$KELT_CLUSTER_ENV"
}
trap cleanup EXIT INT TERM
"$KELT_ROOT/scripts/cluster.sh" up >/dev/null
status=$("$KELT_ROOT/scripts/cluster.sh" status)
lb=$(awk '$1 == "lb" { print $2 }' <<<"$status")
read -r _ db_host db_port db_user db_password db_name < <(grep '^db ' <<<"$status")

# A confirmed account to sign in with: registered through the cluster, confirmed in the database.
email=bench@example.com
bench_account "$lb" "$email" Correct1horse
MYSQL_PWD=$db_password mariadb --no-defaults -h "$db_host" -P "$db_port" -u "$db_user" "$db_name" \
    -e "UPDATE kelt_customers SET email_verified = 1 WHERE email = '$email'"
cat >"$KELT_CLUSTER_DIR/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"email":"$email","password":"Correct1horse"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# rate PATH [wrk options...]: requests per second of one wrk run through the balancer, after a warm-up.
rate() {
    local path=$1
    shift
    wrk -t "$threads" -c "$connections" -d 1s "$@" "$lb$path" >/dev/null
    wrk -t "$threads" -c "$connections" -d "${duration}s" "$@" "$lb$path" | awk '/Requests\/sec:/ { print $2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
sign_in_check=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"Correct1horse\"}" "$lb/api/v1/public/auth/login")
[ "$sign_in_check" = 200 ] || { echo "the bench account cannot sign in ($sign_in_check)" >&2; exit 1; }

langs_three=$(rate /api/v1/langs)
logins_three=$(rate /api/v1/public/auth/login -s "$KELT_CLUSTER_DIR/login.lua")

# One instance left: the balancer's check takes the stopped ones out within two seconds.
for n in 2 3; do
    pid=$(cat "$KELT_CLUSTER_DIR/instance$n/server.pid")
    kill -TERM "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
done
sleep 3
langs_one=$(rate /api/v1/langs)
logins_one=$(rate /api/v1/public/auth/login -s "$KELT_CLUSTER_DIR/login.lua")

echo "$cores cores for everything (3 database nodes, 2 balancers, the instances, wrk);" \
    "wrk $threads threads, $connections connections, ${duration}s per run"
printf '%-28s %12s %12s %8s\n' "through the balancer" "1 instance" "3 instances" "3/1"
printf '%-28s %12s %12s %8s\n' "GET /api/v1/langs req/s" "$langs_one" "$langs_three" "$(ratio "$langs_three" "$langs_one")"
printf '%-28s %12s %12s %8s\n' "sign-ins req/s" "$logins_one" "$logins_three" "$(ratio "$logins_three" "$logins_one")"
