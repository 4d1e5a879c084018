// A minimal IEC 60870-5-104 controlling station (master) for the tests,
// written from the standard on its own: it shares no code with the slave it
// tests. Blocking POSIX socket to 127.0.0.1 with timeouts; it keeps its own
// send and receive sequence numbers and acknowledges only when told to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace telvaro::iec104test {

// Type identifications and causes used by the tests (IEC 60870-5-101 7.2).
enum : std::uint8_t {
  kSP = 1, kDP = 3, kMeScaled = 11, kMeFloat = 13, kTotals = 15,
  kSPTime = 30, kDPTime = 31, kMeScaledTime = 35, kMeFloatTime = 36, kTotalsTime = 37,
  kSingleCmd = 45, kSetScaled = 49, kSetFloat = 50, kEndInit = 70,
  kInterrogation = 100, kCounterInterrogation = 101, kClockSync = 103,
};
enum : std::uint8_t {
  kPer = 1, kSpont = 3, kInit = 4, kAct = 6, kActCon = 7, kDeact = 8, kDeactCon = 9, kActTerm = 10,
  kInroGen = 20, kReqCoGen = 37, kBadType = 44, kBadCause = 45, kBadCa = 46, kBadIoa = 47,
};

// Octets of one element after the IOA, by type (0: not known here).
inline std::size_t ElemLen(std::uint8_t t) {
  switch (t) {
    case 1: case 3: case 45: case 70: case 100: case 101: return 1;
    case 11: case 49: return 3;
    case 13: case 15: case 50: return 5;
    case 30: case 31: return 8;
    case 35: return 10;
    case 36: case 37: return 12;
    case 103: return 7;
    default: return 0;
  }
}

struct Object {
  std::uint32_t ioa = 0;
  std::vector<std::uint8_t> e;  // the element's octets

  float f() const {  // short float at the element's start
    std::uint32_t u = e[0] | (e[1] << 8) | (e[2] << 16) | (std::uint32_t(e[3]) << 24);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
  }
  std::int32_t i32() const { return static_cast<std::int32_t>(e[0] | (e[1] << 8) | (e[2] << 16) | (std::uint32_t(e[3]) << 24)); }
  std::int16_t i16() const { return static_cast<std::int16_t>(e[0] | (e[1] << 8)); }
};

struct Asdu {
  std::uint8_t type = 0, count = 0, cause = 0, orig = 0;
  bool sq = false, negative = false;
  std::uint16_t ca = 0;
  std::vector<Object> objs;
  std::vector<std::uint8_t> raw;
  bool ok = false;  // parsed completely, lengths consistent
};

inline Asdu ParseAsdu(const std::vector<std::uint8_t>& a) {
  Asdu r;
  r.raw = a;
  if (a.size() < 6) return r;
  r.type = a[0];
  r.sq = a[1] & 0x80;
  r.count = a[1] & 0x7F;
  r.cause = a[2] & 0x3F;
  r.negative = a[2] & 0x40;
  r.orig = a[3];
  r.ca = static_cast<std::uint16_t>(a[4] | (a[5] << 8));
  const std::size_t el = ElemLen(r.type);
  if (el == 0 || r.sq) return r;
  std::size_t at = 6;
  for (int i = 0; i < r.count; ++i) {
    if (at + 3 + el > a.size()) return r;
    Object o;
    o.ioa = a[at] | (a[at + 1] << 8) | (a[at + 2] << 16);
    o.e.assign(a.begin() + at + 3, a.begin() + at + 3 + el);
    r.objs.push_back(o);
    at += 3 + el;
  }
  r.ok = at == a.size();
  return r;
}

struct Apdu {
  char kind = 0;            // 'I', 'S', 'U'
  std::uint8_t u = 0;       // U function octet
  std::uint16_t ns = 0, nr = 0;
  std::vector<std::uint8_t> asdu;
};

// The complete APDU at `f` (start byte, length, control field, ASDU).
inline Apdu ReadApdu(const std::uint8_t* f) {
  Apdu p;
  const std::uint8_t* c = f + 2;
  if ((c[0] & 1) == 0) {
    p.kind = 'I';
    p.ns = static_cast<std::uint16_t>((c[0] >> 1) | (c[1] << 7));
    p.nr = static_cast<std::uint16_t>((c[2] >> 1) | (c[3] << 7));
    p.asdu.assign(f + 6, f + 2 + f[1]);
  } else if ((c[0] & 3) == 1) {
    p.kind = 'S';
    p.nr = static_cast<std::uint16_t>((c[2] >> 1) | (c[3] << 7));
  } else {
    p.kind = 'U';
    p.u = c[0];
  }
  return p;
}

// CP56Time2a fields.
struct Cp56 {
  int ms, minute, hour, day, month, year;
};
inline Cp56 ReadTime(const std::uint8_t* p) {
  return Cp56{p[0] | (p[1] << 8), p[2] & 0x3F, p[3] & 0x1F, p[4] & 0x1F, p[5] & 0x0F, p[6] & 0x7F};
}

class Master {
 public:
  // `from`: the loopback address to connect from (127.0.0.1 when null);
  // `rcvbuf`: a receive buffer this small (bytes), 0 for the default.
  explicit Master(std::uint16_t port, const char* from = nullptr, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      (void)::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Master() {
    if (fd_ >= 0) ::close(fd_);
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  bool connected() const { return fd_ >= 0; }

  void Raw(const std::vector<std::uint8_t>& b) {
    if (fd_ >= 0) (void)!::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
  }
  // Sends without reading until `bytes` are sent or the slave drops the
  // connection (a send fails); how much was sent.
  std::size_t Flood(const std::vector<std::uint8_t>& chunk, std::size_t bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 2000) <= 0) break;  // the slave stopped reading
      const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }
  void U(std::uint8_t fn) { Raw({0x68, 4, fn, 0, 0, 0}); }
  void StartDt() { U(0x07); }
  void StopDt() { U(0x13); }
  void TestFr() { U(0x43); }
  // S frame acknowledging everything received so far.
  void Ack() { Raw({0x68, 4, 1, 0, static_cast<std::uint8_t>(vr_ << 1), static_cast<std::uint8_t>(vr_ >> 7)}); }
  // An I frame with the master's next N(S) (or `ns` when given).
  void I(const std::vector<std::uint8_t>& asdu, std::optional<std::uint16_t> ns = std::nullopt) {
    const std::uint16_t s = ns.value_or(vs_);
    std::vector<std::uint8_t> f = {0x68, static_cast<std::uint8_t>(4 + asdu.size()), static_cast<std::uint8_t>(s << 1),
                                   static_cast<std::uint8_t>(s >> 7), static_cast<std::uint8_t>(vr_ << 1),
                                   static_cast<std::uint8_t>(vr_ >> 7)};
    f.insert(f.end(), asdu.begin(), asdu.end());
    Raw(f);
    vs_ = static_cast<std::uint16_t>((s + 1) % 32768);
  }
  // A command ASDU: one object at `ioa` with element `e`.
  static std::vector<std::uint8_t> Command(std::uint8_t type, std::uint8_t cause, std::uint16_t ca, std::uint32_t ioa,
                                           std::vector<std::uint8_t> e, std::uint8_t orig = 0) {
    std::vector<std::uint8_t> a = {type, 1, cause, orig, static_cast<std::uint8_t>(ca & 0xFF),
                                   static_cast<std::uint8_t>(ca >> 8), static_cast<std::uint8_t>(ioa & 0xFF),
                                   static_cast<std::uint8_t>((ioa >> 8) & 0xFF), static_cast<std::uint8_t>(ioa >> 16)};
    a.insert(a.end(), e.begin(), e.end());
    return a;
  }
  static std::vector<std::uint8_t> Float(float v, std::uint8_t qos) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 24), qos};
  }

  // The next APDU within `timeout`; nothing on timeout or when the slave
  // closed the connection (closed() tells which).
  std::optional<Apdu> Next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (buf_.size() >= 2 && buf_[0] == 0x68 && buf_.size() >= 2u + buf_[1]) {
        const std::size_t n = 2u + buf_[1];
        Apdu p = ReadApdu(buf_.data());
        if (p.kind == 'I') vr_ = static_cast<std::uint16_t>((p.ns + 1) % 32768);
        buf_.erase(buf_.begin(), buf_.begin() + n);
        return p;
      }
      if (!buf_.empty() && buf_[0] != 0x68) {
        bad_ = true;
        return std::nullopt;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (fd_ < 0 || closed_ || left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::uint8_t tmp[4096];
      const ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      buf_.insert(buf_.end(), tmp, tmp + r);
    }
  }
  // The next I frame's ASDU, acknowledged at once, skipping S and U frames
  // (TESTFR act answered).
  std::optional<Asdu> NextAsdu(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto p = Next(left);
      if (!p) return std::nullopt;
      if (p->kind == 'U' && p->u == 0x43) U(0x83);
      if (p->kind == 'I') {
        Ack();
        return ParseAsdu(p->asdu);
      }
    }
  }
  // The next ASDU of `type` that is not a spontaneous report.
  std::optional<Asdu> NextOf(std::uint8_t type, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto a = NextAsdu(left);
      if (!a) return std::nullopt;
      if (a->type == type && a->cause != 3) return a;
    }
  }
  // True when the slave closes the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      (void)Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    }
    return closed_;
  }
  bool closed() const { return closed_; }
  bool bad() const { return bad_; }
  std::uint16_t vr() const { return vr_; }

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
  std::uint16_t vs_ = 0, vr_ = 0;
  bool closed_ = false, bad_ = false;
};

}  // namespace telvaro::iec104test
