# Sourced by the whole-binary benchmarks (fleet_bench.sh, bulk_create_bench.sh,
# app_load_wrk.sh):
# a telvaro service on a temporary database and port, the wait until all its
# devices run, and bulk creation of a fleet through the API.

now() { date +%s.%N; }

# service_start <binary>: starts it on a fresh temporary directory and a
# random port; sets DIR, PORT, URL and PID. Returns 1 (service stopped,
# directory removed) when /api/health does not answer within 30 s.
service_start() {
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
  for _ in $(seq 1 300); do
    curl -fs "$URL/api/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "telvaro did not start" >&2
  service_stop
  return 1
}

# service_stop: stops the service and removes its directory.
service_stop() {
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  rm -rf "$DIR"
}

# fleet_create <N> <start: true|false>: creates N devices through POST
# /api/devices/bulk, 40 % inverters, 40 % meters, 20 % weather stations, in
# requests of up to 10,000; fails unless every answer holds its devices (and
# started them when asked). With FLEET_MIX=storage, 20 % of the fleet is
# storage (PCS+BMS pairs, each pair made by one request with a companion)
# and the rest keeps the 40/40/20 proportions.
fleet_create() {
  python3 - "$URL" "$1" "$2" "${FLEET_MIX:-}" <<'PY'
import json, sys, urllib.request
url, n, start, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "true", sys.argv[4]
pairs = n // 10 if kind == "storage" else 0
rest = n - 2 * pairs
mix = [("sg110hx", rest * 2 // 5), ("adw300", rest * 2 // 5), ("weather_station", rest - 2 * (rest * 2 // 5))]
if pairs:
    mix.append(("pcs100", pairs))
for model, count in mix:
    done = 0
    while done < count:
        k = min(10000, count - done)
        body = {"name_prefix": "fleet-%s-" % model, "first_number": done, "count": k, "model_id": model,
                "station_id": "station_default", "start": start}
        if model == "pcs100":
            body["companion"] = {"model_id": "bms200", "name_prefix": "fleet-bms200-"}
        req = urllib.request.Request(url + "/api/devices/bulk", json.dumps(body).encode(),
                                     {"Content-Type": "application/json"})
        ans = json.load(urllib.request.urlopen(req, timeout=600))
        made = 2 * k if model == "pcs100" else k
        if ans["code"] != 0 or ans["data"]["started"] != (made if start else 0) or len(ans["data"]["uuids"]) != k:
            sys.exit("bulk create: " + json.dumps(ans)[:300])
        done += k
PY
}

# wait_running <N> <tries>: polls /api/monitor every 0.5 s until N devices
# run, at most <tries> times.
wait_running() {
  for _ in $(seq 1 "$2"); do
    RUNNING=$(curl -s "$URL/api/monitor" | grep -o '"device_running":[0-9]*' | cut -d: -f2)
    [ "${RUNNING:-0}" -ge "$1" ] && return 0
    sleep 0.5
  done
}
