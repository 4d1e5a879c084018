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

. "$(dirname "$0")/service.sh"

# run_one <binary> <N> <perf file or empty>: prints "<create_s> <start_s>".
run_one() {
  service_start "$1" || exit 1
  PERF_PID=
  if [ -n "$3" ]; then
    perf record -q ${PERF_OPTS:--g} -p "$PID" -o "$3" >/dev/null 2>&1 &
    PERF_PID=$!
    sleep 1
  fi
  T0=$(now)
  fleet_create "$2" "${START:-true}" || { echo "bulk creation of $2 devices failed" >&2; service_stop; exit 1; }
  T1=$(now)
  if [ -n "$PERF_PID" ]; then kill -INT "$PERF_PID"; wait "$PERF_PID" || true; fi
  WANT=$2
  [ "${START:-true}" = true ] || WANT=0
  wait_running "$WANT" 1200
  T2=$(now)
  service_stop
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
