#!/bin/sh
# Bulk creation alone, on the built binary, measured from outside: for each N
# it starts telvaro on a temporary database and creates and starts N devices
# (40 % inverters, 40 % meters, 20 % weather stations, requests of up to
# 10,000 devices with "start": true) through POST /api/devices/bulk, then
# stops. create_s is the time of the requests, start_s the time from their
# end until /api/monitor counts all N as running, us/dev the whole time per
# device. The first N is the reference: ratio is each N's cost per device over
# the reference's (1.0: creation scales linearly).
#
#   bench/bulk_create_bench.sh <build-dir> [N...]      (default: 1000 100000)
#
# REF_BIN=<another telvaro binary>: each N also runs on that binary first, and
# vs_ref is this build's total time over that binary's (same machine, same
# run, one after the other). START=false: the devices are created, not
# started (start_s is then 0: the cost of creation without the ticks of the
# devices already running). PERF_DATA=<file>: `perf record` (PERF_OPTS, default
# -g) samples the process during the requests of the last N of this build.
# Needs curl and python3; the machine's other load shows in the figures, so
# compare builds with REF_BIN, in one run.
set -eu
BUILD=${1:?build dir}
shift
NS=${*:-1000 100000}
BIN="$BUILD/telvaro"
LAST=$(echo "$NS" | awk '{print $NF}')

now() { date +%s.%N; }

# run_one <binary> <N> <perf file or empty>: prints "<create_s> <start_s>".
run_one() {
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
  "$1" -c "$DIR/config.yaml" >>"$DIR/out.txt" 2>&1 &
  PID=$!
  UP=0
  for _ in $(seq 1 300); do
    if curl -fs "$URL/api/health" >/dev/null 2>&1; then UP=1; break; fi
    sleep 0.1
  done
  [ "$UP" = 1 ] || { echo "telvaro did not start" >&2; kill "$PID"; rm -rf "$DIR"; exit 1; }
  PERF_PID=
  if [ -n "$3" ]; then
    perf record -q ${PERF_OPTS:--g} -p "$PID" -o "$3" >/dev/null 2>&1 &
    PERF_PID=$!
    sleep 1
  fi
  T0=$(now)
  python3 - "$URL" "$2" "${START:-true}" <<'PY' || { echo "bulk creation of $2 devices failed" >&2; kill "$PID"; rm -rf "$DIR"; exit 1; }
import json, sys, urllib.request
url, n, start = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "true"
mix = [("sg110hx", n * 2 // 5), ("adw300", n * 2 // 5), ("weather_station", n - 2 * (n * 2 // 5))]
for model, count in mix:
    done = 0
    while done < count:
        k = min(10000, count - done)
        body = {"name_prefix": "fleet-%s-" % model, "first_number": done, "count": k, "model_id": model,
                "station_id": "station_default", "start": start}
        req = urllib.request.Request(url + "/api/devices/bulk", json.dumps(body).encode(),
                                     {"Content-Type": "application/json"})
        ans = json.load(urllib.request.urlopen(req, timeout=600))
        if ans["code"] != 0 or ans["data"]["started"] != (k if start else 0) or len(ans["data"]["uuids"]) != k:
            sys.exit("bulk create: " + json.dumps(ans)[:300])
        done += k
PY
  T1=$(now)
  if [ -n "$PERF_PID" ]; then kill -INT "$PERF_PID"; wait "$PERF_PID" || true; fi
  WANT=$2
  [ "${START:-true}" = true ] || WANT=0
  for _ in $(seq 1 1200); do
    RUNNING=$(curl -s "$URL/api/monitor" | grep -o '"device_running":[0-9]*' | cut -d: -f2)
    [ "${RUNNING:-0}" -ge "$WANT" ] && break
    sleep 0.5
  done
  T2=$(now)
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  rm -rf "$DIR"
  awk -v a="$T0" -v b="$T1" -v c="$T2" 'BEGIN { printf "%.2f %.2f\n", b - a, c - b }'
}

if [ -n "${REF_BIN:-}" ]; then
  printf '%8s | %9s %8s %9s | %9s %8s %9s %8s | %7s\n' N ref_create ref_start ref_us/dev create_s start_s us/dev ratio vs_ref
else
  printf '%8s %9s %8s %9s %8s\n' N create_s start_s us/dev ratio
fi
REFCOST=
for N in $NS; do
  PERF=
  [ "$N" = "$LAST" ] && PERF=${PERF_DATA:-}
  if [ -n "${REF_BIN:-}" ]; then
    R=$(run_one "$REF_BIN" "$N" "")
  fi
  M=$(run_one "$BIN" "$N" "$PERF")
  COST=$(echo "$M" | awk -v n="$N" '{printf "%.1f", ($1 + $2) * 1e6 / n}')
  [ -n "$REFCOST" ] || REFCOST=$COST
  if [ -n "${REF_BIN:-}" ]; then
    echo "$R $M" | awk -v n="$N" -v c="$COST" -v rc="$REFCOST" '{
      r = ($1 + $2) * 1e6 / n
      printf "%8d | %9.2f %8.2f %9.1f | %9.2f %8.2f %9.1f %8.2f | %7.2f\n", n, $1, $2, r, $3, $4, c, c / rc, c / r }'
  else
    echo "$M" | awk -v n="$N" -v c="$COST" -v rc="$REFCOST" '{
      printf "%8d %9.2f %8.2f %9.1f %8.2f\n", n, $1, $2, c, c / rc }'
  fi
done
