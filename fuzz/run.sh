#!/bin/sh
# Builds one libFuzzer target with ASan+UBSan (clang from Debian) straight from
# the sources it needs, then runs it.
#   fuzz/run.sh <modbus_frame|rtu_frame|gateway|codec|http_request|records_json|bundle|iec104> [seconds] [extra libFuzzer flags...]
# Output goes to $FUZZ_BUILD (default build-fuzz) under the repository root:
# the binary, its corpus (corpus-<target>/) and any crash files.
set -eu
target=${1:?usage: fuzz/run.sh <modbus_frame|rtu_frame|gateway|codec|http_request|records_json|bundle|iec104> [seconds] [libFuzzer flags...]}
seconds=${2:-60}
[ $# -ge 2 ] && shift 2 || shift $#
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/${FUZZ_BUILD:-build-fuzz}
mod=$root/src/forwarder/modbus
util="$root/src/util/json.cpp $root/src/util/strings.cpp"
records="$root/src/model/records_json.cpp $root/src/model/records.cpp $root/src/util/timeutil.cpp $root/src/util/uuid.cpp"
max_len=300
case $target in
  modbus_frame) srcs="$mod/pdu.cpp" ;;
  rtu_frame) srcs="$mod/pdu.cpp $mod/rtu.cpp" ;;
  gateway)
    srcs="$mod/pdu.cpp $mod/rtu.cpp $mod/codec.cpp $mod/request_handler.cpp $root/src/cache/sharded_map.cpp
      $root/src/event/bus.cpp $root/src/simclock/clock.cpp $root/src/util/strings.cpp $root/src/util/json.cpp $root/src/util/timeutil.cpp"
    shim="-I $root/fuzz/shim"
    libs="-lpthread" ;;
  codec) srcs="$mod/codec.cpp $root/src/util/strings.cpp" ;;
  http_request) srcs="$root/src/http/router.cpp $root/src/http/wire.cpp $util"; max_len=8192 ;;
  records_json) srcs="$records $util"; max_len=4096 ;;
  bundle) srcs="$root/src/store/bundle_check.cpp $records $util"; max_len=8192 ;;
  iec104)
    iec=$root/src/forwarder/iec104
    srcs="$iec/apdu.cpp $iec/link.cpp $iec/station.cpp $root/src/util/timeutil.cpp" ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac
mkdir -p "$out/corpus-$target"
# Hand-written seeds (read only: new inputs go to the corpus folder).
seeds=""
[ -d "$root/fuzz/seeds/$target" ] && seeds="$root/fuzz/seeds/$target"
CXX=${CXX:-clang++}
# shellcheck disable=SC2086
$CXX -std=c++20 -O1 -g -Wall -Wextra -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
 ${shim:-} -I "$root/src" -I "$root" "$root/fuzz/${target}_fuzz.cpp" $srcs ${libs:-} -o "$out/${target}_fuzz"
cd "$out"
dict=""
[ -f "$root/fuzz/$target.dict" ] && dict="-dict=$root/fuzz/$target.dict"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "./${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" $dict \
  -artifact_prefix="$out/" "$@" "corpus-$target" $seeds
