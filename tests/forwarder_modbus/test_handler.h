// A request handler for the server tests: holding registers 0..99 hold
// values a test can set and read back; requests starting at a few special
// addresses fail with a chosen exception; every call is recorded.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "forwarder/modbus/handler.h"

namespace telvaro::forwarder::modbus::test {

// The Handle methods may run on server threads while the test thread calls Set, Get and Calls, so
// shared state is touched only under mu_. Each Handle method records the request before deciding
// on it, so refused requests appear in Calls() too.
class TestHandler : public RequestHandler {
 public:
  static constexpr std::uint16_t kMapped = 100;          // registers 0..99 exist
  static constexpr std::uint16_t kFailAddress = 500;     // answers exception 02
  static constexpr std::uint16_t kFailValue = 600;       // answers exception 03
  static constexpr std::uint16_t kFailDevice = 700;      // answers exception 04
  // Checked only for holding registers; a coil request at 800 gets the usual answer.
  static constexpr std::uint16_t kWrongCount = 800;      // answers one value too few

  struct Call {
    std::string op;
    std::string client;
    std::uint8_t unit;
    std::uint8_t function;
    std::uint16_t address;
    std::uint16_t quantity;
    bool write;
    std::vector<std::uint16_t> values;
  };

  RegistersResult HandleHoldingRegisters(const RegistersRequest& req) override {
    Record("holding", req.ClientAddr, req.UnitID, req.Function, req.Address, req.Quantity,
           req.IsWrite, {req.Values.begin(), req.Values.end()});
    // The special addresses and kWrongCount lie above kMapped, so they must be tested before the
    // range check, which would otherwise answer exception 02 for all of them.
    if (auto e = Special(req.Address)) return *e;
    // Needs a quantity of at least 1, since 0 - 1u wraps to a huge count.
    if (req.Address == kWrongCount) return std::span<const std::uint16_t>(Answer(req, req.Quantity - 1u));
    // The sum is computed as int and cannot wrap at 16 bits: 65530 + 10 gives 65540 and is
    // refused, while 90 + 10 gives 100 and passes.
    if (req.Address + req.Quantity > kMapped) return ExceptionCode::kIllegalDataAddress;
    // Taken only after Record has released it, because std::mutex cannot be locked twice by one
    // thread.
    std::lock_guard lock(mu_);
    if (req.IsWrite) {
      // The range check used Quantity, so this relies on Values holding no more than Quantity
      // entries.
      for (std::size_t i = 0; i < req.Values.size(); ++i) regs_[req.Address + i] = req.Values[i];
      return std::span<const std::uint16_t>{};
    }
    std::span<std::uint16_t> out = Answer(req, req.Quantity);
    // Copied under the lock into the request's own room, so the returned span does not point into
    // regs_, which a later write may change.
    std::copy(regs_.begin() + req.Address, regs_.begin() + req.Address + req.Quantity, out.begin());
    return std::span<const std::uint16_t>(out);
  }

  RegistersResult HandleInputRegisters(const RegistersRequest& req) override {
    Record("input", req.ClientAddr, req.UnitID, req.Function, req.Address, req.Quantity,
           req.IsWrite, {});
    std::span<std::uint16_t> out = Answer(req, req.Quantity);
    // Computed from the address, with no range check; the cast wraps, so address 65535 with
    // quantity 2 gives 65535, 0.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint16_t>(req.Address + i);
    return std::span<const std::uint16_t>(out);
  }

  // Writes are recorded but stored nowhere, so a later read still shows the pattern.
  BitsResult HandleCoils(const BitsRequest& req) override {
    Record("coils", req.ClientAddr, req.UnitID, req.Function, req.Address, req.Quantity,
           req.IsWrite, {req.Values.begin(), req.Values.end()});
    if (auto e = Special(req.Address)) return *e;
    // Reads see a pattern: bit i is set when (address + i) is odd.
    std::vector<bool> out(req.IsWrite ? 0 : req.Quantity);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = ((req.Address + i) % 2) == 1;
    return out;
  }

  BitsResult HandleDiscreteInputs(const BitsRequest& req) override {
    Record("discrete", req.ClientAddr, req.UnitID, req.Function, req.Address, req.Quantity,
           req.IsWrite, {});
    return ExceptionCode::kIllegalFunction;
  }

  // The index is not checked: addr must be below kMapped, here and in Get.
  void Set(std::uint16_t addr, std::uint16_t v) {
    std::lock_guard lock(mu_);
    regs_[addr] = v;
  }
  std::uint16_t Get(std::uint16_t addr) {
    std::lock_guard lock(mu_);
    return regs_[addr];
  }
  // Returns a copy, so a test can inspect it while further requests are recorded.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // The first n words of the request's room for the answer (zeroed).
  static std::span<std::uint16_t> Answer(const RegistersRequest& req, std::size_t n) {
    std::span<std::uint16_t> out = req.Out.first(n);
    std::fill(out.begin(), out.end(), std::uint16_t{0});
    return out;
  }

  static std::optional<ExceptionCode> Special(std::uint16_t address) {
    if (address == kFailAddress) return ExceptionCode::kIllegalDataAddress;
    if (address == kFailValue) return ExceptionCode::kIllegalDataValue;
    if (address == kFailDevice) return ExceptionCode::kServerDeviceFailure;
    return std::nullopt;
  }

  void Record(const char* op, std::string_view client, std::uint8_t unit, std::uint8_t fc,
              std::uint16_t addr, std::uint16_t qty, bool write, std::vector<std::uint16_t> values) {
    std::lock_guard lock(mu_);
    // The client view is copied into a string so that the record can outlive the request.
    calls_.push_back({op, std::string(client), unit, fc, addr, qty, write, std::move(values)});
  }

  // mu_ guards regs_ and calls_.
  std::mutex mu_;
  std::array<std::uint16_t, kMapped> regs_{};
  std::vector<Call> calls_;
};

}  // namespace telvaro::forwarder::modbus::test
