"""Gateway and RTU-over-TCP forwarders of the real telvaro binary against
masters written by others: pymodbus (TCP and RTU framing over TCP) and mbpoll
(TCP, and RTU on a socat pseudo-terminal relayed to the forwarder's port).

Usage: masters.py <telvaro binary>. Exit 0 on success, 1 on failure, 77 when a
master is missing.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

SKIP = 77

try:
    from pymodbus.client import ModbusTcpClient
    from pymodbus.framer.rtu_framer import ModbusRtuFramer
except ImportError:
    print("interop_masters: python3-pymodbus missing; skipped")
    sys.exit(SKIP)
for tool in ("mbpoll", "socat"):
    if shutil.which(tool) is None:
        print(f"interop_masters: {tool} missing; skipped")
        sys.exit(SKIP)

binary = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from telvaro_program import Program, free_port  # noqa: E402

program = Program(binary, "telvaro-interop-")
tmp, http_port, server = program.tmp, program.http_port, program.proc
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


helpers = []


def api(method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{http_port}/api{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=10) as r:
        j = json.loads(r.read())
    if j.get("code") != 0:
        raise RuntimeError(f"{method} {path}: {j}")
    return j.get("data")


def eventually(fn, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        try:
            if fn():
                return True
        except Exception:
            pass
        time.sleep(0.2)
    return False


def mbpoll(*args):
    out = subprocess.run(["mbpoll", "-1", "-o", "2", *args], capture_output=True, text=True, timeout=30)
    values = {}
    for line in out.stdout.splitlines():
        line = line.strip()
        if line.startswith("[") and "]:" in line:
            ref, val = line[1:].split("]:", 1)
            values[int(ref)] = int(val.split()[0])
    return out.returncode, values, out.stdout + out.stderr


try:
    check(eventually(lambda: api("GET", "/forwarders") is not None), "the server answers")
    api("PUT", "/sim-clock", {"set_time": True, "hour": 12, "minute": 0, "speed": 1})
    devs = []
    for i in range(3):
        d = api("POST", "/devices", {"name": f"逆变器{i + 1}", "model_id": "sg110hx",
                                     "station_id": "station_default"})
        devs.append(d["uuid"])
    tcp_port, rtu_port = free_port(), free_port()
    gw = api("POST", "/forwarders", {"name": "通讯管理机", "unit_mode": "per_device", "listen_port": tcp_port})
    rtu = api("POST", "/forwarders", {"name": "串口服务器", "protocol": "modbus_rtu_tcp", "unit_mode": "per_device",
                                      "listen_port": rtu_port})
    for fwd in (gw, rtu):
        for d in devs:
            api("POST", f"/forwarders/{fwd['id']}/mappings/device-all", {"device_uuid": d})
        api("POST", f"/forwarders/{fwd['id']}/start")
    for d in devs:
        api("POST", f"/devices/{d}/start")
    maps = api("GET", f"/forwarders/{gw['id']}/mappings")
    units = {m["device_uuid"]: m["unit"] for m in maps}
    check([units[d] for d in devs] == [1, 2, 3], f"units at bind: {units}")
    set_addr = next(m["target_addr"] for m in maps if m["point_field"] == "active_set" and m["unit"] == 2)

    # pymodbus over Modbus TCP: three units, an unbound one, an interrupted device.
    c = ModbusTcpClient("127.0.0.1", port=tcp_port)
    check(c.connect(), "pymodbus connects over TCP")
    for unit in (1, 2, 3):
        rr = c.read_holding_registers(65520, 3, slave=unit)
        check(not rr.isError() and rr.registers[0] == 12 and rr.registers[2] == 100,
              f"pymodbus TCP unit {unit} system registers: {rr}")
    rr = c.read_holding_registers(0, 1, slave=9)
    check(rr.isError() and getattr(rr, "exception_code", None) == 0x0B, f"pymodbus TCP unbound unit: {rr}")
    api("POST", f"/devices/{devs[1]}/interrupt", {"enabled": True})
    rr = c.read_holding_registers(0, 2, slave=2)
    check(rr.isError() and getattr(rr, "exception_code", None) == 0x0B, f"pymodbus TCP interrupted device: {rr}")
    rr = c.read_holding_registers(0, 2, slave=1)
    check(not rr.isError(), f"pymodbus TCP neighbour of the interrupted device: {rr}")
    api("POST", f"/devices/{devs[1]}/interrupt", {"enabled": False})
    c.close()

    # pymodbus with RTU framing over TCP: a write reaches unit 2's device.
    r = ModbusTcpClient("127.0.0.1", port=rtu_port, framer=ModbusRtuFramer, timeout=2)
    check(r.connect(), "pymodbus connects for RTU over TCP")
    rr = r.read_holding_registers(65520, 3, slave=3)
    check(not rr.isError() and rr.registers[0] == 12, f"pymodbus RTU unit 3 system registers: {rr}")
    wr = r.write_registers(set_addr, [20000, 0], slave=2)  # uint32, low word first
    check(not wr.isError(), f"pymodbus RTU write: {wr}")
    def write_logged():
        with open(os.path.join(tmp, "logs", "app.log"), encoding="utf8") as log:
            for line in log:
                e = json.loads(line)
                if e.get("msg") == "收到控制写入" and e.get("dev") == devs[1] and e.get("value") == 20000:
                    return True
        return False
    check(eventually(write_logged, 5), "the limit written over RTU reached unit 2's inverter")
    r.close()
    # A frame with a bad CRC gets no answer; the next good one does.
    s = socket.create_connection(("127.0.0.1", rtu_port))
    s.settimeout(0.5)
    s.sendall(bytes([1, 3, 0xFF, 0xF0, 0, 1, 0x00, 0x00]))
    try:
        got = s.recv(64)
    except socket.timeout:
        got = b""
    check(got == b"", f"a bad CRC was answered: {got!r}")
    s.close()

    # mbpoll over TCP: unit 2 of the gateway.
    rc, vals, out = mbpoll("-m", "tcp", "-p", str(tcp_port), "-a", "2", "-0", "-r", "65520", "-c", "3", "127.0.0.1")
    check(rc == 0 and vals.get(65520) == 12 and vals.get(65522) == 100, f"mbpoll TCP unit 2: rc {rc}\n{out}")
    rc, vals, out = mbpoll("-m", "tcp", "-p", str(tcp_port), "-a", "2", "-0", "-r", "0", "-c", "10", "127.0.0.1")
    check(rc == 0 and sorted(vals) == list(range(10)), f"mbpoll TCP unit 2 registers 0-9: rc {rc}\n{out}")

    # mbpoll as a serial RTU master on a pseudo-terminal that socat relays to
    # the RTU-over-TCP forwarder.
    tty = os.path.join(tmp, "ttyV0")
    relay = subprocess.Popen(["socat", f"pty,raw,echo=0,link={tty}", f"tcp:127.0.0.1:{rtu_port}"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    helpers.append(relay)
    check(eventually(lambda: os.path.exists(tty), 5), "socat made the pty")
    rc, vals, out = mbpoll("-m", "rtu", "-b", "9600", "-P", "none", "-a", "1", "-0", "-r", "65520", "-c", "3", tty)
    check(rc == 0 and vals.get(65520) == 12 and vals.get(65522) == 100, f"mbpoll RTU via socat unit 1: rc {rc}\n{out}")
    rc, vals, out = mbpoll("-m", "rtu", "-b", "9600", "-P", "none", "-a", "2", "-0", "-r", "0", "-c", "10", tty)
    check(rc == 0 and sorted(vals) == list(range(10)), f"mbpoll RTU via socat unit 2 registers 0-9: rc {rc}\n{out}")
    rc, vals, out = mbpoll("-m", "rtu", "-b", "9600", "-P", "none", "-a", "9", "-0", "-r", "0", "-c", "1", tty)
    check(rc != 0 and not vals, f"mbpoll RTU via socat, unbound unit 9 answered: rc {rc}\n{out}")

    # A gateway in the "native" layout: each unit answers at the inverter's
    # documented register numbers (1-based, as mbpoll takes them), its
    # measurements as input registers (function 04, mbpoll -t 3).
    native_port = free_port()
    nat = api("POST", "/forwarders", {"name": "原厂地址网关", "unit_mode": "per_device", "register_layout": "native",
                                      "listen_port": native_port})
    for d in devs[:2]:
        api("POST", f"/forwarders/{nat['id']}/mappings/device-all", {"device_uuid": d})
    api("POST", f"/forwarders/{nat['id']}/start")
    for unit in (1, 2):
        # 5001 额定有功功率 (0.1 kW): 110 kW.
        rc, vals, out = mbpoll("-m", "tcp", "-p", str(native_port), "-a", str(unit), "-t", "3", "-r", "5001",
                               "-c", "1", "127.0.0.1")
        check(rc == 0 and vals.get(5001) == 1100, f"mbpoll native unit {unit} rated power at 5001: rc {rc}\n{out}")
        # 5031-5032 总有功功率, 32-bit, low word first.
        rc, vals, out = mbpoll("-m", "tcp", "-p", str(native_port), "-a", str(unit), "-t", "3:int", "-r", "5031",
                               "-c", "1", "127.0.0.1")
        power = api("GET", "/monitor/device-values")[devs[unit - 1]]["active_power"]["value"]
        check(rc == 0 and abs(vals.get(5031, -1) - power) < 20000,
              f"mbpoll native unit {unit} active power at 5031 ({power} W by the API): rc {rc}\n{out}")
    # 5138 远程控制 is a holding register; 5031 is none.
    rc, vals, out = mbpoll("-m", "tcp", "-p", str(native_port), "-a", "1", "-t", "4", "-r", "5138", "-c", "1",
                           "127.0.0.1")
    check(rc == 0 and 5138 in vals, f"mbpoll native holding register 5138: rc {rc}\n{out}")
    rc, vals, out = mbpoll("-m", "tcp", "-p", str(native_port), "-a", "1", "-t", "4", "-r", "5031", "-c", "1",
                           "127.0.0.1")
    check(rc != 0 and not vals, f"mbpoll native: a measurement answered as a holding register: rc {rc}\n{out}")
finally:
    for h in helpers:
        h.terminate()
        h.wait(timeout=10)
    server.terminate()
    try:
        server.wait(timeout=15)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    if failures:
        log = os.path.join(tmp, "logs", "app.log")
        if os.path.exists(log):
            print("--- app.log (tail) ---")
            print(open(log, encoding="utf8").read()[-3000:])
    shutil.rmtree(tmp, ignore_errors=True)

print("interop_masters:", "ok" if not failures else f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
