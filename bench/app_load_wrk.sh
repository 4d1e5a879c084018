#!/bin/sh
# The whole program under HTTP load: starts the built telvaro on a temporary
# database, creates and starts N devices over the API (meters, inverters and
# weather stations in turn), waits until all of them publish values, then runs
# wrk against GET /api/health (the reference: no data behind it) and GET
# /api/monitor/device-values (every field of every running device) and prints
# both results and the ratio of their request rates.
#   bench/app_load_wrk.sh <build-dir> [devices=1000] [seconds=10] [connections=32]
# Needs wrk and curl.
set -eu
BUILD=${1:?build dir}
N=${2:-1000}
SECS=${3:-10}
CONNS=${4:-32}
. "$(dirname "$0")/service.sh"
service_start "$BUILD/telvaro"
trap service_stop EXIT

# One curl per request is slow; a config file of many URLs keeps one process
# and one connection for the whole batch.
i=0
: >"$DIR/create.cfg"
while [ $i -lt "$N" ]; do
  case $((i % 2)) in 0) m=adw300 ;; *) m=sg110hx ;; esac
  [ $i -gt 0 ] && echo next >>"$DIR/create.cfg"
  printf 'url = "%s/api/devices"\nrequest = POST\nheader = "Content-Type: application/json"\ndata = "{\\"name\\":\\"d%d\\",\\"model_id\\":\\"%s\\",\\"station_id\\":\\"station_default\\"}"\noutput = /dev/stdout\n' \
    "$URL" "$i" "$m" >>"$DIR/create.cfg"
  i=$((i + 1))
done
curl -s -K "$DIR/create.cfg" | grep -o '"uuid":"[^"]*"' | cut -d'"' -f4 >"$DIR/uuids.txt"
: >"$DIR/start.cfg"
while read -r u; do
  [ -s "$DIR/start.cfg" ] && echo next >>"$DIR/start.cfg"
  printf 'url = "%s/api/devices/%s/start"\nrequest = POST\noutput = /dev/null\n' "$URL" "$u" >>"$DIR/start.cfg"
done <"$DIR/uuids.txt"
curl -s -K "$DIR/start.cfg"
echo "devices created: $(wc -l <"$DIR/uuids.txt")"
for i in $(seq 1 100); do
  RUNNING=$(curl -s "$URL/api/monitor" | grep -o '"device_running":[0-9]*' | cut -d: -f2)
  [ "${RUNNING:-0}" -ge "$N" ] && break
  sleep 0.2
done
echo "devices running: ${RUNNING:-0}; device-values answer: $(curl -s "$URL/api/monitor/device-values" | wc -c) bytes"

run() { wrk -t2 -c"$CONNS" -d"${SECS}s" --latency "$1"; }
echo "== /api/health (reference)"; H=$(run "$URL/api/health"); echo "$H"
echo "== /api/monitor/device-values"; V=$(run "$URL/api/monitor/device-values"); echo "$V"
HR=$(echo "$H" | awk '/Requests\/sec/ {print $2}')
VR=$(echo "$V" | awk '/Requests\/sec/ {print $2}')
echo "ratio device-values/health requests/s: $(awk -v a="$VR" -v b="$HR" 'BEGIN {printf "%.4f", a/b}')"
