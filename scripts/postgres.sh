#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests and for trying the decision store out.
#   bash scripts/postgres.sh start [FOLDER]   initialises a cluster in FOLDER (default build/postgres) when
#                                             it has none, starts it listening on a unix socket in FOLDER
#                                             only (no TCP port), and prints its postgresql:// URL
#   bash scripts/postgres.sh stop [FOLDER]    stops it (fast shutdown); the cluster stays for the next start
# Installs the Debian package `postgresql` when missing. PostgreSQL refuses to run as root, so as
# root the server runs as the `postgres` user, which must be able to reach FOLDER. Idempotent.
set -euo pipefail
# The system's programs first: runuser lives in sbin, which a minimal PATH leaves out, and the
# postgres user cannot run programs from a folder private to the caller (the wheel check's PATH).
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

action="${1:-}"
[[ "$action" == start || "$action" == stop ]] || { echo "usage: $0 start|stop [FOLDER]" >&2; exit 2; }
folder="${2:-$root/build/postgres}"
mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"

bash "$root/scripts/debian_packages.sh" postgresql >&2
bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"
[[ -x "$bin/pg_ctl" ]] || { echo "postgres.sh: no PostgreSQL server programs in /usr/lib/postgresql" >&2; exit 1; }

as_owner=()
if [[ $(id -u) -eq 0 ]]; then
    as_owner=(runuser -u postgres --)
    chown postgres: "$folder"
    "${as_owner[@]}" test -w "$folder" ||
        { echo "postgres.sh: user postgres cannot reach $folder; choose a folder under /tmp" >&2; exit 1; }
fi
data="$folder/data"
socket="$folder/socket"
# The socket's name ends .s.PGSQL.5432; with the folder's path it must fit in 107 bytes.
((${#socket} <= 90)) || { echo "postgres.sh: $folder is too long a path for a unix socket" >&2; exit 1; }

if [[ "$action" == stop ]]; then
    if [[ -f "$data/postmaster.pid" ]]; then
        "${as_owner[@]}" "$bin/pg_ctl" -D "$data" -m fast -w stop >&2
    fi
    exit 0
fi

if [[ ! -f "$data/PG_VERSION" ]]; then
    "${as_owner[@]}" mkdir -p "$socket"
    "${as_owner[@]}" "$bin/initdb" -D "$data" -U lumivor -A trust --no-sync -E UTF8 --locale C >"$folder/initdb.log"
fi
if ! "${as_owner[@]}" "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    "${as_owner[@]}" "$bin/pg_ctl" -D "$data" -l "$folder/server.log" -w -t 60 \
        -o "-c listen_addresses='' -k $socket -c fsync=off -c max_connections=50" start >&2
fi
if ! "${as_owner[@]}" "$bin/psql" -h "$socket" -U lumivor -d postgres -tAc \
    "SELECT 1 FROM pg_database WHERE datname = 'lumivor'" | grep -q 1; then
    "${as_owner[@]}" "$bin/createdb" -h "$socket" -U lumivor lumivor
fi
echo "postgresql://lumivor@/lumivor?host=${socket//\//%2F}"
