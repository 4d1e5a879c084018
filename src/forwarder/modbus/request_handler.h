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
// Units: a single slave answers its one slave address and exception 01 for
// any other unit. A gateway (several devices behind one port, each under its
// own unit ID) has one register space per bound unit, each with the system
// registers; a request for an unbound unit answers 0B (gateway target device
// failed to respond), or nothing at all when so configured, and a device in
// interruption answers 0B instead of 04: the gateway cannot reach it.
//
// Thread-safety: the server calls the operations from several pool threads
// at once. The map is read-only; the interruption flag is atomic; the client
// table has its own mutex, never held while calling out. Nothing here blocks
// or waits for a tick. The cache, devices and clock must outlive the handler
// (the server keeps the handler alive until its last session has ended).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "forwarder/modbus/codec.h"
#include "forwarder/modbus/handler.h"
#include "forwarder/modbus/regmap.h"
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

// What a gateway does with a request for a unit that has no device.
enum class UnboundUnit { kException0B, kNoAnswer };

class ForwardHandler : public RequestHandler {
 public:
  // A single slave at slaveAddr. `cache` is required; `devices` and `clock`
  // may be null (no interruption checks and no control commands without
  // devices; system registers read 0 without a clock). `now` replaces the
  // wall clock of client tracking.
  ForwardHandler(RegMap regMap, const cache::ShardedMap* cache, engine::DeviceControl* devices,
                 const simclock::Clock* clock, std::uint8_t slaveAddr, std::function<util::Time()> now = nullptr);
  // A gateway with one register space per unit (the keys, 1..247).
  ForwardHandler(UnitRegMaps units, UnboundUnit unbound, const cache::ShardedMap* cache,
                 engine::DeviceControl* devices, const simclock::Clock* clock,
                 std::function<util::Time()> now = nullptr);

  BitsResult HandleCoils(const BitsRequest& req) override;
  BitsResult HandleDiscreteInputs(const BitsRequest& req) override;
  RegistersResult HandleHoldingRegisters(const RegistersRequest& req) override;
  RegistersResult HandleInputRegisters(const RegistersRequest& req) override;

  // Addresses seen within the last 30 s, in ascending byte order; older ones
  // are dropped from the table.
  std::vector<std::string> ActiveClients();

  void SetInterrupt(bool on) { interrupted_.store(on, std::memory_order_relaxed); }
  bool IsInterrupted() const { return interrupted_.load(std::memory_order_relaxed); }
  std::size_t Points() const { return points_; }

 private:
  struct Span {
    std::uint32_t addr;
    std::uint32_t end;  // addr + PD.Quantity, not wrapped
    const RegEntry* e;
    std::uint32_t dev;  // index of e->DeviceUUID among the map's devices
    Result<ResolvedFormat> fmt;  // the point's codec format, or why it has none
  };
  // The register space of one unit.
  struct Space {
    RegMap regMap;
    // The map's entries by first register, for reads (points into regMap),
    // with what each read needs worked out once.
    std::vector<Span> spans;
    // spans[i]'s value key, side by side so that a run of one device's
    // entries is read from the cache in one call.
    std::vector<const std::string*> fields;
    std::uint32_t maxQuantity = 0;
  };
  static std::unique_ptr<Space> makeSpace(RegMap regMap);

  RegistersResult read(const Space& sp, const RegistersRequest& req);
  RegistersResult write(const Space& sp, const RegistersRequest& req);
  ExceptionCode interruptedCode() const {
    return gateway_ ? ExceptionCode::kGatewayTargetFailed : ExceptionCode::kServerDeviceFailure;
  }
  // Records the request time of a (non-empty) client address.
  void markClient(std::string_view addr);
  // Value of a system register (0 without a clock or for another address).
  std::uint16_t sysRegValue(std::uint16_t addr) const;

  // Unit ID -> its register space; null for a unit not served.
  std::array<std::unique_ptr<Space>, 256> units_;
  const bool gateway_;
  const UnboundUnit unbound_ = UnboundUnit::kException0B;
  std::size_t points_ = 0;

  const cache::ShardedMap* cache_;
  engine::DeviceControl* devices_;
  const simclock::Clock* clock_;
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
