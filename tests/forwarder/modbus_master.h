// A libmodbus master for tests: one TCP connection to 127.0.0.1:port, 2 s
// response timeout, with reads and writes that report libmodbus's errno
// (EMBX* for exception replies) instead of a bare -1.
#pragma once

#include <modbus.h>

#include <cerrno>
#include <cstdint>
#include <vector>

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

}  // namespace telvaro::testing
