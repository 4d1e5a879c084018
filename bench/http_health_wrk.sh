#!/bin/sh
# wrk against GET /api/health (full router: log, recovery, CORS, envelope) and
# against the bare-router reference /plain, served by one http_health_server
# process; prints both results and the ratio of their request rates.
#   bench/http_health_wrk.sh <build-dir> [seconds] [connections]
set -eu
BUILD=${1:?build dir}
SECS=${2:-10}
CONNS=${3:-50}
BIN="$BUILD/bench/http_health_server"
OUT=$(mktemp)
"$BIN" 2 >"$OUT" &
PID=$!
trap 'kill $PID 2>/dev/null; rm -f "$OUT"' EXIT
for i in 1 2 3 4 5 6 7 8 9 10; do grep -q health_port "$OUT" && break; sleep 0.2; done
HP=$(sed -n 's/.*health_port=\([0-9]*\).*/\1/p' "$OUT")
PP=$(sed -n 's/.*plain_port=\([0-9]*\).*/\1/p' "$OUT")
run() { wrk -t2 -c"$CONNS" -d"${SECS}s" --latency "$1"; }
echo "== /api/health (full router)"; H=$(run "http://127.0.0.1:$HP/api/health"); echo "$H"
echo "== /plain (bare router, reference)"; P=$(run "http://127.0.0.1:$PP/plain"); echo "$P"
HR=$(echo "$H" | awk '/Requests\/sec/ {print $2}')
PR=$(echo "$P" | awk '/Requests\/sec/ {print $2}')
echo "ratio health/plain requests/s: $(awk -v a="$HR" -v b="$PR" 'BEGIN {printf "%.3f", a/b}')"
