#!/bin/sh
# A fleet on the built binary, measured from outside: for each N it starts
# telvaro on a temporary database, creates N devices (40 % inverters, 40 %
# meters, 20 % weather stations) in one configuration import, restarts it as
# an import asks, starts every device over the API, and once all of them run
# measures with bench/fleet_probe for 30 s: process CPU, CPU per device tick,
# RSS per device over the empty process, /api/health latency, and the share
# of ticks that one console, then 50 consoles, subscribed to one page of 50
# devices receive. The engine alone (bench/engine_load_bench, same N, same
# machine, same run) is printed beside it as the reference.
#   bench/fleet_bench.sh <build-dir> [N...]      (default: 1000 10000 100000)
# Needs curl and python3.
set -eu
BUILD=${1:?build dir}
shift
NS=${*:-1000 10000 100000}
BIN="$BUILD/telvaro"
PROBE="$BUILD/bench/fleet_probe"
SECS=30

start_app() {
  "$BIN" -c "$DIR/config.yaml" >>"$DIR/out.txt" 2>&1 &
  PID=$!
  for _ in $(seq 1 300); do curl -fs "$URL/api/health" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "telvaro did not start" >&2
  exit 1
}
stop_app() { kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
now() { date +%s.%N; }

printf '%8s %9s %8s %9s %9s %10s %10s %9s %9s %9s | %s\n' N create_s start_s cpu_cores us/tick KiB/dev \
  health_p99 late_p99 share_1 worst_of50 "engine alone: CPU us/tick, p99 late ms, KiB/dev"
for N in $NS; do
  DIR=$(mktemp -d)
  PORT=$(awk 'BEGIN { srand(); print 20000 + int(rand() * 20000) }')
  URL="http://127.0.0.1:$PORT"
  cat >"$DIR/config.yaml" <<EOF
server:
  port: $PORT
database:
  path: $DIR/sim.db
log:
  level: warn
  file: $DIR/app.log
EOF
  start_app
  sleep 2
  RSS0=$(rss "$PID")
  # One device of each model gives the records the import copies.
  for m in sg110hx adw300 weather_station; do
    curl -fs -X POST "$URL/api/devices" -H 'Content-Type: application/json' \
      -d "{\"name\":\"seed-$m\",\"model_id\":\"$m\",\"station_id\":\"station_default\"}" >/dev/null
  done
  curl -fs -X POST "$URL/api/config/export" >"$DIR/export.json"
  python3 - "$DIR" "$N" <<'PY'
import json, sys, uuid
d, n = sys.argv[1], int(sys.argv[2])
b = json.load(open(d + "/export.json"))["data"]
by_model = {x["model_id"]: x for x in b["devices"]}
mix = ["sg110hx", "sg110hx", "adw300", "adw300", "weather_station"]
devices, ids = [], []
for i in range(n):
    x = dict(by_model[mix[i % 5]])
    x["uuid"] = str(uuid.UUID(int=i + 1, version=4))
    x["name"] = "fleet-%06d" % i
    devices.append(x)
    ids.append(x["uuid"])
b["devices"] = devices
b["device_points"] = []
b["forward_mappings"] = []
json.dump({"bundle": b}, open(d + "/import.json", "w"))
open(d + "/ids.txt", "w").write("\n".join(ids) + "\n")
PY
  T0=$(now)
  curl -fs -X POST "$URL/api/config/import" -H 'Content-Type: application/json' --data-binary @"$DIR/import.json" \
    | grep -q '"code":0' || { echo "import of $N devices failed" >&2; exit 1; }
  T1=$(now)
  stop_app
  start_app
  # Start every device over the API, on four connections at once.
  split -n l/4 "$DIR/ids.txt" "$DIR/part."
  T2=$(now)
  CURLS=""
  for p in "$DIR"/part.*; do
    awk -v u="$URL" 'NR > 1 {print "next"} {printf "url = \"%s/api/devices/%s/start\"\nrequest = POST\noutput = /dev/null\n", u, $1}' \
      "$p" >"$p.cfg"
    curl -s -K "$p.cfg" &
    CURLS="$CURLS $!"
  done
  # shellcheck disable=SC2086
  wait $CURLS
  T3=$(now)
  for _ in $(seq 1 600); do
    RUNNING=$(curl -s "$URL/api/monitor" | grep -o '"device_running":[0-9]*' | cut -d: -f2)
    [ "${RUNNING:-0}" -ge "$N" ] && break
    sleep 0.5
  done
  sleep 5
  ONE=$("$PROBE" "$PORT" "$PID" "$SECS" 1 50)
  FIFTY=$("$PROBE" "$PORT" "$PID" "$SECS" 50 50)
  RSS1=$(rss "$PID")
  stop_app
  REF=$("$BUILD/bench/engine_load_bench" --seconds=15 "$N" 2>/dev/null | awk -v n="$N" '$1 == n {printf "%.1f, %s, %s", $7 * 1000, $6, $9}')
  echo "$ONE $FIFTY" | awk -v n="$N" -v c="$(awk "BEGIN {print $T1 - $T0}")" -v s="$(awk "BEGIN {print $T3 - $T2}")" \
    -v r0="$RSS0" -v r1="$RSS1" -v ref="$REF" '{
      printf "%8d %9.1f %8.1f %9.3f %9.1f %10.2f %10.1f %9.1f %9.3f %9.3f | %s\n", n, c, s, $1, $1 * 1e6 / n,
        (r1 - r0) / n, $4, $10, $6, $17, ref }'
  rm -rf "$DIR"
done
