#!/usr/bin/env bash
# Sets everything up and runs the server on port 3000 against a private MariaDB in .local/ of the
# checkout, loaded with db/schema.sql and db/seed.sql on first start and migrated on every start, and a
# local mail catcher that writes every mail to .local/mail/ and prints its first link. The server serves the
# portal, and APP_BASE_URL (unless set) is the server's own address, so the mails' links open it. Writes a
# development .env when there is none (and adds the mail settings to one that has none). Ctrl-C stops the
# server, the catcher and the database.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

"$KELT_ROOT/scripts/setup.sh" release
cd "$KELT_ROOT"

if [ ! -f .env ]; then
    cat >.env <<ENV
# Development settings written by scripts/run.sh; edit freely. The environment wins over this file.
SERVER_PORT=3000
AUTH_JWT_SECRET=$(openssl rand -hex 32)
AUTH_JWT_EXPIRATION=900
AUTH_REFRESH_EXPIRATION=604800
DB_HOST=127.0.0.1
DB_PORT=$(free_port)
DB_USER=kelt
DB_PASSWORD=$(openssl rand -hex 16)
DB_NAME=kelt
ENV
    echo "Wrote a development .env"
fi
if ! grep -q '^EMAIL_SMTP_PORT=' .env; then
    cat >>.env <<ENV
# Mail goes to the local catcher that scripts/run.sh starts: see .local/mail/ and the console.
EMAIL_ENABLED=true
EMAIL_SMTP_HOST=127.0.0.1
EMAIL_SMTP_PORT=$(free_port)
EMAIL_SMTP_USER=kelt
EMAIL_SMTP_PASSWORD=$(openssl rand -hex 16)
ENV
    echo "Added the local mail catcher's settings to .env"
fi

env_value() { sed -n "s/^$1=//p" .env | tail -n 1; }
db_port=$(env_value DB_PORT)
db_user=$(env_value DB_USER)
db_password=$(env_value DB_PASSWORD)
db_name=$(env_value DB_NAME)
# Mail links and the Google redirect lead to the portal, which this server serves itself.
if [ -z "${APP_BASE_URL:-}" ] && [ -z "$(env_value APP_BASE_URL)" ]; then
    port=${SERVER_PORT:-$(env_value SERVER_PORT)}
    export APP_BASE_URL="http://localhost:${port:-3000}"
fi

datadir="$KELT_ROOT/.local/mariadb"
fresh=0
[ -d "$datadir/mysql" ] || fresh=1
mariadb_start "$datadir" "$db_port"
trap 'mariadb_stop "$datadir"' EXIT
if [ "$fresh" -eq 1 ]; then
    mariadb_sql "$datadir" <<SQL
CREATE DATABASE \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_password';
GRANT ALL PRIVILEGES ON \`$db_name\`.* TO '$db_user'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
    mariadb_sql "$datadir" "$db_name" <db/schema.sql
    mariadb_sql "$datadir" "$db_name" <db/seed.sql
    echo "Created database $db_name with demo data"
fi
# A database made by an older checkout gets the migrations it lacks (quiet when there are none).
"$KELT_ROOT/build/release/app/cmd/kelt-server" -migrate -status >/dev/null 2>&1 ||
    "$KELT_ROOT/build/release/app/cmd/kelt-server" -migrate

# The catcher runs whenever the mail settings point at loopback; a real relay in .env is left alone.
catcher=
smtp_host=$(env_value EMAIL_SMTP_HOST)
if [ "$(env_value EMAIL_ENABLED)" = true ] && { [ "$smtp_host" = 127.0.0.1 ] || [ "$smtp_host" = localhost ]; }; then
    # Debian's python3, which has python3-aiosmtpd, whatever python3 comes first on PATH.
    MAIL_CATCHER_USER=$(env_value EMAIL_SMTP_USER) MAIL_CATCHER_PASSWORD=$(env_value EMAIL_SMTP_PASSWORD) \
        /usr/bin/python3 "$KELT_ROOT/scripts/mail_catcher.py" "$(env_value EMAIL_SMTP_PORT)" "$KELT_ROOT/.local/mail" &
    catcher=$!
fi

"$KELT_ROOT/build/release/app/cmd/kelt-server" "$@" &
server=$!
stop_all() {
    trap - EXIT INT TERM
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    if [ -n "$catcher" ]; then
        kill -TERM "$catcher" 2>/dev/null || true
        wait "$catcher" 2>/dev/null || true
    fi
    mariadb_stop "$datadir" || true
}
trap stop_all EXIT INT TERM
status=0
wait "$server" || status=$?
exit "$status"
