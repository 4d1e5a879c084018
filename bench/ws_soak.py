#!/usr/bin/env python3
"""Browsers coming and going under load, against a running telvaro (bench/ws_soak.sh starts one).

While the service runs its fleet and its forwarders are polled (8 Modbus TCP
masters, 4 IEC 104 masters), `--long` long-lived browsers stay subscribed to
a page of 50 devices each and `--churn` browsers connect and leave at random
(some subscribe to "all", some to a page, some never subscribe; some close
cleanly, some drop the socket). At the end it prints:
  - the most consecutive tick frames a long-lived browser missed (a gap
    between two of its frames, in 500 ms periods, minus one);
  - the service's RSS before the browsers came, at the end of the churn, and
    15 s after the last of them left (ratio to the baseline);
  - the WebSocket clients the service still counts once only the long-lived
    browsers are left, and once they left too;
  - Modbus and IEC 104 polls answered and failed.
Only the standard library; the WebSocket, Modbus TCP and IEC 104 clients are
the few lines each needs.

  ws_soak.py --url http://127.0.0.1:PORT --pid PID --modbus P1,P2 --iec P3 \
             --devices UUID_FILE [--seconds 600] [--churn 100] [--long 5]
"""
import argparse, base64, json, os, random, socket, struct, sys, threading, time, urllib.request

PERIOD = 0.5  # the hub's frame period


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def api(url, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url + path, data, {"Content-Type": "application/json"}, method=method)
    return json.load(urllib.request.urlopen(req, timeout=60))


class WS:
    """A minimal WebSocket client: handshake, masked text frames out, frames in."""

    def __init__(self, host, port, path="/ws"):
        self.s = socket.create_connection((host, port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, host, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.s.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(head.split(b"\r\n", 1)[0].decode(errors="replace"))
        self.buf = head.split(b"\r\n\r\n", 1)[1]

    def send(self, op, payload):
        mask = os.urandom(4)
        n = len(payload)
        hdr = bytes([0x80 | op])
        hdr += bytes([0x80 | n]) if n < 126 else (bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536
                                                  else bytes([0x80 | 127]) + struct.pack(">Q", n))
        self.s.sendall(hdr + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def text(self, obj):
        self.send(1, json.dumps(obj).encode())

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def frame(self):
        """(opcode, payload) of the next message (fragments joined); pings are answered."""
        first, parts = None, []
        while True:
            op, payload, fin = self._frame()
            if op == 9:
                self.send(10, payload)
                continue
            if op >= 8:  # control frames come between fragments
                if op == 10:
                    continue
                return op, payload
            if op != 0:
                first, parts = op, []
            parts.append(payload)
            if fin:
                return first, b"".join(parts)

    def _frame(self):
        """(opcode, payload, fin) of the next frame as it came."""
        while True:
            self._need(2)
            fin, op, n = self.buf[0] & 0x80, self.buf[0] & 0x0F, self.buf[1] & 0x7F
            at = 2
            if n == 126:
                self._need(4)
                n, at = struct.unpack(">H", self.buf[2:4])[0], 4
            elif n == 127:
                self._need(10)
                n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
            self._need(at + n)
            payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
            return op, payload, bool(fin)

    def close(self, clean=True):
        try:
            if clean:
                self.send(8, struct.pack(">H", 1000))
            self.s.close()
        except OSError:
            pass


def long_browser(host, port, ids, stop, gaps, errors):
    try:
        ws = WS(host, port, "/ws?subscribe=1")
        ws.s.settimeout(30)
        ws.text({"type": "subscribe", "devices": ids})
        last = None
        worst = 0
        while not stop.is_set():
            op, payload = ws.frame()
            if op == 8:
                errors.append("a long-lived browser was closed")
                return
            if op != 1:
                continue
            kind = json.loads(payload).get("type")
            if kind in ("summary", "alarm", "snapshot"):
                continue
            now = time.monotonic()
            if last is not None:
                worst = max(worst, int(round((now - last) / PERIOD)) - 1)
            last = now
        gaps.append(worst)
        ws.close()
    except Exception as e:  # noqa: BLE001 - reported, not hidden
        errors.append("long-lived browser: %r" % e)


def churn_browser(host, port, all_ids, stop, counts):
    rnd = random.Random()
    while not stop.is_set():
        try:
            mode = rnd.choice(["all", "page", "none"])
            ws = WS(host, port, "/ws?subscribe=1" if mode != "none" else "/ws")
            ws.s.settimeout(5)
            if mode == "all":
                ws.text({"type": "subscribe", "devices": "all"})
            elif mode == "page":
                start = rnd.randrange(max(1, len(all_ids) - 50))
                ws.text({"type": "subscribe", "devices": all_ids[start:start + 50]})
            until = time.monotonic() + rnd.uniform(0.5, 8)
            while time.monotonic() < until and not stop.is_set():
                try:
                    ws.frame()
                except socket.timeout:  # one that subscribed to nothing hears little
                    continue
            ws.close(clean=rnd.random() < 0.7)
            counts["sessions"] += 1
        except Exception:  # noqa: BLE001 - a refused or reset browser counts as such
            counts["failed"] += 1
        time.sleep(rnd.uniform(0, 2))


def modbus_master(host, port, stop, counts):
    tid = 0
    while not stop.is_set():
        try:
            s = socket.create_connection((host, port), timeout=5)
            while not stop.is_set():
                tid = (tid + 1) & 0xFFFF
                s.sendall(struct.pack(">HHHBBHH", tid, 0, 6, 1, 3, 0, 20))
                ans = b""
                while len(ans) < 9:
                    chunk = s.recv(512)
                    if not chunk:
                        raise ConnectionError("closed")
                    ans += chunk
                counts["modbus_ok" if ans[7] == 3 else "modbus_failed"] += 1
                time.sleep(1)
        except Exception:  # noqa: BLE001
            counts["modbus_failed"] += 1
            time.sleep(1)


def iec104_master(host, port, stop, counts):
    while not stop.is_set():
        try:
            s = socket.create_connection((host, port), timeout=30)
            s.sendall(bytes([0x68, 4, 0x07, 0, 0, 0]))  # STARTDT act
            vr, unacked, buf = 0, 0, b""
            next_gi = time.monotonic()
            vs = 0
            while not stop.is_set():
                if time.monotonic() >= next_gi:  # station interrogation every 10 s
                    asdu = bytes([100, 1, 6, 0, 1, 0, 0, 0, 0, 20])
                    s.sendall(bytes([0x68, 4 + len(asdu), (vs << 1) & 0xFF, vs >> 7, (vr << 1) & 0xFF, vr >> 7]) + asdu)
                    vs = (vs + 1) % 32768
                    next_gi = time.monotonic() + 10
                s.settimeout(1)
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    raise ConnectionError("closed")
                buf += chunk
                while len(buf) >= 2 and len(buf) >= 2 + buf[1]:
                    frame, buf = buf[:2 + buf[1]], buf[2 + buf[1]:]
                    c1 = frame[2]
                    if c1 & 1 == 0:  # I frame
                        vr = (vr + 1) % 32768
                        unacked += 1
                        counts["iec_frames"] += 1
                    elif c1 == 0x43:  # TESTFR act
                        s.sendall(bytes([0x68, 4, 0x83, 0, 0, 0]))
                if unacked >= 8:
                    s.sendall(bytes([0x68, 4, 1, 0, (vr << 1) & 0xFF, vr >> 7]))
                    unacked = 0
        except Exception:  # noqa: BLE001
            counts["iec_failed"] += 1
            time.sleep(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--modbus", default="")
    ap.add_argument("--iec", default="")
    ap.add_argument("--devices", required=True, help="file with one device UUID a line")
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--churn", type=int, default=100)
    ap.add_argument("--long", type=int, default=5)
    ap.add_argument("--trim-check", action="store_true", help="then ask the process to trim its heap (gdb)")
    a = ap.parse_args()
    host, port = a.url.split("//")[1].split(":")
    port = int(port)
    ids = [l.strip() for l in open(a.devices) if l.strip()]
    counts = {k: 0 for k in ("sessions", "failed", "modbus_ok", "modbus_failed", "iec_frames", "iec_failed")}

    def start(fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        return t

    pollers_stop = threading.Event()
    mb = [int(p) for p in a.modbus.split(",") if p]
    iec = [int(p) for p in a.iec.split(",") if p]
    for i in range(8):
        if mb:
            start(modbus_master, host, mb[i % len(mb)], pollers_stop, counts)
    for i in range(4):
        if iec:
            start(iec104_master, host, iec[i % len(iec)], pollers_stop, counts)
    time.sleep(10)
    rss0 = rss_kib(a.pid)

    long_stop, churn_stop = threading.Event(), threading.Event()
    gaps, errors = [], []
    longs = [start(long_browser, host, port, ids[i * 50:(i + 1) * 50], long_stop, gaps, errors) for i in range(a.long)]
    churns = [start(churn_browser, host, port, ids, churn_stop, counts) for _ in range(a.churn)]
    time.sleep(a.seconds)
    rss_busy = rss_kib(a.pid)
    churn_stop.set()
    for t in churns:
        t.join(30)
    time.sleep(3)
    left_with_long = api(a.url, "GET", "/api/monitor")["data"]["overview"]["ws_clients"]
    long_stop.set()
    for t in longs:
        t.join(30)
    time.sleep(15)
    rss_after = rss_kib(a.pid)
    left = api(a.url, "GET", "/api/monitor")["data"]["overview"]["ws_clients"]
    pollers_stop.set()
    if a.trim_check:
        # Tells memory the allocator keeps (freed, not returned) from memory
        # still in use: RSS once glibc has handed its free pages back.
        import subprocess
        subprocess.run(["gdb", "-p", str(a.pid), "-batch", "-ex", "call (int) malloc_trim(0)"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        print("RSS KiB after malloc_trim: %d (%.3f of the baseline)" % (rss_kib(a.pid), rss_kib(a.pid) / rss0))

    print("seconds %.0f, churning browsers %d (sessions %d, refused or reset %d), long-lived %d"
          % (a.seconds, a.churn, counts["sessions"], counts["failed"], a.long))
    print("most consecutive frames missed by a long-lived browser: %s (each: %s)"
          % (max(gaps) if gaps else "n/a", gaps))
    print("RSS KiB: baseline %d, during churn %d, 15 s after the browsers left %d (%.3f of the baseline)"
          % (rss0, rss_busy, rss_after, rss_after / rss0 if rss0 else 0))
    print("ws_clients: %d with only the %d long-lived browsers left, %d once they left"
          % (left_with_long, a.long, left))
    print("modbus polls answered %d, failed %d; IEC 104 I frames %d, connection failures %d"
          % (counts["modbus_ok"], counts["modbus_failed"], counts["iec_frames"], counts["iec_failed"]))
    for e in errors:
        print("error:", e)
    ok = (gaps and max(gaps) <= 2 and not errors and left == 0 and left_with_long == a.long
          and rss_after <= rss0 * 1.10)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
