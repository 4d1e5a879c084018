// Injected link faults of a slave's transport: what a flaky serial bus,
// device server or WAN link does to a master's requests (late answers, none
// at all, "busy", a garbled answer, a dropped connection), so that a
// monitoring system can be tested against them. Protocol-neutral: a request
// is whatever the protocol's master asks in one message (a Modbus request,
// an IEC 104 I frame), and each protocol's transport carries out a
// decision in its own terms (modbus/server.h, iec104/slave.h).
//
// LinkFaults is the setting: one profile for the whole forwarder, and in
// gateway mode one per unit that replaces it for that unit's requests. It is
// read from and written to JSON (the API body, the stored forwarder column,
// a script step):
//   {"seed": 7,
//    "forwarder": {"delay_ms": 0, "jitter_ms": 0, "no_answer_pct": 0,
//                  "busy_pct": 0, "corrupt_pct": 0, "close_after": 0},
//    "units": [{"unit": 2, "delay_ms": 200, ...}]}
// Missing keys are 0 (no fault); "units" may be missing.
//
// FaultInjector applies a setting to a running slave. Every request draws
// the same four random numbers from one generator seeded with the setting's
// seed (reseeded whenever the setting changes), so the same requests in the
// same order meet the same faults.
//
// Thread-safety: FaultInjector may be used from any thread (one mutex, held
// only while drawing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace telvaro::forwarder {

struct FaultProfile {
  std::int64_t DelayMs = 0;   // fixed answer delay, 0..60000
  std::int64_t JitterMs = 0;  // plus a uniform random 0..JitterMs, 0..60000
  double NoAnswerPct = 0;     // % of requests that get no answer, 0..100
  double BusyPct = 0;         // % answered "busy" (Modbus exception 06), 0..100
  double CorruptPct = 0;      // % whose answer is garbled, 0..100
  std::int64_t CloseAfter = 0;  // close a connection after answering N requests; 0 = never

  bool Active() const;
  bool operator==(const FaultProfile&) const = default;
};

struct UnitFaults {
  std::uint8_t Unit = 0;  // 1..247
  FaultProfile Profile;
  bool operator==(const UnitFaults&) const = default;
};

struct LinkFaults {
  std::uint64_t Seed = 0;
  FaultProfile Forwarder;
  std::vector<UnitFaults> Units;  // ascending unit, each unit once

  bool Active() const;
  // The profile that applies to a request for `unit`.
  const FaultProfile& For(std::uint8_t unit) const;
  bool operator==(const LinkFaults&) const = default;
};

// Checks every range; errors name the field and, for a unit, the unit:
// "单元 3: 无应答概率必须在 0-100 之间". A value of the wrong JSON type is
// "链路故障参数格式错误: <key>".
Result<LinkFaults> ParseLinkFaults(const util::Json& j);
// Empty text is the setting without faults.
Result<LinkFaults> ParseLinkFaultsText(const std::string& text);
util::Json LinkFaultsJson(const LinkFaults& f);

// What happens to one request.
struct FaultDecision {
  std::chrono::milliseconds Delay{0};
  bool NoAnswer = false;
  bool Busy = false;
  bool Corrupt = false;
  std::int64_t CloseAfter = 0;
};

class FaultInjector {
 public:
  // Replaces the setting and reseeds the generator.
  void Set(const LinkFaults& f);
  LinkFaults Get() const;
  // False while no profile has a fault: requests take the direct path.
  bool Active() const { return active_.load(std::memory_order_relaxed); }
  // Draws the fate of one request for `unit`.
  FaultDecision Decide(std::uint8_t unit);

 private:
  mutable std::mutex mu_;
  LinkFaults faults_;
  std::mt19937_64 rng_;
  std::atomic<bool> active_{false};
};

}  // namespace telvaro::forwarder
