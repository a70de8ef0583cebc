#!/usr/bin/env bash
# Private PostgreSQL 15 cluster for Tarvo's tests and for running it locally.
#
#   pgcluster.sh start DIR         create (first time) and start the cluster in DIR
#   pgcluster.sh stop DIR          stop it (nothing to do if it is not running)
#   pgcluster.sh psql DIR [ARGS]   psql as the superuser against the cluster
#
# DIR holds data/ (the cluster), server.log, superpw (superuser password),
# sockdir (the socket directory, a short path under /tmp), conninfo (libpq
# connection string without user or password) and admin.env (PG* variables
# for the superuser). The server listens on a Unix socket only, and every
# connection authenticates with scram-sha-256.
#
# On first start the database "tarvo" is created with the server's two login
# roles and loaded with db/schema.sql, db/procedures.sql and db/demo.sql.
# Environment: TARVO_USUARIO_PASSWORD (default PELKAR) and TARVO_CAUSU_PASSWORD
# (default VINDOR) set the roles' passwords; TARVO_USUARIO (default YDJNLA32)
# and TARVO_CAUSU (default CAUSU) their names; TARVO_PGBIN the PostgreSQL
# binaries (default /usr/lib/postgresql/15/bin).
#
# Run as root, the server runs as the postgres system user, which then owns
# DIR and the socket directory.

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
    if [[ -f $DIR/server.log ]]; then
        echo "---- last lines of $DIR/server.log ----" >&2
        tail -n 30 "$DIR/server.log" >&2
    fi
    exit 1
}

usage() {
    echo "usage: $0 start DIR | stop DIR | psql DIR [psql arguments]" >&2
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

is_running() {
    [[ -f $DIR/data/PG_VERSION ]] || return 1
    as_server_user "$PGBIN/pg_ctl" status -D "$DIR/data" >/dev/null 2>&1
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
    local pwfile=$DIR/superpw
    echo "pgcluster: creating a new cluster in $DIR/data"
    (
        umask 077
        rm -f "$pwfile"
        od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$pwfile"
    )
    [[ -s $pwfile ]] || die "cannot write $pwfile"
    give_to_server_user "$pwfile"

    if ! as_server_user "$PGBIN/initdb" -D "$DIR/data" -U postgres --pwfile="$pwfile" \
            --auth=scram-sha-256 --encoding=UTF8 --no-locale >"$DIR/initdb.log" 2>&1; then
        cat "$DIR/initdb.log" >&2
        die "initdb failed"
    fi

    # Every connection, local or TCP, authenticates with a password.
    cat >"$DIR/data/pg_hba.conf" <<'EOF'
# TYPE  DATABASE  USER  ADDRESS       METHOD
local   all       all                 scram-sha-256
host    all       all   127.0.0.1/32  scram-sha-256
host    all       all   ::1/128       scram-sha-256
EOF
    printf "\ninclude_if_exists = 'tarvo.conf'\n" >>"$DIR/data/postgresql.conf"
    give_to_server_user "$DIR/data/pg_hba.conf" "$DIR/data/postgresql.conf"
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
    server_settings "$sockdir" >"$DIR/data/tarvo.conf"
    give_to_server_user "$DIR/data/tarvo.conf"
    touch "$DIR/server.log"
    give_to_server_user "$DIR/server.log"
    as_server_user "$PGBIN/pg_ctl" start -D "$DIR/data" -l "$DIR/server.log" -w -t 60 >/dev/null
}

# Undoes a first start that failed, so that the next start begins afresh.
discard_new_cluster() {
    as_server_user "$PGBIN/pg_ctl" stop -D "$DIR/data" -m immediate -w >/dev/null 2>&1 || true
    rm -rf -- "$DIR/data"
    remove_sockdir
    rm -f -- "$DIR/sockdir" "$DIR/conninfo" "$DIR/admin.env" "$DIR/superpw"
}

cmd_start() {
    local sockdir fresh=0
    [[ -x $PGBIN/initdb ]] || die "PostgreSQL 15 binaries not found in $PGBIN"
    if is_root; then
        id postgres >/dev/null 2>&1 || die "running as root needs the postgres system user"
    fi
    mkdir -p "$DIR"
    give_to_server_user "$DIR"
    if is_root && ! runuser -u postgres -- test -w "$DIR" -a -x "$DIR"; then
        die "the postgres user cannot write $DIR (are its parent directories searchable by others?)"
    fi

    if [[ ! -d $DIR/data ]]; then
        init_cluster
        fresh=1
    elif [[ ! -f $DIR/data/PG_VERSION || ! -s $DIR/superpw ]]; then
        die "$DIR/data exists but is not a cluster made by this script"
    fi

    if is_running; then
        if sockdir=$(current_sockdir); then
            write_client_files "$sockdir"
            echo "pgcluster: already running, socket in $sockdir"
            return 0
        fi
        # The socket directory vanished under a running server: restart it.
        as_server_user "$PGBIN/pg_ctl" stop -D "$DIR/data" -m fast -w >/dev/null \
            || die_with_log "cannot restart the server in $DIR/data"
    fi

    sockdir=$(current_sockdir) || sockdir=$(new_sockdir)
    if ! start_server "$sockdir"; then
        [[ $fresh -eq 0 ]] || discard_new_cluster
        die_with_log "the server in $DIR/data did not start"
    fi
    write_client_files "$sockdir"

    if [[ $fresh -eq 1 ]] && ! load_database "$sockdir"; then
        discard_new_cluster
        die_with_log "loading the tarvo database failed; the new cluster was removed"
    fi
    echo "pgcluster: running, socket in $sockdir, database $DBNAME"
}

cmd_stop() {
    [[ -d $DIR ]] || return 0
    if is_running; then
        as_server_user "$PGBIN/pg_ctl" stop -D "$DIR/data" -m fast -w >/dev/null \
            || die_with_log "the server in $DIR/data did not stop"
    fi
    remove_sockdir
}

cmd_psql() {
    local sockdir
    [[ -s $DIR/superpw ]] || die "no cluster in $DIR"
    is_running || die "the cluster in $DIR is not running"
    sockdir=$(current_sockdir) || die "the socket directory of $DIR is missing"
    PGPASSWORD=$(<"$DIR/superpw") exec "$PGBIN/psql" -X -h "$sockdir" -p "$PORT" -U postgres -d "$DBNAME" "$@"
}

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
    stop) [[ $# -eq 0 ]] || usage; cmd_stop ;;
    psql) cmd_psql "$@" ;;
    *) usage ;;
esac
