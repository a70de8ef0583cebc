#!/usr/bin/env bash
# Private PostgreSQL 15 cluster for Tarvo's tests and for running it locally.
#
#   pgcluster.sh start DIR         create (first time) and start the cluster in DIR
#   pgcluster.sh stop DIR [immediate]
#                                  stop it (nothing to do if it is not running);
#                                  immediate: at once, as a crash would
#   pgcluster.sh restart DIR       end the running server at once, as a crash
#                                  would, and start it again on the same socket
#   pgcluster.sh psql DIR [ARGS]   psql as the superuser against the cluster
#   pgcluster.sh destroy DIR       stop it and remove everything it made
#
# DIR holds superpw (superuser password), datadir (where the cluster is), sockdir (the socket directory, a
# short path under /tmp), conninfo (libpq connection string without user or
# password) and admin.env (PG* variables for the superuser). The cluster
# itself (data/ and server.log) is in DIR too when run as an ordinary user.
# Run as root, the server runs as the postgres system user, which may not be
# able to reach DIR (a checkout in root's private home, say): the cluster then
# lives in a directory of its own owned by postgres, made under
# TARVO_PG_HOME_BASE (default /var/lib/tarvo-pg) and recorded in DIR/home.
# The server listens on a Unix socket only, and every connection
# authenticates with scram-sha-256.
#
# On first start the database "tarvo" is created with the server's two login
# roles and loaded with db/schema.sql, db/procedures.sql and db/demo.sql.
# Environment: TARVO_PG_HOME_BASE (above); TARVO_USUARIO_PASSWORD (default PELKAR) and TARVO_CAUSU_PASSWORD
# (default VINDOR) set the roles' passwords; TARVO_USUARIO (default YDJNLA32)
# and TARVO_CAUSU (default CAUSU) their names; TARVO_PGBIN the PostgreSQL
# binaries (default /usr/lib/postgresql/15/bin).

set -euo pipefail

PGBIN=${TARVO_PGBIN:-/usr/lib/postgresql/15/bin}
PORT=5432
DBNAME=tarvo
APP_ROLE=${TARVO_USUARIO:-YDJNLA32}
CAUSU_ROLE=${TARVO_CAUSU:-CAUSU}
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SQL_DIR=$(cd "$SCRIPT_DIR/../db" && pwd)

# Settings for a test and development server. fsync stays on; the server may
# hold one connection per terminal slot, hence the high connection limit.
server_settings() {
    cat <<EOF
# Written by pgcluster.sh at every start; edits here are lost.
listen_addresses = ''
port = $PORT
unix_socket_directories = '$1'
unix_socket_permissions = 0777
password_encryption = scram-sha-256
max_connections = 1200
shared_buffers = 128MB
fsync = on
logging_collector = off
log_line_prefix = '%m [%p] %q%u@%d '
log_min_error_statement = error
EOF
}

die() {
    echo "pgcluster: $*" >&2
    exit 1
}

# Ends with the tail of the server log, for failures of the server itself.
die_with_log() {
    echo "pgcluster: $*" >&2
    if [[ -f $LOGF ]]; then
        echo "---- last lines of $LOGF ----" >&2
        tail -n 30 "$LOGF" >&2
    fi
    exit 1
}

usage() {
    echo "usage: $0 start DIR | stop DIR [immediate] | restart DIR | psql DIR [psql arguments] | uri DIR | destroy DIR" >&2
    exit 2
}

is_root() { [[ $(id -u) -eq 0 ]]; }

# Runs a server-side program: as the postgres user when we are root.
as_server_user() {
    if is_root; then
        (cd / && runuser -u postgres -- "$@")
    else
        "$@"
    fi
}

give_to_server_user() {
    if is_root; then
        chown postgres:postgres "$@"
    fi
}

# Where the cluster is: DIR itself, or (as root) the directory recorded in
# DIR/home. Sets HOME_DIR, DATA and LOGF; HOME_DIR is empty when none exists yet.
locate_cluster() {
    HOME_DIR=
    if [[ -d $DIR/data ]] || ! is_root; then
        HOME_DIR=$DIR
    elif [[ -f $DIR/home ]]; then
        HOME_DIR=$(<"$DIR/home")
        [[ -d $HOME_DIR ]] || HOME_DIR=
    fi
    DATA=${HOME_DIR:-$DIR}/data
    LOGF=${HOME_DIR:-$DIR}/server.log
}

# A home for a new cluster that the postgres user owns (as root).
new_home() {
    local base=${TARVO_PG_HOME_BASE:-/var/lib/tarvo-pg}
    mkdir -p "$base"
    chmod 755 "$base"
    HOME_DIR=$(mktemp -d "$base/cluster.XXXXXX") || die "cannot create a cluster directory under $base"
    chown postgres:postgres "$HOME_DIR"
    chmod 700 "$HOME_DIR"
    printf '%s\n' "$HOME_DIR" >"$DIR/home"
    DATA=$HOME_DIR/data
    LOGF=$HOME_DIR/server.log
}

# Only directories this script made are ever removed.
remove_home() {
    local home
    [[ -f $DIR/home ]] || return 0
    home=$(<"$DIR/home")
    if [[ $home =~ /cluster\.[A-Za-z0-9]{6}$ && -d $home ]]; then
        rm -rf -- "$home"
    fi
    rm -f -- "$DIR/home"
}

is_running() {
    [[ -f $DATA/PG_VERSION ]] || return 1
    as_server_user "$PGBIN/pg_ctl" status -D "$DATA" >/dev/null 2>&1
}

# Socket directory recorded in DIR/sockdir, if it still exists.
current_sockdir() {
    local dir
    [[ -f $DIR/sockdir ]] || return 1
    dir=$(<"$DIR/sockdir")
    [[ -n $dir && -d $dir ]] || return 1
    printf '%s\n' "$dir"
}

# Only directories this script made are ever removed.
remove_sockdir() {
    local dir
    [[ -f $DIR/sockdir ]] || return 0
    dir=$(<"$DIR/sockdir")
    if [[ $dir =~ ^/tmp/tarvo-pg\.[A-Za-z0-9]+$ && -d $dir ]]; then
        rm -rf -- "$dir"
    fi
}

new_sockdir() {
    local dir
    dir=$(mktemp -d /tmp/tarvo-pg.XXXXXX) || die "cannot create a socket directory under /tmp"
    chmod 755 "$dir"
    give_to_server_user "$dir"
    printf '%s\n' "$dir" >"$DIR/sockdir"
    printf '%s\n' "$dir"
}

write_client_files() {
    local sockdir=$1 superpw
    superpw=$(<"$DIR/superpw")
    printf 'host=%s port=%s dbname=%s connect_timeout=5\n' "$sockdir" "$PORT" "$DBNAME" >"$DIR/conninfo"
    printf '%s\n' "$DATA" >"$DIR/datadir"
    (
        umask 077
        rm -f "$DIR/admin.env"
        {
            printf 'PGHOST=%s\n' "$sockdir"
            printf 'PGPORT=%s\n' "$PORT"
            printf 'PGDATABASE=%s\n' "$DBNAME"
            printf 'PGUSER=postgres\n'
            printf 'PGPASSWORD=%s\n' "$superpw"
        } >"$DIR/admin.env"
    )
}

# psql as the superuser; the password travels in the environment only.
admin_psql() {
    local sockdir=$1
    shift
    PGPASSWORD=$(<"$DIR/superpw") PGCONNECT_TIMEOUT=10 \
        "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$sockdir" -p "$PORT" -U postgres "$@"
}

init_cluster() {
    local pwfile=$DIR/superpw initpw
    echo "pgcluster: creating a new cluster in $DATA"
    (
        umask 077
        rm -f "$pwfile"
        od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$pwfile"
    )
    [[ -s $pwfile ]] || die "cannot write $pwfile"
    # initdb reads the password as the server user: a copy in the cluster's
    # own directory, removed at once.
    initpw=${HOME_DIR:-$DIR}/initpw
    (umask 077; cp "$pwfile" "$initpw")
    give_to_server_user "$initpw"

    if ! as_server_user "$PGBIN/initdb" -D "$DATA" -U postgres --pwfile="$initpw" \
            --auth=scram-sha-256 --encoding=UTF8 --no-locale >"$DIR/initdb.log" 2>&1; then
        rm -f "$initpw"
        cat "$DIR/initdb.log" >&2
        die "initdb failed"
    fi
    rm -f "$initpw"

    # Every connection, local or TCP, authenticates with a password.
    cat >"$DATA/pg_hba.conf" <<'EOF'
# TYPE  DATABASE  USER  ADDRESS       METHOD
local   all       all                 scram-sha-256
host    all       all   127.0.0.1/32  scram-sha-256
host    all       all   ::1/128       scram-sha-256
EOF
    printf "\ninclude_if_exists = 'tarvo.conf'\n" >>"$DATA/postgresql.conf"
    give_to_server_user "$DATA/pg_hba.conf" "$DATA/postgresql.conf"
}

# Database, roles and reference SQL, on a freshly created cluster.
load_database() {
    local sockdir=$1
    TARVO_APP_PW=${TARVO_USUARIO_PASSWORD:-PELKAR} \
    TARVO_CAUSU_PW=${TARVO_CAUSU_PASSWORD:-VINDOR} \
        admin_psql "$sockdir" -d postgres -v app_user="$APP_ROLE" -v causu_user="$CAUSU_ROLE" <<'EOF'
-- A failed statement must not land in the log with a password in it.
SET log_min_error_statement = panic;
CREATE DATABASE tarvo;
\getenv app_pw TARVO_APP_PW
\getenv causu_pw TARVO_CAUSU_PW
SELECT format('CREATE ROLE %I', :'app_user')
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'app_user') \gexec
SELECT format('CREATE ROLE %I', :'causu_user')
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'causu_user') \gexec
ALTER ROLE :"app_user" LOGIN PASSWORD :'app_pw';
ALTER ROLE :"causu_user" LOGIN PASSWORD :'causu_pw';
EOF
    local file
    for file in schema.sql procedures.sql demo.sql; do
        admin_psql "$sockdir" -d "$DBNAME" --single-transaction \
            -v app_user="$APP_ROLE" -v causu_user="$CAUSU_ROLE" -f "$SQL_DIR/$file" \
            || return 1
    done
}

start_server() {
    local sockdir=$1
    server_settings "$sockdir" >"$DATA/tarvo.conf"
    give_to_server_user "$DATA/tarvo.conf"
    touch "$LOGF"
    give_to_server_user "$LOGF"
    as_server_user "$PGBIN/pg_ctl" start -D "$DATA" -l "$LOGF" -w -t 60 >/dev/null
}

# Undoes a first start that failed, so that the next start begins afresh.
discard_new_cluster() {
    as_server_user "$PGBIN/pg_ctl" stop -D "$DATA" -m immediate -w >/dev/null 2>&1 || true
    rm -rf -- "$DATA"
    remove_sockdir
    remove_home
    rm -f -- "$DIR/sockdir" "$DIR/conninfo" "$DIR/admin.env" "$DIR/superpw"
}

cmd_start() {
    local sockdir fresh=0
    [[ -x $PGBIN/initdb ]] || die "PostgreSQL 15 binaries not found in $PGBIN"
    if is_root; then
        id postgres >/dev/null 2>&1 || die "running as root needs the postgres system user"
    fi
    mkdir -p "$DIR"
    chmod 700 "$DIR"
    locate_cluster
    if [[ -z $HOME_DIR ]]; then
        new_home
    fi

    if [[ ! -d $DATA ]]; then
        init_cluster
        fresh=1
    elif [[ ! -f $DATA/PG_VERSION || ! -s $DIR/superpw ]]; then
        die "$DATA exists but is not a cluster made by this script"
    fi

    if is_running; then
        if sockdir=$(current_sockdir); then
            write_client_files "$sockdir"
            echo "pgcluster: already running, socket in $sockdir"
            return 0
        fi
        # The socket directory vanished under a running server: restart it.
        as_server_user "$PGBIN/pg_ctl" stop -D "$DATA" -m fast -w >/dev/null \
            || die_with_log "cannot restart the server in $DATA"
    fi

    sockdir=$(current_sockdir) || sockdir=$(new_sockdir)
    if ! start_server "$sockdir"; then
        [[ $fresh -eq 0 ]] || discard_new_cluster
        die_with_log "the server in $DATA did not start"
    fi
    write_client_files "$sockdir"

    if [[ $fresh -eq 1 ]] && ! load_database "$sockdir"; then
        discard_new_cluster
        die_with_log "loading the tarvo database failed; the new cluster was removed"
    fi
    echo "pgcluster: running, socket in $sockdir, database $DBNAME"
}

cmd_stop() {
    local mode=${1:-fast}
    [[ $mode == fast || $mode == immediate ]] || usage
    [[ -d $DIR ]] || return 0
    locate_cluster
    if is_running; then
        as_server_user "$PGBIN/pg_ctl" stop -D "$DATA" -m "$mode" -w >/dev/null \
            || die_with_log "the server in $DATA did not stop"
    fi
    remove_sockdir
}

# The running cluster's socket directory in SOCKDIR; ends the script when
# there is no running cluster.
need_running() {
    [[ -s $DIR/superpw ]] || die "no cluster in $DIR"
    locate_cluster
    is_running || die "the cluster in $DIR is not running"
    SOCKDIR=$(current_sockdir) || die "the socket directory of $DIR is missing"
}

cmd_restart() {
    need_running
    as_server_user "$PGBIN/pg_ctl" stop -D "$DATA" -m immediate -w >/dev/null \
        || die_with_log "the server in $DATA did not stop"
    start_server "$SOCKDIR" || die_with_log "the server in $DATA did not start again"
}

cmd_destroy() {
    [[ -d $DIR ]] || return 0
    locate_cluster
    if is_running; then
        as_server_user "$PGBIN/pg_ctl" stop -D "$DATA" -m immediate -w >/dev/null 2>&1 || true
    fi
    remove_sockdir
    remove_home
    rm -rf -- "$DIR"
}

cmd_psql() {
    need_running
    PGPASSWORD=$(<"$DIR/superpw") exec "$PGBIN/psql" -X -h "$SOCKDIR" -p "$PORT" -U postgres -d "$DBNAME" "$@"
}

# scripts/hacluster.sh takes the functions above (its nodes' roles and
# schema are loaded as here) without running a command.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

[[ $# -ge 2 ]] || usage
action=$1
DIR=$2
shift 2
[[ -n $DIR ]] || usage
case $DIR in
    /*) ;;
    *) DIR=$PWD/$DIR ;;
esac
DIR=${DIR%/}

case $action in
    start) [[ $# -eq 0 ]] || usage; cmd_start ;;
    stop) [[ $# -le 1 ]] || usage; cmd_stop "$@" ;;
    restart) [[ $# -eq 0 ]] || usage; cmd_restart ;;
    psql) cmd_psql "$@" ;;
    # The connection as a URI (no blanks, so it fits a Param.txt value).
    uri) [[ $# -eq 0 ]] || usage
        awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "dbname") db = kv[2]; else q = q (q == "" ? "?" : "&") $i } } END { print "postgresql:///" db q }' "$DIR/conninfo" ;;
    destroy) [[ $# -eq 0 ]] || usage; cmd_destroy ;;
    *) usage ;;
esac
