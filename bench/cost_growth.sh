#!/usr/bin/env bash
# Cost growth with the amount of data: the Release server on a private MariaDB, once with the seed's 2
# languages and 114 texts, once with 200 languages and 100,000 texts. Prints, small against large:
# /api/v1/langs requests per second with our CPU time and context switches per request; start-up time and
# resident memory with the translation load; the time of one reload, with the database's own time for the
# rows it reads as anchors; resident memory after 10 reloads with
# readers running between them, against right after start and after the first readers; /api/v1/langs again
# with the language cache (its reply made once per refresh); and the time of /api/v1/translations for the whole
# table against the same bytes as a static file, from this server and from nginx, with resident memory before
# and after 100 such replies. Never part of the test suite.
#   bench/cost_growth.sh [seconds per wrk run (default 5)] [connections (default 64)]
# With KELT_BENCH_BEFORE set to another build of the server, that build is measured first on the same
# databases, then this one, for a before-and-after in one run.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

duration=${1:-5}
connections=${2:-64}
threads=4
cores=$(nproc 2>/dev/null || echo 2)
ticks=$(getconf CLK_TCK)

install_packages "${KELT_PACKAGES[@]}" wrk nginx
build_tree "$KELT_ROOT/build/release" Release -DKELT_TESTS=OFF >/dev/null
server_bin=${KELT_BENCH_SERVER:-$KELT_ROOT/build/release/app/cmd/kelt-server}

bench_database
for name in small large; do
    mariadb_sql "$work/db" <<SQL
CREATE DATABASE $name CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER IF NOT EXISTS 'bench'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON $name.* TO 'bench'@'127.0.0.1';
SQL
    mariadb_sql "$work/db" "$name" <"$KELT_ROOT/db/schema.sql"
    mariadb_sql "$work/db" "$name" <"$KELT_ROOT/db/seed.sql"
done

# The large set: the seed plus 198 languages, 10 front-end components and texts up to 100,000 in all,
# spread evenly over the 200 languages.
mariadb_sql "$work/db" large <<'SQL'
SET SESSION max_recursive_iterations = 1000000;
INSERT INTO kelt_language (id, created_at, updated_at, name, iso_code, lang_code, date_format, date_format_short,
                           rtl, is_default, active, flag)
WITH RECURSIVE n (i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
SELECT i, NOW(3), NOW(3), CONCAT('Language ', i), CONCAT(CHAR(97 + i DIV 26 % 26), CHAR(97 + i % 26)),
       CONCAT('l', i), 'd/m/Y H:i:s', 'd/m/Y', 0, 0, 1, CONCAT('f', i)
FROM n;
INSERT INTO kelt_components (id, name)
WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
SELECT 100 + i, CONCAT('c', LPAD(i, 2, '0')) FROM n;
INSERT INTO kelt_translations (lang_id, scope_id, component_id, `key`, data)
WITH RECURSIVE n (i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n
                         WHERE i + 1 < 100000 - (SELECT COUNT(*) FROM kelt_translations))
SELECT i % 200 + 1, 2, 101 + (i DIV 200) % 10, CONCAT('key_', i DIV 2000), CONCAT('Text ', i, ' of the front end')
FROM n;
SQL

# The server runs in a scratch directory whose front end also holds a file for the size comparison.
mkdir -p "$work/server/app/api" "$work/server/assets/public"
ln -s "$KELT_ROOT/app/api/swagger" "$work/server/app/api/swagger"
for entry in "$KELT_ROOT"/assets/*; do
    [ "$(basename "$entry")" = public ] || ln -s "$entry" "$work/server/assets/"
done
for entry in "$KELT_ROOT"/assets/public/*; do ln -s "$entry" "$work/server/assets/public/"; done

port=""
startup_ms=""
# start DATABASE [VAR=value...]: starts the server on that database with those settings added; sets server_pid,
# port and startup_ms (the time until it listens, which is after the translation load).
start() {
    port=$(free_port)
    local begin i name=$1
    shift
    begin=$(date +%s%N)
    (cd "$work/server" && exec env -i PATH="$PATH" SERVER_HOST=127.0.0.1 SERVER_PORT="$port" \
        DB_HOST=127.0.0.1 DB_PORT="$db_port" DB_USER=bench DB_PASSWORD="$password" DB_NAME="$name" \
        AUTH_JWT_SECRET="$(openssl rand -hex 32)" AUTH_JWT_EXPIRATION=900 AUTH_REFRESH_EXPIRATION=3600 "$@" \
        "$server_bin" >/dev/null 2>"$work/server-$name.log") &
    server_pid=$!
    for i in $(seq 1 2000); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            startup_ms=$((($(date +%s%N) - begin) / 1000000))
            return 0
        fi
        sleep 0.005
    done
    echo "the server did not start" >&2
    return 1
}
stop() {
    kill -TERM "$server_pid" && wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

# Resident memory of the server in MB (VmRSS, or the peak with VmHWM).
memory() { awk -v f="$1:" '$1 == f { printf "%.0f", $2 / 1024 }' "/proc/$server_pid/status"; }
# Context switches of all the server's threads, and its CPU time in clock ticks.
switches() {
    cat /proc/"$server_pid"/task/*/status 2>/dev/null |
        awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n }'
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }

# langs: prints "req/s cpu_us_per_request switches_per_request" for /api/v1/langs after a warm-up.
langs() {
    local url="http://127.0.0.1:$port/api/v1/langs" s0 c0 out requests
    wrk -t "$threads" -c "$connections" -d 1s "$url" >/dev/null
    s0=$(switches)
    c0=$(cpu_ticks)
    out=$(wrk -t "$threads" -c "$connections" -d "${duration}s" "$url")
    requests=$(awk '/requests in/ { print $1 }' <<<"$out")
    awk -v rps="$(awk '/Requests\/sec:/ { print $2 }' <<<"$out")" -v n="$requests" -v t="$ticks" \
        -v ds="$(($(switches) - s0))" -v dc="$(($(cpu_ticks) - c0))" \
        'BEGIN { printf "%.0f %.0f %.1f\n", rps, dc / t * 1e6 / n, ds / n }'
}

# seconds URL: the median time in milliseconds of 11 requests, the reply written to a file.
seconds() {
    local i
    for i in $(seq 1 11); do curl -s -o "$work/reply" -w '%{time_total}\n' "$1"; done |
        sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[6] * 1000 }'
}
reload_ms() { curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/api/v1/translations/reload" |
    awk '{ printf "%.1f", $1 * 1000 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# measure: every figure for the server $server_bin.
measure() {
    echo "wrk: $threads threads, $connections connections, ${duration}s per run; $cores cores"

    start small
    small_start=$startup_ms
    small_rss=$(memory VmRSS)
    read -r small_rps small_cpu small_sw < <(langs)
    small_reload=$(for i in 1 2 3 4 5; do reload_ms; echo; done | sort -n | sed -n 3p)
    stop

    start large
    large_start=$startup_ms
    large_rss=$(memory VmRSS)
    large_peak=$(memory VmHWM)
    read -r large_rps large_cpu large_sw < <(langs)

    # Readers on every thread: the language list and a translation query.
    readers() {
        wrk -t "$threads" -c "$connections" -d 1s "http://127.0.0.1:$port/api/v1/langs" >/dev/null
        wrk -t "$threads" -c "$connections" -d 1s \
            "http://127.0.0.1:$port/api/v1/translations?lang_id=1&scope=Frontend&components=c01" >/dev/null
    }
    readers
    warm_rss=$(memory VmRSS)
    # Ten reloads with readers between them; memory is read after the last reload and after readers once more.
    reloads=()
    for i in $(seq 1 10); do
        [ "$i" -gt 1 ] && readers
        reloads+=("$(reload_ms)")
    done
    reloaded_rss=$(memory VmRSS)
    readers
    reread_rss=$(memory VmRSS)
    # Anchors of the reload, median of 5 each: the database's own command-line client reading and printing the
    # rows the load reads (its start-up included); and the database reading those rows without sending them,
    # timed by the server itself in one session (every column's text is measured, so every value is read).
    load_statements="SELECT id, name FROM kelt_scopes; SELECT id, name FROM kelt_components;
        SELECT lang_id, scope_id, component_id, \`key\`, data FROM kelt_translations;"
    client_ms=$(for i in 1 2 3 4 5; do
        begin=$(date +%s%N)
        mariadb_sql "$work/db" large --quick -e "$load_statements" >/dev/null
        echo $((($(date +%s%N) - begin) / 1000000))
    done | sort -n | sed -n 3p)
    server_ms=$(for i in 1 2 3 4 5; do
        echo "SELECT NOW(6) INTO @begin;
            SELECT SUM(LENGTH(id) + LENGTH(name)) INTO @n FROM kelt_scopes;
            SELECT SUM(LENGTH(id) + LENGTH(name)) INTO @n FROM kelt_components;
            SELECT SUM(LENGTH(lang_id) + LENGTH(scope_id) + LENGTH(component_id) + LENGTH(\`key\`) +
                       IFNULL(LENGTH(data), 0)) INTO @n FROM kelt_translations;
            SELECT TIMESTAMPDIFF(MICROSECOND, @begin, NOW(6)) / 1000;"
    done | mariadb_sql "$work/db" large --skip-column-names | sort -n | awk 'NR == 3 { printf "%.1f", $1 }')
    reload_median=$(printf '%s\n' "${reloads[@]}" | sort -n | sed -n 5p)
    reload_max=$(printf '%s\n' "${reloads[@]}" | sort -n | tail -1)

    whole_ms=$(seconds "http://127.0.0.1:$port/api/v1/translations")
    whole_bytes=$(stat -c %s "$work/reply")
    cp "$work/reply" "$work/server/assets/public/same-bytes.json"
    chmod o+r "$work/server/assets/public/same-bytes.json"
    file_ms=$(seconds "http://127.0.0.1:$port/same-bytes.json")
    nginx_ms=$(seconds "http://127.0.0.1:$nginx_port/same-bytes.json")
    cmp -s "$work/reply" "$work/server/assets/public/same-bytes.json" || echo "nginx did not send the file" >&2
    sleep 6
    before_whole_rss=$(memory VmRSS)
    for i in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/api/v1/translations"; done
    after_whole_rss=$(memory VmRSS)
    # Whatever a reply left free is given back within seconds (SERVER_MEMORY_TRIM, looked at every 5 s).
    sleep 6
    later_whole_rss=$(memory VmRSS)
    stop

    start small I18N_LANG_CACHE_TTL=60s
    read -r small_cached_rps _ _ < <(langs)
    stop
    start large I18N_LANG_CACHE_TTL=60s
    read -r large_cached_rps _ _ < <(langs)
    stop

    printf '\n%-48s %14s %14s %8s\n' "" "2 languages" "200 languages" ratio
    printf '%-48s %14s %14s %8s\n' "/api/v1/langs req/s" "$small_rps" "$large_rps" "$(ratio "$large_rps" "$small_rps")"
    printf '%-48s %14s %14s %8s\n' "/api/v1/langs req/s, language cache" "$small_cached_rps" "$large_cached_rps" \
        "$(ratio "$large_cached_rps" "$small_cached_rps")"
    printf '%-48s %14s %14s %8s\n' "/api/v1/langs CPU us per request" "$small_cpu" "$large_cpu" \
        "$(ratio "$large_cpu" "$small_cpu")"
    printf '%-48s %14s %14s %8s\n' "/api/v1/langs context switches per request" "$small_sw" "$large_sw" \
        "$(ratio "$large_sw" "$small_sw")"
    printf '%-48s %14s %14s %8s\n' "start-up with the translation load, ms" "$small_start" "$large_start" \
        "$(ratio "$large_start" "$small_start")"
    printf '%-48s %14s %14s %8s\n' "resident memory after start, MB" "$small_rss" "$large_rss" \
        "$(ratio "$large_rss" "$small_rss")"
    printf '%-48s %14s %14s\n' "peak resident memory at start, MB" "" "$large_peak"
    printf '%-48s %14s %14s %8s\n' "one reload, ms (median; large: of 10)" "$small_reload" "$reload_median" \
        "$(ratio "$reload_median" "$small_reload")"
    printf '%-48s %14s %14s\n' "slowest of the 10 reloads, ms" "" "$reload_max"
    printf '%-48s %14s %14s\n' "the database's client reading the rows, ms" "" "$client_ms"
    printf '%-48s %14s %14s\n' "the database reading them without sending, ms" "" "$server_ms"
    printf '\n%-48s %14s %14s %14s\n' "100,000 texts: resident memory" MB "/ after start" "/ 1st readers"
    row() { printf '%-48s %14s %14s %14s\n' "$1" "$2" "$(ratio "$2" "$large_rss")" "$(ratio "$2" "$warm_rss")"; }
    row "right after start" "$large_rss"
    row "after the first readers, before any reload" "$warm_rss"
    row "after 10 reloads, readers between them" "$reloaded_rss"
    row "after readers once more" "$reread_rss"
    printf '\n%-48s %14s %14s %14s %8s\n' "$whole_bytes bytes" "translations" "same file" "nginx file" \
        "/ nginx"
    printf '%-48s %14s %14s %14s %8s\n' "GET, ms (median of 11)" "$whole_ms" "$file_ms" "$nginx_ms" \
        "$(ratio "$whole_ms" "$nginx_ms")"
    printf '%-48s %14s %14s %14s %8s\n' "resident before, after 100 GETs, 6 s later, MB" "$before_whole_rss" \
        "$after_whole_rss" "$later_whole_rss" "$(ratio "$after_whole_rss" "$before_whole_rss")"
}

# nginx's workers do not run as this user: they must be able to read the file.
chmod o+rx "$work" "$work/server" "$work/server/assets" "$work/server/assets/public"
bench_nginx "{}" "$work/server/assets/public"

if [ -n "${KELT_BENCH_BEFORE:-}" ]; then
    echo "== before: $KELT_BENCH_BEFORE"
    after_bin=$server_bin
    server_bin=$KELT_BENCH_BEFORE
    measure
    server_bin=$after_bin
    echo
    echo "== after: $server_bin"
fi
measure
