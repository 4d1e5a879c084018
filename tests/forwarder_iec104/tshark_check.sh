#!/bin/sh
# An outside check of the IEC 104 slave: captures one test session on the
# loopback interface and has tshark's IEC 60870-5-104 dissector decode it.
# Fails when a frame is malformed, a type or cause is unknown to the
# dissector, or too few APDUs were seen.
#   tshark_check.sh <forwarder_iec104_slave_test binary>
set -eu
bin=${1:?usage: tshark_check.sh <test binary>}
tmp=$(mktemp -d)
trap 'kill "$cap" 2>/dev/null || true; rm -rf "$tmp"' EXIT
port=$((30000 + $$ % 20000))
tshark -i lo -f "tcp port $port" -w "$tmp/s.pcapng" -q >"$tmp/cap.log" 2>&1 &
cap=$!
# Wait until the capture runs.
i=0
until grep -q "Capturing on" "$tmp/cap.log" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 100 ]; then cat "$tmp/cap.log"; echo "tshark did not start" >&2; exit 1; fi
  sleep 0.1
done
TELVARO_IEC104_PORT=$port "$bin" --gtest_also_run_disabled_tests --gtest_filter='*CapturedSession' >"$tmp/test.log" 2>&1 ||
  { cat "$tmp/test.log"; exit 1; }
sleep 1
kill -INT "$cap"
wait "$cap" || true
decode() { tshark -r "$tmp/s.pcapng" -d "tcp.port==$port,iec60870_104" "$@"; }
apdus=$(decode -Y iec60870_104 -T fields -e iec60870_104.type | tr ',' '\n' | grep -c . || true)
asdus=$(decode -Y iec60870_asdu -T fields -e iec60870_asdu.typeid | tr ',' '\n' | grep -c . || true)
bad=$(decode -Y '_ws.malformed || _ws.expert.severity >= "warning"' | wc -l)
unknown=$(decode -V | grep -ci 'unknown' || true)
echo "tshark: $apdus APDUs, $asdus ASDUs, $bad malformed or warned frames, $unknown unknown fields"
decode -T fields -e iec60870_asdu.typeid -e iec60870_asdu.causetx | sort | uniq -c | sort -rn | head -30
if [ "$bad" -ne 0 ] || [ "$unknown" -ne 0 ]; then
  decode -Y '_ws.malformed || _ws.expert.severity >= "warning"' -V | head -80
  decode -V | grep -i -B5 unknown | head -60
  exit 1
fi
[ "$apdus" -ge 40 ] && [ "$asdus" -ge 25 ] || { echo "too little traffic decoded" >&2; exit 1; }
