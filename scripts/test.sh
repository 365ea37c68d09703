#!/usr/bin/env bash
# Sets everything up and runs the whole test suite against a throwaway MariaDB server.
#   scripts/test.sh [ctest arguments...]   e.g. scripts/test.sh -L unit
set -euo pipefail
. "$(dirname "$0")/lib.sh"

"$KELT_ROOT/scripts/setup.sh" test

work=$(mktemp -d "${TMPDIR:-/tmp}/kelt-test.XXXXXX")
port=$(free_port)
cleanup() {
    mariadb_stop "$work/db"
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mariadb_start "$work/db" "$port"
password=$(openssl rand -hex 16)
mariadb_sql "$work/db" <<SQL
CREATE USER 'kelt_test'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'kelt_test'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL

# Each suite creates its own database from db/schema.sql through these settings.
export KELT_TEST_DB_HOST=127.0.0.1
export KELT_TEST_DB_PORT=$port
export KELT_TEST_DB_USER=kelt_test
export KELT_TEST_DB_PASSWORD=$password
export KELT_SOURCE_DIR=$KELT_ROOT
export KELT_BUILD_DIR=$KELT_ROOT/build/test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Colour and log-format choices of the caller must not reach the servers the tests start.
unset NO_COLOR LOG_FORMAT LOG_LEVEL

cd "$KELT_ROOT/build/test"
ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" "$@"
