#!/bin/sh
# A fleet on the built binary, measured from outside: for each N it starts
# telvaro on a temporary database, creates and starts N devices (40 %
# inverters, 40 % meters, 20 % weather stations) through the bulk endpoint
# (create_s: the requests; start_s: until the engine runs all), and once all run
# measures with bench/fleet_probe for 30 s: process CPU, CPU per device tick,
# RSS per device over the empty process, /api/health latency, and the share
# of ticks that one console, then 50 consoles, subscribed to one page of 50
# devices receive, and the slowest device page load of the API (page_max,
# ms: a page of 50 devices, then their live values; one a second). The engine alone (bench/engine_load_bench, same N, same
# machine, same run) is printed beside it as the reference. FLEET_MIX=storage
# makes 20 % of the fleet storage (PCS+BMS pairs; bench/service.sh).
#   bench/fleet_bench.sh <build-dir> [N...]      (default: 1000 10000 100000)
# Needs curl and python3.
set -eu
BUILD=${1:?build dir}
shift
NS=${*:-1000 10000 100000}
BIN="$BUILD/telvaro"
PROBE="$BUILD/bench/fleet_probe"
SECS=30

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
. "$(dirname "$0")/service.sh"

printf '%8s %9s %8s %9s %9s %10s %10s %9s %9s %9s %9s | %s\n' N create_s start_s cpu_cores us/tick KiB/dev \
  health_p99 late_p99 share_1 worst_of50 page_max "engine alone: CPU us/tick, p99 late ms, KiB/dev"
for N in $NS; do
  service_start "$BIN"
  sleep 2
  RSS0=$(rss "$PID")
  # Bulk creation, started at once: up to 10,000 devices a request, per
  # model in the 40/40/20 mix.
  T0=$(now)
  fleet_create "$N" true || { echo "bulk creation of $N devices failed" >&2; service_stop; exit 1; }
  T1=$(now)
  wait_running "$N" 600
  T3=$(now)
  T2=$T1
  sleep 5
  ONE=$("$PROBE" "$PORT" "$PID" "$SECS" 1 50)
  FIFTY=$("$PROBE" "$PORT" "$PID" "$SECS" 50 50)
  RSS1=$(rss "$PID")
  service_stop
  REF=$("$BUILD/bench/engine_load_bench" --seconds=15 "$N" 2>/dev/null | awk -v n="$N" '$1 == n {printf "%.1f, %s, %s", $7 * 1000, $6, $9}')
  echo "$ONE $FIFTY" | awk -v n="$N" -v c="$(awk "BEGIN {print $T1 - $T0}")" -v s="$(awk "BEGIN {print $T3 - $T2}")" \
    -v r0="$RSS0" -v r1="$RSS1" -v ref="$REF" '{
      printf "%8d %9.1f %8.1f %9.3f %9.1f %10.2f %10.1f %9.1f %9.3f %9.3f %9.1f | %s\n", n, c, s, $1, $1 * 1e6 / n,
        (r1 - r0) / n, $4, $10, $6, $18, $11, ref }'
done
