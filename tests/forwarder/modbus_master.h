// Test masters: RawClient, a plain TCP client for frames no library sends;
// Master, a libmodbus master: one TCP connection to 127.0.0.1:port, 2 s
// response timeout, with reads and writes that report libmodbus's errno
// (EMBX* for exception replies) instead of a bare -1.
#pragma once

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace telvaro::testing {

class Master {
 public:
  explicit Master(std::uint16_t port, int unit = 1) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(ctx_, unit);
    modbus_set_response_timeout(ctx_, 2, 0);
    connected_ = modbus_connect(ctx_) == 0;
  }
  ~Master() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  bool connected() const { return connected_; }
  modbus_t* ctx() { return ctx_; }
  void setUnit(int unit) { modbus_set_slave(ctx_, unit); }

  // The registers, or the errno of the failure with no registers.
  struct Read {
    std::vector<std::uint16_t> regs;
    int err = 0;
  };
  Read read(int addr, int n) {
    Read r;
    r.regs.resize(n);
    if (modbus_read_registers(ctx_, addr, n, r.regs.data()) != n) {
      r.err = errno;
      r.regs.clear();
    }
    return r;
  }
  // Function 04: the input registers, as read().
  Read inputs(int addr, int n) {
    Read r;
    r.regs.resize(n);
    if (modbus_read_input_registers(ctx_, addr, n, r.regs.data()) != n) {
      r.err = errno;
      r.regs.clear();
    }
    return r;
  }
  // 0 on success, else errno.
  int writeOne(int addr, std::uint16_t v) { return modbus_write_register(ctx_, addr, v) == 1 ? 0 : errno; }
  int writeMany(int addr, std::vector<std::uint16_t> v) {
    const int n = static_cast<int>(v.size());
    return modbus_write_registers(ctx_, addr, n, v.data()) == n ? 0 : errno;
  }

 private:
  modbus_t* ctx_;
  bool connected_ = false;
};

// A plain TCP client with a 2 s receive timeout.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::vector<std::uint8_t>& b) { ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  // Reads what arrives until the peer closes: true when it closed (EOF or
  // reset) within the timeout; the bytes received before that go to *got.
  bool WaitClosed(std::vector<std::uint8_t>* got = nullptr) {
    std::uint8_t buf[512];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      if (got) got->insert(got->end(), buf, buf + n);
    }
  }
  // True when nothing arrives within `wait` and the connection stays open.
  bool Silent(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    std::vector<std::uint8_t> got;
    return Quiet(wait, &got) && got.empty();
  }
  // Whatever arrives within `wait` (nothing on timeout); false when closed.
  bool Quiet(std::chrono::milliseconds wait, std::vector<std::uint8_t>* got) {
    timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    timeval back{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &back, sizeof back);
    if (n > 0) got->insert(got->end(), buf, buf + n);
    return n != 0;
  }
  // Reads exactly n bytes (false on timeout or close).
  bool Read(std::size_t n, std::vector<std::uint8_t>* got) {
    got->resize(n);
    std::size_t have = 0;
    while (have < n) {
      const ssize_t r = recv(fd_, got->data() + have, n - have, 0);
      if (r <= 0) return false;
      have += static_cast<std::size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace telvaro::testing
