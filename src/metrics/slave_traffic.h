// Traffic of the protocol slaves (forwarders), whatever their protocol:
// requests by function and outcome, and the masters connected. A slave gets
// one SlaveTraffic for its forwarder from the App's SlaveTrafficFamily and
// reports to it from its connection loops.
//
//   telvaro_forwarder_requests_total{protocol, forwarder, function, outcome}
//   telvaro_forwarder_masters{protocol, forwarder}
//
// `function` is the protocol's request type as a decimal number (the Modbus
// function code, the type identification of an IEC 104 ASDU); `outcome` is
// "answered", "exception_<code>" (two hex digits, the code sent back),
// "dropped" (taken in, no answer went out: the connection failed before it
// was written) or "closed" (refused without an answer: the connection was
// closed because of it).
//
// Hot path: Request does one relaxed atomic load and one atomic add once the
// (function, outcome) pair has been seen; the first time it resolves the
// series under the family's lock. No allocation afterwards.
//
// Thread-safety: every method may be called from any thread. The registry
// must outlive the family and every SlaveTraffic handed out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace telvaro::metrics {

enum class Outcome : std::uint8_t { kAnswered, kException, kDropped, kClosed };

class SlaveTraffic {
 public:
  SlaveTraffic(Family<Counter>& requests, Gauge& masters, std::string protocol, std::string forwarder);
  SlaveTraffic(const SlaveTraffic&) = delete;
  SlaveTraffic& operator=(const SlaveTraffic&) = delete;

  // One request of `function` and how it ended; `exception` is the code sent
  // back for kException (ignored otherwise).
  void Request(std::uint8_t function, Outcome outcome, std::uint8_t exception = 0);
  void MasterConnected() { masters_.Add(1); }
  void MasterDisconnected() { masters_.Add(-1); }

 private:
  // Outcome slots per function: answered, exception codes 1..15, exception
  // codes above 15 (one slot per code would be 256 wide), dropped, closed.
  static constexpr std::size_t kSlots = 20;
  std::size_t slotOf(Outcome outcome, std::uint8_t exception) const;
  Counter& resolve(std::uint8_t function, Outcome outcome, std::uint8_t exception);

  Family<Counter>& requests_;
  Gauge& masters_;
  const std::string protocol_, forwarder_;
  std::array<std::atomic<Counter*>, 256 * kSlots> cells_{};
};

// The two families, added to a registry once; For hands out the traffic of
// one forwarder (a new object each call; its series are shared with earlier
// ones of the same forwarder and protocol, so a restarted forwarder counts on).
class SlaveTrafficFamily {
 public:
  explicit SlaveTrafficFamily(Registry& reg);
  std::shared_ptr<SlaveTraffic> For(std::string_view protocol, std::string_view forwarder);

 private:
  Family<Counter>& requests_;
  Family<Gauge>& masters_;
};

}  // namespace telvaro::metrics
