"""The answers of the built telvaro program against its own API document.

Starts the binary on a temporary database, fetches GET /api/openapi.json, then
drives a spread of real requests over HTTP (lists, single records, creations,
changes, refusals, the running plant's values, scripts, the bundle) and
validates every answer against the response schema the document gives for
that method and path (JSON Schema draft 2020-12, as OpenAPI 3.1 uses, by
Debian's python3-jsonschema). Before that it makes sure the validator bites:
a real answer checked against a deliberately wrong copy of its schema must be
refused.

Usage: answers.py <telvaro binary>. Exit 0 on success, 1 on failure, 77 when
python3-jsonschema is missing.
"""
import base64
import copy
import json
import os
import shutil
import socket
import sys
import time
import urllib.request

try:
    import jsonschema
    from jsonschema import Draft202012Validator
except ImportError:
    print("openapi_answers: python3-jsonschema missing; skipped")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from telvaro_program import Program, free_port  # noqa: E402

program = Program(os.path.abspath(sys.argv[1]), "telvaro-openapi-")
http_port = program.http_port
failures = []
checked = set()


def fail(what):
    failures.append(what)
    print("FAIL:", what)



def fetch(method, path, body=None):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request(f"http://127.0.0.1:{http_port}{path}", method=method, data=data,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read()


def wait_up():
    for _ in range(200):
        try:
            fetch("GET", "/api/health")
            return True
        except OSError:
            time.sleep(0.05)
    return False


def schema_of(doc, method, pattern):
    op = doc["paths"].get(pattern, {}).get(method.lower())
    if op is None:
        return None
    content = op["responses"]["200"]["content"]
    return content["application/json"]["schema"]


def validator(doc, schema):
    # The whole document is the resource that "#/components/..." refers into.
    resolver = jsonschema.RefResolver.from_schema(doc)
    return Draft202012Validator(schema, resolver=resolver)


def call(method, pattern, args=None, body=None, query=""):
    """Sends one request to `pattern` with its {params} filled from `args`,
    validates the answer against the document and returns its JSON."""
    path = pattern
    for k, v in (args or {}).items():
        path = path.replace("{" + k + "}", str(v))
    status, ctype, raw = fetch(method, path + query, body)
    answer = json.loads(raw)
    where = f"{method} {path}{query}"
    if status != 200 or not ctype.startswith("application/json"):
        fail(f"{where}: status {status}, content type {ctype}")
        return answer
    schema = schema_of(doc, method, pattern)
    if schema is None:
        fail(f"{where}: {method} {pattern} not in the document")
        return answer
    errors = sorted(validator(doc, schema).iter_errors(answer), key=lambda e: list(e.absolute_path))
    if errors:
        best = jsonschema.exceptions.best_match(errors)
        fail(f"{where}: answer does not match its schema: {best.message[:300]} at {list(best.absolute_path)}\n"
             f"  answer: {json.dumps(answer, ensure_ascii=False)[:400]}")
    checked.add((method, pattern, answer.get("code")))
    return answer


def summary_frame(timeout=5.0):
    """The first "summary" frame of /ws?subscribe=1, read with a bare
    WebSocket client (RFC 6455: the server's frames are not masked)."""
    sock = socket.create_connection(("127.0.0.1", http_port), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /ws?subscribe=1 HTTP/1.1\r\nHost: 127.0.0.1:{http_port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += sock.recv(4096)
    head, buf = buf.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise RuntimeError(f"no WebSocket upgrade: {head[:80]!r}")

    def need(n):
        nonlocal buf
        while len(buf) < n:
            chunk = sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            buf += chunk

    try:
        while True:
            need(2)
            opcode, length = buf[0] & 0x0F, buf[1] & 0x7F
            at = 2
            if length == 126:
                need(4)
                length, at = int.from_bytes(buf[2:4], "big"), 4
            elif length == 127:
                need(10)
                length, at = int.from_bytes(buf[2:10], "big"), 10
            need(at + length)
            payload, buf = buf[at:at + length], buf[at + length:]
            if opcode == 1:
                frame = json.loads(payload)
                if frame.get("type") == "summary":
                    return frame
    finally:
        sock.close()


def data(method, pattern, args=None, body=None, query=""):
    a = call(method, pattern, args, body, query)
    if a.get("code") != 0:
        fail(f"{method} {pattern} {args or ''}: refused: {a.get('message')}")
    return a.get("data")


def refused(method, pattern, args=None, body=None, query="", message=None):
    a = call(method, pattern, args, body, query)
    if a.get("code") != -1 or (message is not None and a.get("message") != message):
        fail(f"{method} {pattern}: expected refusal {message!r}, got {json.dumps(a, ensure_ascii=False)[:200]}")


try:
    if not wait_up():
        fail("the program did not answer /api/health")
        raise SystemExit
    status, ctype, raw = fetch("GET", "/api/openapi.json")
    doc = json.loads(raw)
    Draft202012Validator.check_schema(doc["components"]["schemas"]["Device"])

    # The validator bites: the real health answer against a wrong schema.
    health = json.loads(fetch("GET", "/api/health")[2])
    wrong = copy.deepcopy(doc)
    wrong["components"]["schemas"]["Health"]["properties"]["service"] = {"const": "something else"}
    if validator(wrong, schema_of(wrong, "GET", "/api/health")).is_valid(health):
        fail("a wrong schema accepted the health answer: the validation cannot fail")
    wrong = copy.deepcopy(doc)
    wrong["components"]["schemas"]["Station"]["properties"]["latitude"] = {"type": "string"}
    stations = json.loads(fetch("GET", "/api/stations")[2])
    if validator(wrong, schema_of(wrong, "GET", "/api/stations")).is_valid(stations):
        fail("a wrong schema accepted the station list")

    # Catalogue.
    data("GET", "/api/health")
    kinds = data("GET", "/api/device-kinds")
    if not any(k["name"] == "combiner" for k in kinds):
        fail(f"GET /api/device-kinds lacks the combiner box: {[k['name'] for k in kinds]}")
    data("GET", "/api/vendors")
    data("GET", "/api/vendors", query="?type=meter")
    models = data("GET", "/api/models", query="?include_points=1")
    data("GET", "/api/models")
    data("GET", "/api/models/{id}", {"id": "sg110hx"})
    refused("GET", "/api/models/{id}", {"id": "no-such-model"}, message="型号不存在")
    data("GET", "/api/models/custom/list")
    yaml_text = data("GET", "/api/models/{id}/yaml", {"id": "adw300"})["yaml_content"]
    refused("PUT", "/api/models/{id}/yaml", {"id": "adw300"}, {"yaml_content": ""}, message="yaml 内容不能为空")
    # Point tables as spreadsheets: a preview with a bad row, the import
    # refused, then stored; an export in a format that does not exist.
    sheet_csv = "地址,名称,字段,数据类型,倍率,单位\n1,A相电压,ua,uint16,0.1,V\n2,坏行,ib,double,1,A\n"
    imp = {"file": base64.b64encode(sheet_csv.encode()).decode(), "file_name": "t.csv",
           "model": {"model_id": "sheet_doc", "vendor_id": "acme", "type": "meter"}}
    pre = data("POST", "/api/models/custom/import/preview", body=imp)
    if pre["invalid"] != 1 or pre["rows"][1]["errors"] != ["未知数据类型: double"]:
        fail(f"preview of a bad row: {json.dumps(pre, ensure_ascii=False)[:300]}")
    refused("POST", "/api/models/custom/import", body=imp, message="导入失败: 1 行无效, 第 3 行: 未知数据类型: double")
    refused("POST", "/api/models/custom/import/preview", body={"file": "%%%"}, message="file 不是有效的 base64")
    imp["file"] = base64.b64encode(sheet_csv.replace("double", "uint16").encode()).decode()
    data("POST", "/api/models/custom/import", body=imp)
    refused("GET", "/api/models/{id}/points", {"id": "sg110hx"}, query="?format=pdf", message="format 只能是 csv 或 xlsx")
    refused("GET", "/api/models/{id}/points", {"id": "no-such-model"}, message="型号不存在")

    # Plans and rules.
    data("GET", "/api/scenarios")
    scn = data("POST", "/api/scenarios", body={"name": "测试工况", "dev_type": "inverter", "params": {"power_limit_pct": 80}})
    data("GET", "/api/scenarios/{id}", {"id": scn["id"]})
    data("PUT", "/api/scenarios/{id}", {"id": scn["id"]}, {"name": "测试工况2", "params": {"power_limit_pct": 70}})
    copy_ = data("POST", "/api/scenarios/{id}/copy", {"id": scn["id"]})
    data("DELETE", "/api/scenarios/{id}", {"id": copy_["id"]})
    refused("GET", "/api/scenarios/{id}", {"id": "nope"}, message="工况不存在")
    refused("POST", "/api/scenarios", body={"name": "", "dev_type": ""}, message="名称和设备类型不能为空")
    sch = data("POST", "/api/schedules", body={"name": "测试计划", "dev_type": "inverter",
                                              "slots": [{"begin": "00:00", "end": "24:00", "scenario_id": scn["id"]}]})
    data("GET", "/api/schedules")
    data("GET", "/api/schedules/{id}", {"id": sch["id"]})
    data("PUT", "/api/schedules/{id}", {"id": sch["id"]}, {"name": "测试计划2",
                                                          "slots": [{"begin": "06:00", "end": "18:00", "scenario_id": scn["id"]}]})
    refused("POST", "/api/schedules", body={"name": "x", "dev_type": "inverter", "slots": []}, message="至少需要一个时段")
    rule = data("POST", "/api/change-rules", body={"name": "测试阈值", "dev_type": "meter",
                                                  "items": [{"point_match": "p", "mode": "abs", "threshold": 0.5}]})
    data("GET", "/api/change-rules")
    data("GET", "/api/change-rules/{id}", {"id": rule["id"]})
    data("PUT", "/api/change-rules/{id}", {"id": rule["id"]}, {"items": [{"point_match": "p", "mode": "pct", "threshold": 2}]})
    refused("GET", "/api/change-rules/{id}", {"id": "nope"}, message="变化阈值规则不存在")
    st = data("POST", "/api/stations", body={"name": "二号站", "latitude": 31.2, "longitude": 121.5})
    data("GET", "/api/stations")
    data("GET", "/api/stations/{id}", {"id": st["id"]})
    data("PUT", "/api/stations/{id}", {"id": st["id"]}, {"weather": "cloudy", "season": "summer", "cloud_event": "weak"})
    refused("POST", "/api/stations", body=b"not json", message="参数错误")
    ws = data("POST", "/api/weather-series", body={"name": "实测日", "csv": "time,ghi,temp,wind\n12:00,400,20,3\n13:00,800,30,\n"})
    data("GET", "/api/weather-series")
    data("GET", "/api/weather-series/{id}", {"id": ws["id"]}, query="?points=10")
    refused("POST", "/api/weather-series", body={"name": "坏", "csv": "12:00,400\n11:00,400\n"}, message="第 2 行: 时间必须递增")
    data("PUT", "/api/stations/{id}", {"id": st["id"]}, {"weather_series_id": ws["id"], "weather_replay": "daily"})
    refused("DELETE", "/api/weather-series/{id}", {"id": ws["id"]}, message="该气象序列被站点 二号站 使用，请先解除引用")
    data("PUT", "/api/stations/{id}", {"id": st["id"]}, {"weather_series_id": ""})
    data("DELETE", "/api/weather-series/{id}", {"id": ws["id"]})

    # Devices, running.
    inv = data("POST", "/api/devices", body={"name": "逆变器1", "model_id": "sg110hx", "station_id": "station_default"})
    met = data("POST", "/api/devices", body={"name": "电表1", "model_id": "adw300", "station_id": st["id"]})
    wea = data("POST", "/api/devices", body={"name": "气象站1", "model_id": "jzsun_qx", "station_id": "station_default"}) \
        if any(m["id"] == "jzsun_qx" for m in models) else None
    refused("POST", "/api/devices", body={"name": "x", "model_id": "no-such"}, message="型号不存在")
    refused("POST", "/api/devices", body={}, message="名称/型号不能为空")
    bulk = data("POST", "/api/devices/bulk",
                body={"name_prefix": "批量-", "count": 3, "model_id": "adw300", "station_id": "station_default"})
    if bulk["count"] != 3 or len(bulk["uuids"]) != 3:
        fail(f"bulk creation answered {bulk}")
    refused("POST", "/api/devices/bulk", body={"name_prefix": "批量-", "count": 0, "model_id": "adw300"},
            message="数量必须在 1-10000 之间")
    # Storage: a PCS and the BMS paired with it by its setting; pairs in bulk.
    pcs = data("POST", "/api/devices", body={"name": "储能1", "model_id": "pcs100", "station_id": "station_default"})
    bms = data("POST", "/api/devices", body={"name": "电池1", "model_id": "bms200", "station_id": "station_default",
                                             "settings": {"pcs": pcs["uuid"]}})
    if bms.get("settings") != {"pcs": pcs["uuid"]}:
        fail(f"the BMS does not name its PCS: {bms}")
    refused("POST", "/api/devices", body={"name": "电池2", "model_id": "bms200", "settings": {"nope": "x"}},
            message="设备设置项不存在: nope")
    pairs = data("POST", "/api/devices/bulk", body={"name_prefix": "储能-", "count": 2, "model_id": "pcs100",
                                                   "companion": {"model_id": "bms200", "name_prefix": "电池-"}})
    if len(pairs.get("companion_uuids", [])) != 2:
        fail(f"bulk pairs answered {pairs}")
    data("PUT", "/api/devices/{uuid}", {"uuid": met["uuid"]}, {"name": "电表1号", "change_rule_id": rule["id"]})
    for d in (inv, met):
        data("POST", "/api/devices/{uuid}/start", {"uuid": d["uuid"]})
    refused("PUT", "/api/devices/{uuid}", {"uuid": inv["uuid"]}, {"name": "y"}, message="设备运行中，请先停止再修改")
    data("GET", "/api/devices")
    data("GET", "/api/devices", query="?type=inverter&page=1&page_size=10")
    refused("GET", "/api/devices", query="?page=0", message="分页参数错误: page 从 1 开始, page_size 为 1 到 1000")
    data("GET", "/api/devices/{uuid}", {"uuid": inv["uuid"]})
    refused("GET", "/api/devices/{uuid}", {"uuid": "no-such-device"}, message="设备不存在")
    data("PUT", "/api/sim-clock", body={"set_time": True, "hour": 12, "minute": 0, "speed": 60})
    data("GET", "/api/sim-clock")
    refused("PUT", "/api/sim-clock", body={"speed": "fast"}, message="参数错误")
    time.sleep(2.5)  # a couple of ticks: values in the cache
    vals = data("GET", "/api/monitor/device-values")
    if inv["uuid"] not in vals:
        fail("the running inverter has no values")
    data("GET", "/api/monitor/device-values", query="?ids=" + inv["uuid"])
    # History of a device and of the plant.
    data("GET", "/api/devices/{uuid}/history", {"uuid": inv["uuid"]})
    data("GET", "/api/devices/{uuid}/history", {"uuid": inv["uuid"]}, query="?fields=active_power&step=60")
    refused("GET", "/api/devices/{uuid}/history", {"uuid": inv["uuid"]}, query="?fields=nope", message="字段不存在: nope")
    data("GET", "/api/monitor/plant-history", query="?step=60")
    refused("GET", "/api/monitor/plant-history", query="?step=0", message="step 必须在 1-86400 之间")
    data("GET", "/api/devices", query="?sort=name&order=desc")
    refused("GET", "/api/devices", query="?sort=colour", message="sort 只能是 name/created/status")
    # A fleet action by UUID.
    data("POST", "/api/devices/batch", body={"action": "interrupt", "uuids": [met["uuid"]]})
    data("POST", "/api/devices/batch", body={"action": "restore", "filter": {"q": met["name"]}})
    refused("POST", "/api/devices/batch", body={"action": "fly", "uuids": []},
            message="action 只能是 start/stop/interrupt/restore/delete/bind")
    # The hub's summary frame against its documented schema.
    frame = summary_frame()
    errors = list(validator(doc, doc["components"]["schemas"]["SummaryFrame"]).iter_errors(frame))
    if errors:
        fail(f"summary frame does not match SummaryFrame: {errors[0].message[:300]}\n  frame: {json.dumps(frame)[:400]}")
    # The inverter at the default station; the meter has none since the PUT
    # above, which replaces every field it is given or not.
    if frame.get("running_total") != 2 or [s["id"] for s in frame.get("stations", [])] != ["", "station_default"]:
        fail(f"summary frame: expected 2 running devices on 2 stations: {json.dumps(frame, ensure_ascii=False)[:400]}")
    data("POST", "/api/devices/{uuid}/interrupt", {"uuid": met["uuid"]}, {"enabled": True})
    time.sleep(1.5)  # the interruption raises an alarm on the next tick
    alarms = data("GET", "/api/alarms", query="?limit=10")
    data("POST", "/api/devices/{uuid}/interrupt", {"uuid": met["uuid"]}, {"enabled": False})
    page = data("GET", "/api/alarms", query="?page=1&page_size=5&severity=critical,info&acked=false")
    if page["total"] < 1:
        fail(f"no alarm on the page: {page}")
    data("GET", "/api/alarms/tally")
    data("POST", "/api/alarms/ack", body={"ids": [page["items"][0]["id"]]})
    data("POST", "/api/alarms/ack", body={"all": True, "severity": ["critical"], "class": "alarm"})
    refused("POST", "/api/alarms/ack", body={"all": False}, message="参数错误：缺少 ids")
    refused("GET", "/api/alarms", query="?class=bogus", message="class 只能是 alarm 或 event")
    data("DELETE", "/api/alarms", query="?acked=true&class=event")
    if alarms:
        data("DELETE", "/api/alarms/{id}", {"id": alarms[0]["id"]})
    refused("DELETE", "/api/alarms/{id}", {"id": "abc"}, message="无效告警 id")
    data("DELETE", "/api/alarms")

    # Settings and the program's log.
    data("GET", "/api/settings")
    data("PUT", "/api/settings", body={"log_level": "info"})
    refused("PUT", "/api/settings", body={"alarm_retention": 5}, message="告警保留数必须在 200-100000 之间")
    data("PUT", "/api/settings", body={"history_hours": 24, "traffic_log_size": 1000})
    refused("PUT", "/api/settings", body={"history_hours": 0}, message="历史保留时长必须在 1-168 小时之间")
    data("GET", "/api/logs", query="?level=info&limit=20&q=%E8%AE%BE%E7%BD%AE")
    refused("GET", "/api/logs", query="?limit=0", message="limit 必须在 1-2000 之间")

    # Forwarders and mappings.
    mb = data("POST", "/api/forwarders", body={"name": "modbus-1", "protocol": "modbus_tcp", "listen_port": free_port()})
    iec = data("POST", "/api/forwarders", body={"name": "iec-1", "protocol": "iec104", "listen_port": free_port()})
    refused("POST", "/api/forwarders", body={"name": "x", "protocol": "bacnet"}, message="协议类型无效，支持 modbus_tcp / iec104")
    data("PUT", "/api/forwarders/{id}", {"id": mb["id"]}, {"name": "modbus-01"})
    data("GET", "/api/forwarders/{id}/available-points", {"id": mb["id"]}, query="?device_uuid=" + inv["uuid"])
    refused("GET", "/api/forwarders/{id}/available-points", {"id": mb["id"]}, message="device_uuid 不能为空")
    data("POST", "/api/forwarders/{id}/mappings/device-all", {"id": mb["id"]}, {"device_uuid": inv["uuid"]})
    pts = data("GET", "/api/forwarders/{id}/all-points", {"id": iec["id"]}, query="?device_uuid=" + met["uuid"])
    data("POST", "/api/forwarders/{id}/mappings", {"id": iec["id"]}, {"point_ids": [p["point_id"] for p in pts[:3]]})
    refused("POST", "/api/forwarders/{id}/mappings", {"id": iec["id"]}, {"point_ids": []}, message="请至少选择一个 point")
    mb_maps = data("GET", "/api/forwarders/{id}/mappings", {"id": mb["id"]})
    iec_maps = data("GET", "/api/forwarders/{id}/mappings", {"id": iec["id"]})
    data("GET", "/api/forwarders/{id}/mappings", {"id": mb["id"]}, query="?page=1&page_size=5&q=a")
    refused("GET", "/api/forwarders/{id}/mappings", {"id": mb["id"]}, query="?page_size=0",
            message="分页参数错误: page 从 1 开始, page_size 为 1 到 1000")
    data("PUT", "/api/mappings/{id}/iec104", {"id": iec_maps[0]["mapping_id"]}, {"asdu_type": 13, "iec_group": 1, "deadband": 0.1})
    for f in (mb, iec):
        served = data("GET", "/api/forwarders/{id}/map", {"id": f["id"]})
        if not served["rows"]:
            fail(f"GET /api/forwarders/{f['id']}/map: no rows")
    refused("GET", "/api/forwarders/{id}/map", {"id": "no-such-forwarder"}, message="转发器不存在")
    data("PUT", "/api/mappings/{id}/enabled", {"id": iec_maps[1]["mapping_id"]}, {"enabled": False})
    data("DELETE", "/api/mappings/{id}", {"id": iec_maps[2]["mapping_id"]})
    last = max(mb_maps, key=lambda m: m["end_addr"])
    data("PUT", "/api/mappings/{id}/addr", {"id": last["mapping_id"]}, {"target_addr": last["end_addr"] + 100})
    refused("PUT", "/api/mappings/{id}/addr", {"id": last["mapping_id"]}, {"target_addr": "x"}, message="参数错误")
    data("PUT", "/api/forwarders/{id}/faults", {"id": mb["id"]}, {"seed": 7, "forwarder": {"delay_ms": 5}})
    data("GET", "/api/forwarders/{id}/faults", {"id": mb["id"]})
    for f in (mb, iec):
        data("POST", "/api/forwarders/{id}/start", {"id": f["id"]})
    data("GET", "/api/forwarders")
    data("GET", "/api/forwarders/{id}/values", {"id": mb["id"]})
    data("GET", "/api/forwarders/{id}/traffic", {"id": mb["id"]}, query="?since=0&limit=50")
    data("GET", "/api/forwarders/{id}/traffic", {"id": iec["id"]})
    refused("GET", "/api/forwarders/{id}/traffic", {"id": mb["id"]}, query="?limit=0", message="limit 必须在 1-1000 之间")
    refused("GET", "/api/forwarders/{id}/values", {"id": "nope"}, message="转发器不存在")
    writable = [m for m in mb_maps if m["point_field"] in ("power_limit_pct", "p_set", "on_off", "start_stop")]
    if writable:
        data("POST", "/api/forwarders/{id}/control", {"id": mb["id"]}, {"point_id": writable[0]["point_id"], "value": 1})
    refused("POST", "/api/forwarders/{id}/control", {"id": mb["id"]}, {"value": 1}, message="参数错误")
    data("POST", "/api/forwarders/{id}/interrupt", {"id": mb["id"]}, {"enabled": True})
    data("GET", "/api/monitor")
    data("POST", "/api/forwarders/{id}/interrupt", {"id": mb["id"]}, {"enabled": False})
    refused("PUT", "/api/forwarders/{id}", {"id": mb["id"]}, {"name": "z"}, message="转发器运行中，请先停止再修改")
    data("POST", "/api/forwarders/{id}/stop", {"id": iec["id"]})

    # Scripts.
    data("POST", "/api/scripts/record/start")
    refused("POST", "/api/scripts/record/start", message="已在录制中")
    data("GET", "/api/scripts/record/status")
    data("PUT", "/api/sim-clock", body={"set_time": False, "speed": 120})
    rec = data("POST", "/api/scripts/record/stop")
    steps = rec["steps"] or [{"offset_seconds": 0, "type": "set_sim_clock", "payload": {"speed": 60}}]
    scr = data("POST", "/api/scripts", body={"name": "剧本1", "description": "测试", "steps": steps})
    data("GET", "/api/scripts")
    data("GET", "/api/scripts/{id}", {"id": scr["id"]})
    data("PUT", "/api/scripts/{id}", {"id": scr["id"]}, {"name": "剧本1改"})
    data("POST", "/api/scripts/{id}/play", {"id": scr["id"]})
    data("GET", "/api/scripts/play/status")
    data("POST", "/api/scripts/play/stop")
    refused("GET", "/api/scripts/{id}", {"id": "nope"}, message="剧本不存在")
    data("DELETE", "/api/scripts/{id}", {"id": scr["id"]})

    # The bundle and the clean-up.
    bundle = data("POST", "/api/config/export")
    refused("POST", "/api/config/import", body={}, message="参数错误：缺少 bundle")
    data("POST", "/api/devices/{uuid}/stop", {"uuid": inv["uuid"]})
    data("POST", "/api/forwarders/{id}/stop", {"id": mb["id"]})
    data("DELETE", "/api/forwarders/{id}", {"id": iec["id"]})
    data("PUT", "/api/forwarders/{id}/devices/{device}/unit", {"id": mb["id"], "device": inv["uuid"]}, {"unit": 3})
    data("DELETE", "/api/devices/{uuid}", {"uuid": inv["uuid"]})
    data("DELETE", "/api/schedules/{id}", {"id": sch["id"]})
    refused("DELETE", "/api/change-rules/{id}", {"id": rule["id"]}, message="该变化阈值规则被设备引用，请先解除引用再删除")
    data("POST", "/api/devices/{uuid}/stop", {"uuid": met["uuid"]})
    data("DELETE", "/api/devices/{uuid}", {"uuid": met["uuid"]})
    data("DELETE", "/api/change-rules/{id}", {"id": rule["id"]})
    data("DELETE", "/api/models/{id}/yaml", {"id": "adw300"})
    data("POST", "/api/config/import", body={"bundle": bundle})
    if wea is not None:
        data("DELETE", "/api/devices/{uuid}", {"uuid": wea["uuid"]})
    data("DELETE", "/api/stations/{id}", {"id": st["id"]})

    documented = {(m.upper(), p) for p, item in doc["paths"].items() for m in item
                  if doc["paths"][p][m].get("responses", {}).get("200", {}).get("content", {}).get("application/json")}
    seen = {(m, p) for m, p, _ in checked}
    missed = sorted(documented - seen - {("GET", "/api/openapi.json")})
    print(f"openapi_answers: {len(checked)} answer kinds on {len(seen)} of {len(documented)} documented JSON routes validated")
    if missed:
        print("  not exercised:", ", ".join(f"{m} {p}" for m, p in missed))
finally:
    program.stop()
    shutil.rmtree(program.tmp, ignore_errors=True)

if failures:
    print(f"openapi_answers: {len(failures)} failure(s)")
    sys.exit(1)
print("openapi_answers: ok")
