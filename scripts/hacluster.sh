#!/usr/bin/env bash
# A highly available PostgreSQL 15 for Tarvo on one machine, on loopback
# ports: one etcd member and two PostgreSQL nodes that Patroni runs, the
# standby in synchronous replication (a commit returns once the standby has
# it), the reference schema and roles loaded as scripts/pgcluster.sh loads them.
#
#   hacluster.sh start DIR         create (first time) and start what is not running
#                                  (a node killed earlier rejoins); prints the URI
#   hacluster.sh stop DIR          stop the nodes, then etcd
#   hacluster.sh status DIR        the members as Patroni sees them
#   hacluster.sh destroy DIR       stop everything and remove what it made
#   hacluster.sh uri DIR           the multi-host URI for "Param.txt"'s ACESSO
#   hacluster.sh conninfo DIR      the same as a libpq connection string
#   hacluster.sh primary DIR       the name of the node that is primary (node1, node2)
#   hacluster.sh kill DIR NODE     SIGKILL of the node's Patroni, postmaster and backends
#
# DIR holds superpw and replpw (the superuser's and the replication user's
# passwords), ports (etcd client and peer, the two Patroni REST ports, the two
# PostgreSQL ports: free high ports chosen at the first start) and, as root,
# home: the directory the postgres user owns that holds the data, made as
# pgcluster.sh makes its own (TARVO_PG_HOME_BASE, default /var/lib/tarvo-pg).
# Each node's directory there has patroni.yml, patroni.log and data/.
#
# Environment at the first start: TARVO_HA_SYNC=0 makes the replication
# asynchronous (the failover script's control run); TARVO_USUARIO_PASSWORD,
# TARVO_CAUSU_PASSWORD, TARVO_USUARIO, TARVO_CAUSU as for pgcluster.sh.
# Installs patroni, etcd-server and etcd-client when they are missing.

set -euo pipefail

HA_SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The roles, the schema load, the postgres-owned home and its helpers.
# shellcheck source=pgcluster.sh
source "$HA_SCRIPT_DIR/pgcluster.sh"

NODES=(node1 node2)
SCOPE=tarvo

ha_usage() {
    echo "usage: $0 start|stop|status|destroy|uri|conninfo|primary DIR | kill DIR NODE" >&2
    exit 2
}

# Six free loopback ports in a row from a random high start.
pick_ports() {
    python3 - <<'EOF'
import random, socket
for _ in range(200):
    base = random.randrange(20000, 60000)
    socks = []
    try:
        for p in range(base, base + 6):
            s = socket.socket()
            s.bind(("127.0.0.1", p))
            socks.append(s)
    except OSError:
        continue
    finally:
        for s in socks:
            s.close()
    print(" ".join(str(p) for p in range(base, base + 6)))
    break
EOF
}

read_ports() {
    read -r ETCD_PORT ETCD_PEER REST1 REST2 PG1 PG2 <"$DIR/ports"
}

node_rest() { [[ $1 == node1 ]] && echo "$REST1" || echo "$REST2"; }
node_pg() { [[ $1 == node1 ]] && echo "$PG1" || echo "$PG2"; }

secret() {
    (
        umask 077
        od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$1"
    )
}

# Starts a program in the background, detached, as the server user; its pid
# goes to the pid file. The caller's libpq variables stay out: Patroni's own
# tools (pg_basebackup, pg_rewind) read PGPASSWORD before the password file
# Patroni writes, so a caller's PGPASSWORD (tarvo's role's, say) would make
# every base backup of a joining node fail its authentication.
spawn() {
    local pidfile=$1 logfile=$2
    shift 2
    touch "$logfile"
    give_to_server_user "$logfile"
    as_server_user env -u PGPASSWORD -u PGUSER -u PGHOST -u PGPORT -u PGDATABASE -u PGSERVICE \
        -u PGSERVICEFILE -u PGPASSFILE -u PGOPTIONS -u PGAPPNAME -u PGTARGETSESSIONATTRS setsid sh -c 'pidfile=$1; logfile=$2; shift 2; "$@" >>"$logfile" 2>&1 & echo $! >"$pidfile"' \
        sh "$pidfile" "$logfile" "$@"
}

alive() { [[ -s $1 ]] && kill -0 "$(<"$1")" 2>/dev/null; }

write_patroni_config() {
    local node=$1 rest pg sync lag
    rest=$(node_rest "$node")
    pg=$(node_pg "$node")
    sync=true
    lag=1048576
    if [[ ${TARVO_HA_SYNC:-1} == 0 ]]; then
        sync=false
        lag=1073741824
    fi
    mkdir -p "$HOME_DIR/$node"
    give_to_server_user "$HOME_DIR/$node"
    chmod 700 "$HOME_DIR/$node"
    (
        umask 077
        cat >"$HOME_DIR/$node/patroni.yml" <<EOF
# Written by hacluster.sh at its first start.
scope: $SCOPE
namespace: /tarvo-ha/
name: $node
restapi:
  listen: 127.0.0.1:$rest
  connect_address: 127.0.0.1:$rest
etcd3:
  host: 127.0.0.1:$ETCD_PORT
bootstrap:
  dcs:
    # A lost primary's leader key expires within ttl seconds; the standby
    # then promotes itself.
    ttl: 10
    loop_wait: 1
    retry_timeout: 4
    maximum_lag_on_failover: $lag
    synchronous_mode: $sync
    postgresql:
      use_pg_rewind: true
      use_slots: true
      parameters:
        max_connections: 1200
        wal_log_hints: 'on'
        password_encryption: scram-sha-256
  initdb:
  - encoding: UTF8
  - no-locale
  - auth: scram-sha-256
postgresql:
  listen: 127.0.0.1:$pg
  connect_address: 127.0.0.1:$pg
  data_dir: $HOME_DIR/$node/data
  bin_dir: $PGBIN
  pgpass: $HOME_DIR/$node/pgpass
  authentication:
    superuser:
      username: postgres
      password: $(<"$DIR/superpw")
    replication:
      username: replicator
      password: $(<"$DIR/replpw")
  parameters:
    unix_socket_directories: '$HOME_DIR/$node'
    shared_buffers: 128MB
    fsync: 'on'
    log_line_prefix: '%m [%p] %q%u@%d '
  pg_hba:
  - local all all scram-sha-256
  - host all all 127.0.0.1/32 scram-sha-256
  - host replication replicator 127.0.0.1/32 scram-sha-256
EOF
    )
    give_to_server_user "$HOME_DIR/$node/patroni.yml"
}

start_etcd() {
    local state=existing
    alive "$HOME_DIR/etcd.pid" && return 0
    if [[ ! -d $HOME_DIR/etcd ]]; then
        state=new
        mkdir -p "$HOME_DIR/etcd"
        give_to_server_user "$HOME_DIR/etcd"
        chmod 700 "$HOME_DIR/etcd"
    fi
    spawn "$HOME_DIR/etcd.pid" "$HOME_DIR/etcd.log" etcd --name tarvo-ha --data-dir "$HOME_DIR/etcd" \
        --listen-client-urls "http://127.0.0.1:$ETCD_PORT" --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" \
        --listen-peer-urls "http://127.0.0.1:$ETCD_PEER" \
        --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER" \
        --initial-cluster "tarvo-ha=http://127.0.0.1:$ETCD_PEER" --initial-cluster-state "$state"
    for _ in $(seq 100); do
        curl -fsS "http://127.0.0.1:$ETCD_PORT/health" 2>/dev/null | grep -q '"health":"true"' && return 0
        sleep 0.2
    done
    tail -n 20 "$HOME_DIR/etcd.log" >&2
    die "etcd did not start"
}

start_node() {
    local node=$1
    alive "$HOME_DIR/$node/patroni.pid" && return 0
    [[ -f $HOME_DIR/$node/patroni.yml ]] || write_patroni_config "$node"
    spawn "$HOME_DIR/$node/patroni.pid" "$HOME_DIR/$node/patroni.log" patroni "$HOME_DIR/$node/patroni.yml"
}

# HTTP status of a node's REST check (primary, replica, sync, health), 000 when it does not answer.
rest_check() {
    curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$(node_rest "$1")/$2" 2>/dev/null || true
}

wait_check() {
    local node=$1 check=$2 tries=${3:-1500}  # 5 minutes: a base backup on a busy machine
    for _ in $(seq "$tries"); do
        [[ $(rest_check "$node" "$check") == 200 ]] && return 0
        sleep 0.2
    done
    return 1
}

cmd_primary() {
    local node
    for node in "${NODES[@]}"; do
        if [[ $(rest_check "$node" primary) == 200 ]]; then
            echo "$node"
            return 0
        fi
    done
    return 1
}

ha_conninfo() {
    printf 'host=127.0.0.1,127.0.0.1 port=%s,%s dbname=%s target_session_attrs=read-write connect_timeout=3\n' \
        "$PG1" "$PG2" "$DBNAME"
}

ha_uri() {
    printf 'postgresql://127.0.0.1:%s,127.0.0.1:%s/%s?target_session_attrs=read-write&connect_timeout=3\n' \
        "$PG1" "$PG2" "$DBNAME"
}

cmd_ha_start() {
    local fresh=0 primary
    [[ -x $PGBIN/initdb ]] || die "PostgreSQL 15 binaries not found in $PGBIN"
    "$HA_SCRIPT_DIR/deps.sh" patroni etcd-server etcd-client
    if is_root; then
        id postgres >/dev/null 2>&1 || die "running as root needs the postgres system user"
    fi
    mkdir -p "$DIR"
    chmod 700 "$DIR"
    locate_cluster
    if [[ -z $HOME_DIR || ! -d $HOME_DIR ]]; then
        if is_root; then new_home; else HOME_DIR=$DIR; fi
    fi
    if [[ ! -s $DIR/ports ]]; then
        fresh=1
        pick_ports >"$DIR/ports"
        secret "$DIR/superpw"
        secret "$DIR/replpw"
    fi
    read_ports
    start_etcd
    start_node node1
    if [[ $fresh -eq 1 ]]; then
        wait_check node1 primary || die "node1 did not become primary (see $HOME_DIR/node1/patroni.log)"
        PORT=$PG1
        load_database 127.0.0.1 || die "loading the tarvo database failed"
    fi
    start_node node2
    primary=$(for _ in $(seq 300); do cmd_primary && break; sleep 0.2; done) || true
    [[ -n $primary ]] || die "no primary (see $HOME_DIR/node*/patroni.log)"
    # The other node streams (and, with synchronous replication, is the synchronous standby).
    local other=node1 check=sync
    [[ $primary == node1 ]] && other=node2
    ! grep -q 'synchronous_mode: false' "$HOME_DIR/$other/patroni.yml" || check=replica
    wait_check "$other" "$check" || die "$other did not join as a $check standby (see $HOME_DIR/$other/patroni.log)"
    echo "hacluster: running, primary $primary, $other $check standby"
    ha_uri
}

stop_pidfile() {
    local pidfile=$1 pid
    alive "$pidfile" || return 0
    pid=$(<"$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
}

# A node's postmaster, as its pid file names it.
postmaster_pid() {
    local f=$HOME_DIR/$1/data/postmaster.pid
    [[ -f $f ]] && head -n 1 "$f"
}

cmd_ha_stop() {
    local node pm
    [[ -s $DIR/ports ]] || return 0
    locate_cluster
    [[ -n $HOME_DIR ]] || return 0
    read_ports
    # The standby first, so that the primary does not wait for it meanwhile.
    for node in node2 node1; do
        stop_pidfile "$HOME_DIR/$node/patroni.pid"
    done
    for node in "${NODES[@]}"; do
        if pm=$(postmaster_pid "$node") && kill -0 "$pm" 2>/dev/null; then
            as_server_user "$PGBIN/pg_ctl" stop -D "$HOME_DIR/$node/data" -m fast -w >/dev/null 2>&1 || true
        fi
    done
    stop_pidfile "$HOME_DIR/etcd.pid"
}

cmd_kill() {
    local node=$1 pid pm child
    locate_cluster
    [[ -n $HOME_DIR && -d $HOME_DIR/$node ]] || die "no node $node in $DIR"
    pid=$(cat "$HOME_DIR/$node/patroni.pid" 2>/dev/null || true)
    pm=$(postmaster_pid "$node" || true)
    [[ -z $pid ]] || kill -9 "$pid" 2>/dev/null || true
    if [[ -n $pm ]] && kill -0 "$pm" 2>/dev/null; then
        # The backends by their parent, the postmaster, which is killed first
        # so that it starts no more.
        local children
        children=$(ps -o pid= --ppid "$pm" || true)
        kill -9 "$pm" 2>/dev/null || true
        for child in $children; do kill -9 "$child" 2>/dev/null || true; done
    fi
}

cmd_ha_status() {
    [[ -s $DIR/ports ]] || die "no cluster in $DIR"
    locate_cluster
    read_ports
    patronictl -c "$HOME_DIR/node1/patroni.yml" list 2>/dev/null ||
        for node in "${NODES[@]}"; do echo "$node primary:$(rest_check "$node" primary) replica:$(rest_check "$node" replica)"; done
}

cmd_ha_destroy() {
    [[ -d $DIR ]] || return 0
    cmd_ha_stop
    locate_cluster
    local node pm
    for node in "${NODES[@]}"; do
        [[ -n $HOME_DIR ]] || break
        if pm=$(postmaster_pid "$node") && kill -0 "$pm" 2>/dev/null; then
            as_server_user "$PGBIN/pg_ctl" stop -D "$HOME_DIR/$node/data" -m immediate -w >/dev/null 2>&1 || true
        fi
    done
    remove_home
    rm -rf -- "$DIR"
}

[[ $# -ge 2 ]] || ha_usage
action=$1
DIR=$2
shift 2
[[ -n $DIR ]] || ha_usage
case $DIR in
    /*) ;;
    *) DIR=$PWD/$DIR ;;
esac
DIR=${DIR%/}

case $action in
    start) [[ $# -eq 0 ]] || ha_usage; cmd_ha_start ;;
    stop) [[ $# -eq 0 ]] || ha_usage; cmd_ha_stop ;;
    status) [[ $# -eq 0 ]] || ha_usage; cmd_ha_status ;;
    destroy) [[ $# -eq 0 ]] || ha_usage; cmd_ha_destroy ;;
    uri) [[ $# -eq 0 ]] || ha_usage; read_ports; ha_uri ;;
    conninfo) [[ $# -eq 0 ]] || ha_usage; read_ports; ha_conninfo ;;
    primary) [[ $# -eq 0 ]] || ha_usage; read_ports; cmd_primary ;;
    kill) [[ $# -eq 1 ]] || ha_usage; cmd_kill "$1" ;;
    *) ha_usage ;;
esac
