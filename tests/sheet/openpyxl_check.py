"""The program's spreadsheets against an XLSX implementation of another
hand (Debian's python3-openpyxl): what the program writes (a point table, a
forwarder's register map) opens there with the same cells as the program's
own CSV and JSON give, and a workbook openpyxl writes (shared strings,
number cells, a title row above the header) is read by the program's import
preview as the points it holds.

Usage: openpyxl_check.py <telvaro binary>. Exit 0 on success, 1 on failure,
77 when python3-openpyxl is missing.
"""
import base64
import csv
import io
import json
import os
import shutil
import sys
import time
import urllib.request

try:
    import openpyxl
except ImportError:
    print("sheet_openpyxl: python3-openpyxl missing; skipped")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from telvaro_program import Program  # noqa: E402

program = Program(os.path.abspath(sys.argv[1]), "telvaro-openpyxl-")
failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what)


def fetch(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{program.http_port}{path}", method=method, data=data,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.headers.get("Content-Type", ""), r.read()


def data(method, path, body=None):
    answer = json.loads(fetch(method, path, body)[1])
    if answer.get("code") != 0:
        fail(f"{method} {path}: {answer.get('message')}")
    return answer.get("data")


def cell_text(v):
    """An openpyxl cell value as the program's CSV writes it."""
    if v is None:
        return ""
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


def same(a, b):
    if a == b:
        return True
    try:
        return float(a) == float(b)
    except ValueError:
        return False


try:
    for _ in range(200):
        try:
            fetch("GET", "/api/health")
            break
        except OSError:
            time.sleep(0.05)

    # Every built-in table: the XLSX opens in openpyxl with the CSV's cells.
    for m in data("GET", "/api/models"):
        ctype, xlsx = fetch("GET", f"/api/models/{m['id']}/points?format=xlsx")
        if not ctype.startswith("application/vnd.openxmlformats"):
            fail(f"{m['id']}: content type {ctype}")
        ws = openpyxl.load_workbook(io.BytesIO(xlsx)).worksheets[0]
        got = [[cell_text(c) for c in row] for row in ws.iter_rows(values_only=True)]
        want = list(csv.reader(io.StringIO(fetch("GET", f"/api/models/{m['id']}/points?format=csv")[1].decode("utf-8-sig"))))
        width = max(len(r) for r in want)
        got = [r + [""] * (width - len(r)) for r in got]
        want = [r + [""] * (width - len(r)) for r in want]
        if len(got) != len(want):
            fail(f"{m['id']}: {len(got)} rows in openpyxl, {len(want)} in the CSV")
        for i, (g, w) in enumerate(zip(got, want)):
            if not all(same(a, b) for a, b in zip(g, w)):
                fail(f"{m['id']} row {i + 1}: openpyxl {g} != CSV {w}")
                break
        if m["id"] == "sg110hx":
            # The row after the header ("地址" in its first cell) holds the first point.
            header = next((r for r in range(1, ws.max_row + 1) if ws.cell(row=r, column=1).value == "地址"), None)
            first = ws.cell(row=header + 1, column=1).value if header else None
            if first != 4999:
                fail(f"sg110hx: first address is not a number cell: {first!r}")

    # A workbook openpyxl writes, as a maker's might look.
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "点表"
    ws.append(["XX-200 逆变器 Modbus 点表"])
    ws.append(["Register Address", "Name", "Data Type", "Scale", "Unit", "Access"])
    ws.append([5000, "额定功率", "U16", 0.1, "kW", "RO"])
    ws.append([5001, "总发电量", "U32", 1, "kWh", "RO"])
    ws.append([5010, "有功设定", "U32", 1, "W", "RW"])
    buf = io.BytesIO()
    wb.save(buf)
    pre = data("POST", "/api/models/custom/import/preview",
               {"file": base64.b64encode(buf.getvalue()).decode(), "file_name": "xx200.xlsx",
                "model": {"model_id": "xx200", "vendor_id": "acme", "type": "inverter"}})
    if pre["header_row"] != 2 or pre["invalid"] != 0 or pre["errors"]:
        fail(f"openpyxl workbook preview: {json.dumps(pre, ensure_ascii=False)[:400]}")
    points = [r["point"] for r in pre["rows"]]
    want = [(5000, "额定功率", "uint16", 0.1, False), (5001, "总发电量", "uint32", 1, False), (5010, "有功设定", "uint32", 1, True)]
    got = [(p["address"], p["name"], p["data_type"], p["scale"], p["writable"]) for p in points]
    if got != want:
        fail(f"openpyxl workbook points: {got}")

    # A forwarder's register map: openpyxl sees the JSON's rows.
    inv = data("POST", "/api/devices", {"name": "逆变器", "model_id": "sg110hx", "station_id": "station_default"})
    fwd = data("POST", "/api/forwarders", {"name": "主站", "listen_port": 15502})
    data("POST", f"/api/forwarders/{fwd['id']}/mappings/device-all", {"device_uuid": inv["uuid"]})
    served = data("GET", f"/api/forwarders/{fwd['id']}/map")
    ws = openpyxl.load_workbook(io.BytesIO(fetch("GET", f"/api/forwarders/{fwd['id']}/map?format=xlsx")[1])).worksheets[0]
    rows = list(ws.iter_rows(values_only=True))
    if [c for c in rows[0]] != [c["title"] for c in served["columns"]]:
        fail(f"map header: {rows[0]}")
    if len(rows) != len(served["rows"]) + 1:
        fail(f"map: {len(rows) - 1} rows in openpyxl, {len(served['rows'])} in the JSON")
    keys = [c["key"] for c in served["columns"]]
    for row, r in zip(rows[1:], served["rows"]):
        if row[keys.index("address")] != r["address"] or row[keys.index("field")] != r["field"]:
            fail(f"map row {row} != {r}")
            break
    print(f"sheet_openpyxl: {len(failures)} failures")
finally:
    program.stop()
    shutil.rmtree(program.tmp, ignore_errors=True)

sys.exit(1 if failures else 0)
