#!/usr/bin/env bash
# with_server.sh SERVER COMMAND...
# Starts the corvane-server binary SERVER on 127.0.0.1 (HTTP, relay and STUN on ports the
# system chooses, database in memory), runs COMMAND with CORVANE_TEST_SERVER set to its URL,
# stops the server however this script ends, and exits with COMMAND's status.
# Exits 77 (skipped) when SERVER is not there, e.g. a Windows build without a Linux one.
set -uo pipefail

if (($# < 2)); then
  echo "usage: $0 SERVER COMMAND..." >&2
  exit 2
fi
server=$1
shift
if [[ ! -x $server ]]; then
  echo "skipped: no corvane-server at $server (build the linux preset first)" >&2
  exit 77
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-with-server.XXXXXX") || exit 1
log=$dir/server.log
pid= child=

stop() {
  [[ -n $child ]] && kill -TERM "$child" 2>/dev/null
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
  fi
  [[ -n $pid ]] && wait "$pid" 2>/dev/null
  pid=
  rm -rf "$dir"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The server also ends when this script is killed outright (a ctest timeout).
deathsig=()
command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig TERM --)
"${deathsig[@]}" "$server" --listen 127.0.0.1:0 --relay 127.0.0.1:0 --stun 127.0.0.1:0 \
  </dev/null >/dev/null 2>"$log" &
pid=$!

url=
for _ in $(seq 200); do
  listen=$(sed -n 's/.*"msg":"server_started".*"listen":"\([^"]*\)".*/\1/p' "$log" | head -1)
  if [[ -n $listen ]]; then
    url=http://$listen
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $url ]]; then
  echo "corvane-server did not start:" >&2
  cat "$log" >&2
  exit 1
fi

export CORVANE_TEST_SERVER=$url
# In the background so that a signal to this script is handled at once.
"$@" &
child=$!
wait "$child"
rc=$?
child=
if ! kill -0 "$pid" 2>/dev/null; then
  echo "corvane-server ended during the test:" >&2
  tail -n 40 "$log" >&2
  ((rc == 0)) && rc=1
elif ((rc != 0)); then
  echo "corvane-server log (last 40 lines):" >&2
  tail -n 40 "$log" >&2
fi
# 77 means skipped to ctest; a test that ends so has failed.
((rc == 77)) && rc=1
exit "$rc"
