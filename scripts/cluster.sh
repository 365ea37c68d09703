#!/usr/bin/env bash
# A local cluster on this machine: three MariaDB Galera nodes behind HAProxy (TCP, checked through
# scripts/node_check.py), three server instances on that HAProxy, and a second HAProxy (HTTP, round robin,
# readiness check) in front of the instances. Everything lives in .local/cluster/ of the checkout (or
# KELT_CLUSTER_DIR); the data and the generated secrets stay there between runs, the ports are chosen anew
# by each `up`.
#   scripts/cluster.sh up       starts it all and prints the load balancer's address
#   scripts/cluster.sh status   one line per part (lb, instance, node, db), or exit status 3 when down
#   scripts/cluster.sh down     stops everything it started, by process id
# KELT_CLUSTER_SERVER names another server binary (default: the Release build, built on the way);
# KELT_CLUSTER_ENV names a .env file that each instance reads (mail settings, say).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

dir=${KELT_CLUSTER_DIR:-$KELT_ROOT/.local/cluster}
# The processes' working directories are compared with it, so no symbolic link may stay in it.
[ -d "$dir" ] && dir=$(cd "$dir" && pwd -P)
nodes=(1 2 3)
instances=(1 2 3)
# Longest waits, in seconds: a node to answer and join, the instances and the balancers to be ready.
sync_limit=${KELT_CLUSTER_SYNC_LIMIT:-180}
ready_limit=${KELT_CLUSTER_READY_LIMIT:-120}
# Starts of a part whose port another process took between its choice and its bind.
port_attempts=5

# Failover timing. Galera evicts a member that all others have not heard from for evs.suspect_timeout
# (default 5 s; every commit in the cluster waits meanwhile) and gives up on a silent one after
# evs.inactive_timeout (default 15 s). Keep-alives every half second make 2 s of silence four missed
# messages rather than one late packet, so a 2 s suspicion is still safe on a busy machine; with a
# membership round of about a second a frozen or killed node is out, and commits flow again, about 3 s
# after it fell silent. The install timeout bounds a membership round that stalls in the same way.
galera_failover="evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S;evs.suspect_timeout=PT2S"
galera_failover+=";evs.inactive_timeout=PT3S;evs.install_timeout=PT3S"
# The database balancer checks each node through node_check.py: every half second, every quarter second
# once a check has failed; a node that has not answered within node_check_limit counts as failed, and two
# failures take it out (a silent node is out within about 2 s) and close every session to it, so that
# statements waiting on it fail at once instead of at the instance's DB_TIMEOUT. A node that failed must
# serve for node_check_settle before it counts as serving again: one that comes back from a freeze
# believes for about evs.inactive_timeout that it still belongs to the primary component that evicted it.
node_check_limit=0.75
node_check_settle=5
# Longer than an eviction (above) or a member's return stalls commits, and shorter than the HTTP
# balancer's server timeout (60 s), so that a request held by a stalled statement gets the instance's own
# error reply rather than the balancer's.
instance_db_timeout=10s

fail() {
    echo "cluster: $*" >&2
    exit 1
}

# owned PIDFILE: true when the process of PIDFILE is alive and runs in this cluster's directory (so a
# reused process id never leads to stopping someone else's process).
owned() {
    local pid
    [ -f "$1" ] || return 1
    pid=$(cat "$1")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
    case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in
    "$dir" | "$dir"/*) return 0 ;;
    *) return 1 ;;
    esac
}

# stop PIDFILE [seconds]: SIGTERM, then SIGKILL when the process has not ended within the limit.
stop() {
    local file=$1 limit=${2:-30} pid i
    if owned "$file"; then
        pid=$(cat "$file")
        kill -TERM "$pid" 2>/dev/null || true
        for i in $(seq 1 $((limit * 10))); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "cluster: $file did not stop within ${limit}s; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$file"
}

pid_files() {
    local n
    for n in "${instances[@]}"; do echo "$dir/instance$n/server.pid"; done
    echo "$dir/lb/haproxy.pid" "$dir/db-lb/haproxy.pid" "$dir/db-lb/node_check.pid"
    # Node 1 leaves last, so it is the one safe to bootstrap the next `up` from.
    for n in 3 2 1; do echo "$dir/node$n/mariadbd.pid"; done
}

cmd_down() {
    local file
    rm -f "$dir/status"
    for file in $(pid_files); do
        case "$file" in
        */mariadbd.pid) stop "$file" 120 ;;
        *) stop "$file" 30 ;;
        esac
    done
}

# The lines of the last `up`; exit status 1 (after the lines) when a part of it has stopped since.
cmd_status() {
    local file status=0
    [ -f "$dir/status" ] || { echo "cluster: not running" >&2; exit 3; }
    cat "$dir/status"
    for file in $(pid_files); do
        if ! owned "$file"; then
            echo "cluster: ${file#"$dir"/} names no running process" >&2
            status=1
        fi
    done
    return "$status"
}

# wait_until SECONDS WHAT PIDFILE LOG COMMAND...: runs COMMAND every 0.2 s until it succeeds; fails after
# SECONDS, or at once when the process of PIDFILE has ended, with the end of LOG.
wait_until() {
    local limit=$1 what=$2 file=$3 log=$4 i
    shift 4
    local outcome="not within ${limit}s"
    for i in $(seq 1 $((limit * 5))); do
        "$@" >/dev/null 2>&1 && return 0
        owned "$file" || { outcome="its process has ended"; break; }
        sleep 0.2
    done
    tail -n 40 "$log" >&2
    echo "cluster: $what: $outcome" >&2
    exit 1
}

node_sql() { mariadb_sql "$dir/node$1/data" -N -B "${@:2}"; }

# synced N: node N sees all three nodes and is in step with them.
synced() {
    local size state
    size=$(node_sql "$1" -e "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size'" | awk '{ print $2 }')
    state=$(node_sql "$1" -e "SHOW GLOBAL STATUS LIKE 'wsrep_local_state_comment'" | awk '{ print $2 }')
    [ "$size" = 3 ] && [ "$state" = Synced ]
}

# The node that may found the cluster: after a clean stop of all three, the one marked safe (node 1 as
# `down` orders it); a new data directory counts as safe.
bootstrap_node() {
    local n
    for n in "${nodes[@]}"; do
        [ -f "$dir/node$n/data/grastate.dat" ] || continue
        grep -q '^safe_to_bootstrap: *1' "$dir/node$n/data/grastate.dat" && { echo "$n"; return 0; }
    done
    [ -f "$dir/node1/data/grastate.dat" ] && return 1
    echo 1
}

# Ports are chosen just before the part that binds them starts. One that another process takes in the
# moment between fails that part at once (its log says so), and the part starts again on others.
ports=()
pick() { ports+=("$(free_port "${ports[@]}")"); }
log_size() { stat -c %s "$1" 2>/dev/null || echo 0; }
# port_taken LOG SINCE: LOG, from byte SINCE on, reports a port already in use.
port_taken() { tail -c +"$(($2 + 1))" "$1" 2>/dev/null | grep -q -e 'Address already in use' -e 'has been taken by'; }

# listens PID PORT: something listens on PORT, all of it in process PID (a listener of another process on
# the same port would take part of the connections).
listens() {
    local hex inodes inode fds
    hex=$(printf ':%04X' "$2")
    inodes=$(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
        awk -v port="$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }')
    [ -n "$inodes" ] || return 1
    fds=$(ls -l "/proc/$1/fd" 2>/dev/null) || return 1
    for inode in $inodes; do
        grep -qF "socket:[$inode]" <<<"$fds" || return 1
    done
}

# launch WHAT PIDFILE LOG START...: runs the command START, which chooses the ports of a part, sets the
# array `listening` to those it listens on and starts it in the background with PIDFILE, then waits until
# that process listens on them all. When LOG, from where it ended before, says that a port was taken, the
# process is stopped (the server stays without a listener) and START runs again, on other ports; any other
# failure, or no listener within ready_limit, fails `up` (with the end of LOG unless START failed, which
# says why itself). START sees the number of the try as $attempt.
launch() {
    local what=$1 file=$2 log=$3 attempt since i port all outcome
    shift 3
    for attempt in $(seq 1 "$port_attempts"); do
        since=$(log_size "$log")
        listening=()
        outcome="no listener within ${ready_limit}s"
        if "$@"; then
            for i in $(seq 1 $((ready_limit * 10))); do
                port_taken "$log" "$since" && { outcome=taken; break; }
                owned "$file" || { outcome="its process has ended"; break; }
                all=1
                for port in "${listening[@]}"; do listens "$(cat "$file")" "$port" || { all=0; break; }; done
                [ "$all" = 1 ] && return 0
                sleep 0.1
            done
        elif port_taken "$log" "$since"; then
            outcome=taken
        else
            fail "$what did not start (the reason is above)"
        fi
        if [ "$outcome" != taken ]; then
            tail -n 40 "$log" >&2
            fail "$what: $outcome"
        fi
        stop "$file" 30
        echo "cluster: $what: a port was taken before it was bound; trying others" >&2
    done
    fail "$what: its ports were taken $port_attempts times"
}

# start_node N [--wsrep-new-cluster]: node N on new ports for clients and state transfers; on the first
# try, on the group communication port chosen beforehand, which the other nodes have in their member
# list. A node that joins gets its data from another by rsync; rsync's receiving daemon, started by
# root, writes as "nobody", so the directory is handed to that user (the node, running as root, reads it
# all the same).
start_node() {
    local n=$1 i=$(($1 - 1))
    shift
    [ "$attempt" = 1 ] || { pick; gcomm_port[i]=${ports[-1]}; }
    pick; node_port[i]=${ports[-1]}
    pick; ist_port[i]=${ports[-1]}
    pick; sst_port[i]=${ports[-1]}
    listening=("${node_port[i]}" "${gcomm_port[i]}")
    local empty=()
    if [ "${1:-}" != --wsrep-new-cluster ]; then
        empty=(--empty)
        mkdir -p "$dir/node$n/data"
        [ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$dir/node$n/data"
    fi
    local members=() m address
    for m in "${nodes[@]}"; do members+=("127.0.0.1:${gcomm_port[m - 1]}"); done
    address=$(IFS=,; echo "${members[*]}")
    mkdir -p "$dir/node$n"
    (
        mariadb_start "${empty[@]}" "$dir/node$n/data" "${node_port[i]}" \
            --wsrep-on=ON --wsrep-provider="$galera_library" --wsrep-cluster-name=kelt-local \
            --wsrep-node-name="node$n" --wsrep-cluster-address="gcomm://$address" \
            --wsrep-node-address="127.0.0.1:${gcomm_port[i]}" \
            --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:${gcomm_port[i]};ist.recv_addr=127.0.0.1:${ist_port[i]};gcache.size=32M;$galera_failover" \
            --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:${sst_port[i]}" \
            --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
            --innodb-log-file-size=16M "$@" || exit 1
        echo "$MARIADB_PID" >"$dir/node$n/mariadbd.pid"
    ) >&2
}

# haproxy_head MODE: the start of a balancer's configuration, logging to its standard error. Without
# SO_REUSEPORT, a port that another process holds is an error rather than shared.
haproxy_head() {
    printf '%s\n' global '    log stderr format raw local0 notice' '    maxconn 4096' '    noreuseport' defaults \
        "    mode $1" '    log global'
}

# haproxy_start NAME: HAProxy on $dir/NAME/haproxy.cfg in the foreground of a background process.
haproxy_start() {
    haproxy -c -q -f "$dir/$1/haproxy.cfg" || return 1
    (cd "$dir/$1" && exec haproxy -db -f haproxy.cfg </dev/null >>haproxy.log 2>&1) &
    echo $! >"$dir/$1/haproxy.pid"
}

# The checker of the nodes for the database balancer, one port per node.
start_node_check() {
    local n checked=()
    check_port=()
    for n in "${nodes[@]}"; do
        pick
        check_port+=("${ports[-1]}")
        checked+=("node$n:${ports[-1]}:${node_port[n - 1]}")
    done
    listening=("${check_port[@]}")
    (cd "$dir/db-lb" && exec python3 "$KELT_ROOT/scripts/node_check.py" "$node_check_limit" "$node_check_settle" \
        "${checked[@]}" </dev/null >>node_check.log 2>&1) &
    echo $! >"$dir/db-lb/node_check.pid"
}

start_db_lb() {
    local n
    pick
    db_lb_port=${ports[-1]}
    listening=("$db_lb_port")
    {
        haproxy_head tcp
        cat <<CFG
    timeout connect 5s
    # Longer than a pooled connection lives (ConnMaxLifetime), so no idle connection is cut under a pool.
    timeout client 2h
    timeout server 2h
    # The checker answers within its own limit; this one only catches a checker that hangs.
    timeout check 2s
listen galera
    bind 127.0.0.1:$db_lb_port
    balance leastconn
    # A connection that a dead node refuses is tried on another one.
    retries 3
    option redispatch 1
    option httpchk GET /
    http-check expect status 200
    default-server inter 500ms fastinter 250ms downinter 500ms fall 2 rise 2 on-marked-down shutdown-sessions
CFG
        for n in "${nodes[@]}"; do
            echo "    server node$n 127.0.0.1:${node_port[n - 1]} check port ${check_port[n - 1]}"
        done
    } >"$dir/db-lb/haproxy.cfg"
    haproxy_start db-lb
}

# start_instance N: the server instance N, in its own working directory.
start_instance() {
    local i=$(($1 - 1)) work="$dir/instance$1"
    pick
    instance_port[i]=${ports[-1]}
    listening=("${instance_port[i]}")
    # A mail relay that never answers must not hold a registration past the HTTP balancer's 60 s: the
    # instances wait 20 s for it.
    (cd "$work" && exec env -i PATH="$PATH" EMAIL_SMTP_TIMEOUT=20s "${instance_env[@]}" ASSETS_DIR="$KELT_ROOT" \
        SERVER_HOST=127.0.0.1 SERVER_PORT="${instance_port[i]}" \
        DB_HOST=127.0.0.1 DB_PORT="$db_lb_port" DB_USER=kelt DB_PASSWORD="$db_password" DB_NAME=kelt \
        DB_CONNECT_RETRY=2m DB_TIMEOUT="$instance_db_timeout" \
        AUTH_JWT_SECRET="$jwt_secret" AUTH_JWT_EXPIRATION=900 AUTH_REFRESH_EXPIRATION=604800 \
        TRUSTED_PROXIES=127.0.0.1 I18N_RELOAD_POLL=1s DB_WSREP_SYNC_WAIT=7 \
        "$server" </dev/null >>"$work/server.log" 2>>"$work/server.err") &
    echo $! >"$work/server.pid"
}

start_lb() {
    local i
    pick
    lb_port=${ports[-1]}
    listening=("$lb_port")
    {
        haproxy_head http
        cat <<CFG
    option httplog
    timeout connect 2s
    timeout client 75s
    timeout server 60s
    timeout http-keep-alive 75s
    # A request whose instance refuses the connection goes to another one; a GET or HEAD whose instance
    # dies before answering is sent again too, other methods only when no byte of them left.
    retries 3
    option redispatch 1
    retry-on conn-failure empty-response response-timeout
listen instances
    bind 127.0.0.1:$lb_port
    http-request disable-l7-retry unless METH_GET || METH_HEAD
    balance roundrobin
    option forwardfor
    option httpchk GET /health/ready
    http-check expect status 200
    default-server inter 1s fall 2 rise 2
CFG
        for i in "${instances[@]}"; do echo "    server instance$i 127.0.0.1:${instance_port[i - 1]} check"; done
    } >"$dir/lb/haproxy.cfg"
    haproxy_start lb
}

# Connects through the database balancer as the instances' user.
db_lb_answers() {
    MYSQL_PWD=$db_password mariadb --no-defaults -h 127.0.0.1 -P "$db_lb_port" -u kelt -N -e 'SELECT 1' kelt
}
ready() { curl -sf -o /dev/null --max-time 5 "$1/health/ready"; }

cmd_up() {
    local file running=0 stopped=0
    for file in $(pid_files); do
        if owned "$file"; then running=1; else stopped=1; fi
    done
    if [ "$running" = 1 ]; then
        [ "$stopped" = 0 ] && [ -f "$dir/status" ] && { sed -n 's/^lb //p' "$dir/status"; return 0; }
        fail "partly running; run '$0 down' first"
    fi

    mkdir -p "$dir"
    chmod 700 "$dir"
    dir=$(cd "$dir" && pwd -P)
    server=${KELT_CLUSTER_SERVER:-}
    if [ -z "$server" ]; then
        "$KELT_ROOT/scripts/setup.sh" release >"$dir/build.log" 2>&1 || {
            tail -n 40 "$dir/build.log" >&2
            fail "the build failed"
        }
        server=$KELT_ROOT/build/release/app/cmd/kelt-server
    else
        install_packages "${KELT_PACKAGES[@]}"
    fi
    install_packages "${KELT_CLUSTER_PACKAGES[@]}"
    [ -x "$server" ] || fail "no server binary at $server"
    galera_library=$(dpkg -L galera-4 | grep '/libgalera_smm\.so$' | head -n 1)
    [ -n "$galera_library" ] || fail "galera-4 has no libgalera_smm.so"

    # Generated once; never printed, except the database account the status line names.
    if [ ! -f "$dir/secrets" ]; then
        (
            umask 077
            printf 'db_password=%s\njwt_secret=%s\n' "$(openssl rand -hex 16)" "$(openssl rand -hex 32)" >"$dir/secrets"
        )
    fi
    db_password=$(sed -n 's/^db_password=//p' "$dir/secrets")
    jwt_secret=$(sed -n 's/^jwt_secret=//p' "$dir/secrets")

    # The member list that every node is given names all three group communication ports.
    local i
    node_port=() gcomm_port=() ist_port=() sst_port=() instance_port=()
    for i in "${nodes[@]}"; do
        pick
        gcomm_port+=("${ports[-1]}")
    done

    # From here on a failure takes down whatever has started.
    trap 'status=$?; [ "$status" = 0 ] || { echo "cluster: up failed; stopping what started" >&2; cmd_down; }' EXIT

    local first fresh=0
    [ -d "$dir/node1/data/mysql" ] || fresh=1
    first=$(bootstrap_node) || fail "no node is marked safe to bootstrap (did the nodes stop cleanly?); \
remove $dir to start afresh"
    launch "node$first" "$dir/node$first/mariadbd.pid" "$dir/node$first/data/error.log" \
        start_node "$first" --wsrep-new-cluster
    if [ "$fresh" = 1 ]; then
        node_sql "$first" <<SQL
CREATE DATABASE kelt CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER 'kelt'@'127.0.0.1' IDENTIFIED BY '$db_password';
GRANT ALL PRIVILEGES ON kelt.* TO 'kelt'@'127.0.0.1';
CREATE USER 'haproxy_check'@'127.0.0.1';
SQL
        node_sql "$first" kelt <"$KELT_ROOT/db/schema.sql"
        node_sql "$first" kelt <"$KELT_ROOT/db/seed.sql"
    fi
    for i in "${nodes[@]}"; do
        [ "$i" = "$first" ] || launch "node$i" "$dir/node$i/mariadbd.pid" "$dir/node$i/data/error.log" start_node "$i"
    done
    for i in "${nodes[@]}"; do
        wait_until "$sync_limit" "node$i synced with three nodes" "$dir/node$i/mariadbd.pid" \
            "$dir/node$i/data/error.log" synced "$i"
    done

    mkdir -p "$dir/db-lb"
    launch "the nodes' checker" "$dir/db-lb/node_check.pid" "$dir/db-lb/node_check.log" start_node_check
    launch "the database balancer" "$dir/db-lb/haproxy.pid" "$dir/db-lb/haproxy.log" start_db_lb
    wait_until "$ready_limit" "the database balancer" "$dir/db-lb/haproxy.pid" "$dir/db-lb/haproxy.log" db_lb_answers

    instance_env=()
    [ -n "${ASAN_OPTIONS:-}" ] && instance_env+=("ASAN_OPTIONS=$ASAN_OPTIONS")
    [ -n "${UBSAN_OPTIONS:-}" ] && instance_env+=("UBSAN_OPTIONS=$UBSAN_OPTIONS")
    [ -n "${TZ:-}" ] && instance_env+=("TZ=$TZ")
    for i in "${instances[@]}"; do
        mkdir -p "$dir/instance$i"
        rm -f "$dir/instance$i/.env"
        [ -n "${KELT_CLUSTER_ENV:-}" ] && cp "$KELT_CLUSTER_ENV" "$dir/instance$i/.env"
        launch "instance$i" "$dir/instance$i/server.pid" "$dir/instance$i/server.err" start_instance "$i"
    done
    for i in "${instances[@]}"; do
        wait_until "$ready_limit" "instance$i ready" "$dir/instance$i/server.pid" "$dir/instance$i/server.err" \
            ready "http://127.0.0.1:${instance_port[i - 1]}"
    done

    mkdir -p "$dir/lb"
    launch "the load balancer" "$dir/lb/haproxy.pid" "$dir/lb/haproxy.log" start_lb
    wait_until "$ready_limit" "the load balancer" "$dir/lb/haproxy.pid" "$dir/lb/haproxy.log" \
        ready "http://127.0.0.1:$lb_port"

    {
        echo "lb http://127.0.0.1:$lb_port"
        for i in "${instances[@]}"; do echo "instance http://127.0.0.1:${instance_port[i - 1]}"; done
        for i in "${nodes[@]}"; do echo "node 127.0.0.1:${node_port[i - 1]}"; done
        echo "db 127.0.0.1 $db_lb_port kelt $db_password kelt"
    } >"$dir/status.new"
    chmod 600 "$dir/status.new"
    mv "$dir/status.new" "$dir/status"
    trap - EXIT
    echo "http://127.0.0.1:$lb_port"
}

case "${1:-}" in
up) cmd_up ;;
down) cmd_down ;;
status) cmd_status ;;
*)
    echo "usage: $0 up|down|status" >&2
    exit 2
    ;;
esac
