/*
 * Counts forwarder requests by function and outcome, avoiding a label lookup on the common path.
 * Request turns the outcome into a slot and reads a cached Counter pointer from cells_; if there
 * is none, resolve builds the label texts, gets the series from the shared family and caches it.
 * SlaveTrafficFamily registers both metrics, and For binds them to one protocol and forwarder.
 */
#include "metrics/slave_traffic.h"

#include <cstdio>

namespace telvaro::metrics {

SlaveTraffic::SlaveTraffic(Family<Counter>& requests, Gauge& masters, std::string protocol, std::string forwarder)
    : requests_(requests), masters_(masters), protocol_(std::move(protocol)), forwarder_(std::move(forwarder)) {}

// Exception codes 1 to 15 are their own slots; 0 and larger codes share slot 16. Function 3 with
// exception 2 thus uses cell 3 * kSlots + 2.
std::size_t SlaveTraffic::slotOf(Outcome outcome, std::uint8_t exception) const {
  switch (outcome) {
    case Outcome::kAnswered:
      return 0;
    case Outcome::kException:
      return exception >= 1 && exception <= 15 ? exception : 16;
    case Outcome::kDropped:
      return 17;
    case Outcome::kClosed:
      return 18;
  }
  return 19;
}

void SlaveTraffic::Request(std::uint8_t function, Outcome outcome, std::uint8_t exception) {
  const std::size_t slot = slotOf(outcome, exception);
  Counter* c = slot == 16 ? nullptr : cells_[function * kSlots + slot].load(std::memory_order_acquire);
  if (c == nullptr) c = &resolve(function, outcome, exception);
  c->Inc();
}

Counter& SlaveTraffic::resolve(std::uint8_t function, Outcome outcome, std::uint8_t exception) {
  char fn[4], out[16];
  std::snprintf(fn, sizeof fn, "%u", static_cast<unsigned>(function));
  switch (outcome) {
    case Outcome::kAnswered:
      std::snprintf(out, sizeof out, "answered");
      break;
    case Outcome::kException:
      std::snprintf(out, sizeof out, "exception_%02X", static_cast<unsigned>(exception));
      break;
    case Outcome::kDropped:
      std::snprintf(out, sizeof out, "dropped");
      break;
    case Outcome::kClosed:
      std::snprintf(out, sizeof out, "closed");
      break;
  }
  Counter& c = requests_.With({protocol_, forwarder_, fn, out});
  // Codes above 15 are rare (a misbehaving handler): looked up every time
  // rather than given a cell each.
  const std::size_t slot = slotOf(outcome, exception);
  // Pairs with the acquire load in Request, so a thread that sees the pointer also sees the
  // constructed counter. Threads resolving at once store the same pointer.
  if (slot != 16) cells_[function * kSlots + slot].store(&c, std::memory_order_release);
  return c;
}

SlaveTrafficFamily::SlaveTrafficFamily(Registry& reg)
    : requests_(reg.AddCounter("telvaro_forwarder_requests_total",
                               "Requests of outside masters received by the forwarders, by protocol, forwarder, "
                               "function and outcome.",
                               {"protocol", "forwarder", "function", "outcome"})),
      masters_(reg.AddGauge("telvaro_forwarder_masters", "Masters connected to a forwarder.",
                            {"protocol", "forwarder"})) {}

// Creates the masters series at once, while request series appear with their first request.
std::shared_ptr<SlaveTraffic> SlaveTrafficFamily::For(std::string_view protocol, std::string_view forwarder) {
  return std::make_shared<SlaveTraffic>(requests_, masters_.With({protocol, forwarder}), std::string(protocol),
                                        std::string(forwarder));
}

}  // namespace telvaro::metrics
