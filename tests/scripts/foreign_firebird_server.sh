#!/usr/bin/env bash
# Another Firebird server on the machine (a shop's production server, with its
# own SYSDBA password) stays running and unchanged while the scripts start,
# restart and stop their own server and make databases on it.
# The foreign server here is a second private instance, so that the test
# never touches the system's own Firebird.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
script="$root/scripts/firebird-test-server"

# The firebird user must reach the instances' folders.
work=$(mktemp -d /tmp/tervik-foreign.XXXXXX)
chmod 0755 "$work"
foreign="$work/foreign"
ours="$work/ours"
cleanup() {
  FB_INSTANCE="$ours" bash "$script" stop >/dev/null 2>&1 || true
  FB_INSTANCE="$foreign" FB_TEST_PASSWORD=shop-secret bash "$script" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

setting() {  # instance, key
  sed -n "s/^$2=//p" "$1/server.state"
}

# A login to the service manager on a port with a password.
login() {  # port, password
  ISC_USER=SYSDBA ISC_PASSWORD="$2" fbsvcmgr "localhost/$1:service_mgr" -info_server_version >/dev/null 2>&1
}

FB_INSTANCE="$foreign" FB_TEST_PASSWORD=shop-secret bash "$script" start
foreign_pid=$(setting "$foreign" pid)
foreign_port=$(setting "$foreign" port)
[ -n "$foreign_pid" ] && [ -n "$foreign_port" ] || fail "the foreign server did not record its PID and port"
login "$foreign_port" shop-secret || fail "the foreign server refuses its own password after its start"

# Our paths, with the test password the foreign server refuses: the start,
# the demo's databases, the restart of the sender-restart test, the stop.
export FB_INSTANCE="$ours" FB_TEST_PASSWORD=masterkey
bash "$script" start
our_pid=$(setting "$ours" pid)
our_port=$(setting "$ours" port)
[ "$our_port" != "$foreign_port" ] || fail "our server took the foreign server's port"
[ "$our_pid" != "$foreign_pid" ] || fail "our server is the foreign process"
bash "$script" status >/dev/null || fail "status does not find our server"
bash "$root/scripts/firebird-create-db" -n 1 -p foreign-check >/dev/null
bash "$script" stop
kill -0 "$our_pid" 2>/dev/null && fail "our server (PID $our_pid) still runs after stop"
bash "$script" start
[ "$(setting "$ours" port)" = "$our_port" ] || fail "a restart moved our server to another port"
login "$our_port" masterkey || fail "our server refuses the test password after a restart"
bash "$script" stop
unset FB_INSTANCE FB_TEST_PASSWORD

# The foreign server is the same process and still takes its own password,
# and only its own.
kill -0 "$foreign_pid" 2>/dev/null || fail "the foreign server (PID $foreign_pid) was stopped"
[ "$(setting "$foreign" pid)" = "$foreign_pid" ] || fail "the foreign server was restarted"
login "$foreign_port" shop-secret || fail "the foreign server no longer accepts its own password"
login "$foreign_port" masterkey && fail "the foreign server's SYSDBA password was changed to the test password"
echo "The foreign server (PID $foreign_pid, port $foreign_port) is unchanged."
