#!/bin/sh
# Browsers connecting and leaving at random under load (run by hand, not in
# CI): telvaro on a temporary database runs N devices (default 10,000, the
# fleet mix of service.sh), two Modbus TCP forwarders and one IEC 104
# forwarder with the first 40 devices bound; bench/ws_soak.py then polls them
# with 8 Modbus and 4 IEC 104 masters while 100 browsers come and go and a
# few long-lived ones watch a page of devices, and prints missed frames,
# RSS against its baseline and the clients left registered.
#   bench/ws_soak.sh <build-dir> [seconds] [devices]      (default 600 s, 10000)
set -eu
BUILD=${1:?build dir}
SECS=${2:-600}
N=${3:-10000}
HERE=$(dirname "$0")
. "$HERE/service.sh"

service_start "$BUILD/telvaro"
trap service_stop EXIT
fleet_create "$N" true
wait_running "$N" 1200
python3 - "$URL" "$DIR" <<'PY'
import json, sys, urllib.request
url, d = sys.argv[1], sys.argv[2]
def call(method, path, body=None):
    req = urllib.request.Request(url + path, json.dumps(body).encode() if body is not None else None,
                                 {"Content-Type": "application/json"}, method=method)
    ans = json.load(urllib.request.urlopen(req, timeout=600))
    if ans.get("code") != 0:
        sys.exit(path + ": " + json.dumps(ans, ensure_ascii=False)[:300])
    return ans["data"]
devices = call("GET", "/api/devices")
uuids = [x["uuid"] for x in devices]
open(d + "/devices.txt", "w").write("\n".join(uuids) + "\n")
ports = {}
for name, proto, port in (("soak-mb1", "modbus_tcp", 0), ("soak-mb2", "modbus_tcp", 0), ("soak-iec", "iec104", 0)):
    import socket
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    f = call("POST", "/api/forwarders", {"name": name, "protocol": proto, "listen_port": port, "default_slave_addr": 1})
    for u in uuids[:40]:
        call("POST", "/api/forwarders/%s/mappings/device-all" % f["id"], {"forwarder_id": f["id"], "device_uuid": u})
    call("POST", "/api/forwarders/%s/start" % f["id"])
    ports[name] = port
open(d + "/ports.txt", "w").write("%d,%d %d\n" % (ports["soak-mb1"], ports["soak-mb2"], ports["soak-iec"]))
PY
read -r MB IEC <"$DIR/ports.txt"
python3 "$HERE/ws_soak.py" --url "$URL" --pid "$PID" --modbus "$MB" --iec "$IEC" --devices "$DIR/devices.txt" \
  --seconds "$SECS" ${SOAK_ARGS:-}
