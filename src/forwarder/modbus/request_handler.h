// The request logic of a forwarder's Modbus slave (ForwardHandler): serves
// the registers of its register map (register_map.h) from the devices' live
// cache entries, turns writes of writable points into control commands for
// the devices, and keeps the table of recently active clients.
//
// Register space: each span of the map occupies its point's register count
// from its first register. Words beyond those the point's data type encodes
// (a 16-bit point declared with 2 registers, a 32-bit one with 3 or more)
// read as 0. The system points (65520 simulated hour, 65521 minute, 65522
// speed × 100) are read-only holding registers of every unit. Every other
// register is unmapped: a request touching one fails with exception 02.
//
// Function 04 reads the unit's input registers (a "native" layout of a
// point table that has them); a unit without input registers answers it
// with exception 01, as every "packed" forwarder does.
//
// Units: a single slave answers its one slave address and exception 01 for
// any other unit. A gateway (several devices behind one port, each under its
// own unit ID) has one register space per bound unit; a request for an
// unbound unit answers 0B (gateway target device failed to respond), or
// nothing at all when so configured, and a device in interruption answers
// 0B instead of 04: the gateway cannot reach it.
//
// A read takes each device's values from its live entry by slot under one
// read lock of the device, and its interruption flag from there too: no
// lookup by ID or by name, no engine lock, no allocation.
//
// Thread-safety: the server calls the operations from several loop threads
// at once. The map is read-only; the interruption flag is atomic; a
// connection's client record is marked with one atomic store, the client
// table has its own mutex (taken to attach a connection and to list), never
// held while calling out. Nothing here blocks or waits for a tick. The
// cache, devices and clock must outlive the handler (the server keeps the
// handler alive until its last session has ended).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "forwarder/modbus/handler.h"
#include "forwarder/modbus/limits.h"
#include "forwarder/modbus/register_map.h"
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

// A client is active while its latest holding-register request is younger
// than this.
inline constexpr std::chrono::seconds kClientWindow{30};

// What a gateway does with a request for a unit that has no device.
enum class UnboundUnit { kException0B, kNoAnswer };

class ForwardHandler : public RequestHandler {
 public:
  // `cache` is required; `devices` and `clock` may be null (no control
  // commands without devices; system registers read 0 without a clock).
  // `now` replaces the wall clock of client tracking.
  ForwardHandler(RegisterMap map, const cache::ShardedMap* cache, engine::DeviceControl* devices,
                 const simclock::Clock* clock, UnboundUnit unbound = UnboundUnit::kException0B,
                 std::function<util::Time()> now = nullptr);

  // The connection's client record: its requests are noted there.
  std::shared_ptr<ConnectionState> Attach(std::string_view client) override;
  BitsResult HandleCoils(const BitsRequest& req) override;
  BitsResult HandleDiscreteInputs(const BitsRequest& req) override;
  RegistersResult HandleHoldingRegisters(const RegistersRequest& req) override;
  RegistersResult HandleInputRegisters(const RegistersRequest& req) override;

  // Addresses seen within the last 30 s, in ascending byte order; older ones
  // are dropped from the table (unless a connection still holds them). An
  // address whose connections (Attach) have all closed leaves at once: its
  // master is gone.
  std::vector<std::string> ActiveClients();

  void SetInterrupt(bool on) { interrupted_.store(on, std::memory_order_relaxed); }
  bool IsInterrupted() const { return interrupted_.load(std::memory_order_relaxed); }
  std::size_t Points() const { return map_.Points(); }

 private:
  // One client address's latest request (in nowNanos' clock).
  struct Client {
    std::atomic<std::int64_t> Seen{0};
    // Connections of the address attached and not yet closed; Attached
    // once any was (requests handed in without a connection keep the
    // window alone).
    std::atomic<int> Open{0};
    std::atomic<bool> Attached{false};
  };
  // One connection (what Attach hands out): its client's record, and its
  // last read answered (table, range, words), with the version of each
  // device's live entry and the system values it was made from. A master
  // polls the same range far more often than the devices tick: while
  // nothing it was made from moved, the same words are answered again
  // without reading or encoding a value. Used by the connection's own loop
  // thread only.
  struct Connection final : ConnectionState {
    ~Connection() override {
      if (Who) Who->Open.fetch_sub(1, std::memory_order_relaxed);
    }
    std::shared_ptr<Client> Who;
    struct LastRead {
      const RegisterTable* Table = nullptr;  // null: nothing kept
      std::uint32_t Start = 0, Quantity = 0;
      std::uint32_t First = 0, Last = 0;  // the spans of the window
      std::vector<std::uint64_t> Versions;  // per run of a device in the window, in order
      std::vector<double> System;           // per system span in the window, in order
      std::array<std::uint16_t, kMaxReadRegisters> Words{};
    } Last;
  };

  // The unit's registers, or the exception of a unit not served.
  const UnitRegisters* unitOf(std::uint8_t unit, ExceptionCode& refused) const;
  RegistersResult read(const RegisterTable& table, const RegistersRequest& req) const;
  // The connection's last read again, when it asked the same range and
  // nothing it was made from moved since; false otherwise.
  bool sameAsLast(const Connection::LastRead& last, const RegisterTable& table, const RegistersRequest& req) const;
  RegistersResult write(const RegisterTable& table, const RegistersRequest& req);
  ExceptionCode interruptedCode() const {
    return map_.Gateway ? ExceptionCode::kGatewayTargetFailed : ExceptionCode::kServerDeviceFailure;
  }
  // Records the request time of the request's client.
  void markClient(const RegistersRequest& req);
  // Wall-clock nanoseconds: now_ when given, else a coarse clock.
  std::int64_t nowNanos() const;
  std::shared_ptr<Client> clientOf(std::string_view addr);

  const RegisterMap map_;
  const UnboundUnit unbound_;
  const cache::ShardedMap* cache_;
  engine::DeviceControl* devices_;
  const simclock::Clock* clock_;
  const std::function<util::Time()> now_;  // may be empty
  std::atomic<bool> interrupted_{false};

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // clientsMu_ guards clients_ (address -> its record).
  std::mutex clientsMu_;
  std::unordered_map<std::string, std::shared_ptr<Client>, StringHash, std::equal_to<>> clients_;
};

}  // namespace telvaro::forwarder::modbus
