// The request logic of a forwarder's Modbus slave (ForwardHandler): serves the
// holding registers of the register map from the live value cache, turns
// writes of writable points into control commands for the devices, answers the
// three system registers, and keeps the table of recently active clients.
//
// Register space: each map entry occupies PD.Quantity registers from its
// address. Words beyond those the point's data type encodes (a 16-bit point
// declared with 2 registers, a 32-bit one with 3 or more) read as 0. The
// system registers 65520 (simulated hour), 65521 (minute) and 65522 (speed ×
// 100) are read-only and win over a mapping on the same address. Every other
// register is unmapped: a request touching one fails with exception 02.
//
// Thread-safety: the server calls the operations from several pool threads
// at once. The map is read-only; the interruption flag is atomic; the client
// table has its own mutex, never held while calling out. Nothing here blocks
// or waits for a tick. The cache, devices and clock must outlive the handler
// (the server keeps the handler alive until its last session has ended).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/forwarder/modbus/codec.h"
#include "app/forwarder/modbus/handler.h"
#include "app/forwarder/modbus/regmap.h"
#include "util/timeutil.h"

namespace telvaro::cache {
class ShardedMap;
}
namespace telvaro::engine {
class DeviceControl;
}
namespace telvaro::simclock {
class Clock;
}

namespace telvaro::forwarder::modbus {

// System registers at the top of the address space.
inline constexpr std::uint16_t kSysRegHour = 0xFFF0;    // 65520
inline constexpr std::uint16_t kSysRegMinute = 0xFFF1;  // 65521
inline constexpr std::uint16_t kSysRegSpeed = 0xFFF2;   // 65522

// A client is active while its latest holding-register request is younger
// than this.
inline constexpr std::chrono::seconds kClientWindow{30};

class ForwardHandler : public RequestHandler {
 public:
  // `cache` is required; `devices` and `clock` may be null (no interruption
  // checks and no control commands without devices; system registers read
  // 0 without a clock). `now` replaces the wall clock of client tracking.
  ForwardHandler(RegMap regMap, const cache::ShardedMap* cache, engine::DeviceControl* devices,
                 const simclock::Clock* clock, std::uint8_t slaveAddr, std::function<util::Time()> now = nullptr);

  BitsResult HandleCoils(const BitsRequest& req) override;
  BitsResult HandleDiscreteInputs(const BitsRequest& req) override;
  RegistersResult HandleHoldingRegisters(const RegistersRequest& req) override;
  RegistersResult HandleInputRegisters(const RegistersRequest& req) override;

  // Addresses seen within the last 30 s, in ascending byte order; older ones
  // are dropped from the table.
  std::vector<std::string> ActiveClients();

  void SetInterrupt(bool on) { interrupted_.store(on, std::memory_order_relaxed); }
  bool IsInterrupted() const { return interrupted_.load(std::memory_order_relaxed); }
  std::size_t Points() const { return regMap_.size(); }

 private:
  RegistersResult read(const RegistersRequest& req);
  RegistersResult write(const RegistersRequest& req);
  // Records the request time of a (non-empty) client address.
  void markClient(std::string_view addr);
  // Value of a system register (0 without a clock or for another address).
  std::uint16_t sysRegValue(std::uint16_t addr) const;

  const RegMap regMap_;
  // The map's entries by first register, for reads (points into regMap_),
  // with what each read needs worked out once here.
  struct Span {
    std::uint32_t addr;
    std::uint32_t end;  // addr + PD.Quantity, not wrapped
    const RegEntry* e;
    std::uint32_t dev;  // index of e->DeviceUUID among the map's devices
    Result<ResolvedFormat> fmt;  // the point's codec format, or why it has none
  };
  std::vector<Span> spans_;
  // spans_[i]'s value key, side by side so that a run of one device's
  // entries is read from the cache in one call.
  std::vector<const std::string*> fields_;
  std::uint32_t maxQuantity_ = 0;

  const cache::ShardedMap* cache_;
  engine::DeviceControl* devices_;
  const simclock::Clock* clock_;
  const std::uint8_t slaveAddr_;
  const std::function<util::Time()> now_;
  std::atomic<bool> interrupted_{false};

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // clientsMu_ guards clients_ (address -> wall time of its latest request).
  std::mutex clientsMu_;
  std::unordered_map<std::string, util::Time, StringHash, std::equal_to<>> clients_;
};

}  // namespace telvaro::forwarder::modbus
