// libFuzzer target: arbitrary bytes as the TCP stream a master sends to an
// IEC 104 slave connection: the link (framing, sequence numbers, windows,
// timers) and the station behind it (ASDU dispatch, commands, interrogations)
// with a fixed set of points. The first octets choose the link parameters,
// how the stream is cut into reads and how far the clock moves between them.
// Everything the slave writes is checked to be well-formed APDUs; spontaneous
// reports are injected between reads.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "forwarder/iec104/apdu.h"
#include "forwarder/iec104/link.h"
#include "forwarder/iec104/station.h"

namespace i = telvaro::forwarder::iec104;

namespace {

#define CHECK(cond) \
  do {              \
    if (!(cond)) __builtin_trap(); \
  } while (0)

struct FixedProcess : i::Process {
  double Value(const i::Point& p) const override { return p.Ioa * 10.5 - 40; }
  bool Interrupted(std::uint32_t d) const override { return d == 1; }
  telvaro::Status Control(const i::Point& p, double) override {
    CHECK(p.Writable);
    return {};
  }
  telvaro::util::Time Now() const override { return telvaro::util::FromLocal(2024, 6, 21, 14, 5, 0); }
};

std::vector<i::Point> Points() {
  std::vector<i::Point> ps;
  const std::uint8_t types[] = {1, 3, 11, 13, 15};
  for (std::uint32_t n = 1; n <= 40; ++n) {
    i::Point p;
    p.Ioa = n;
    p.Type = types[n % 5];
    p.Group = static_cast<std::uint8_t>(n % 17);
    p.Deadband = 0.5;
    p.Writable = n % 3 == 0;
    p.OnOff = n % 6 == 0;
    p.Device = n % 2;
    p.Field = "f" + std::to_string(n);
    ps.push_back(p);
  }
  return ps;
}

// Every byte the slave wrote parses as complete, valid APDUs; I frames carry
// an ASDU whose header parses.
void CheckOutput(std::vector<std::uint8_t>& out) {
  std::size_t at = 0;
  while (at < out.size()) {
    const auto f = i::ParseFrame(std::span(out).subspan(at));
    CHECK(f.State == i::Frame::kOk);
    if (f.Control.Kind == i::Format::kI) CHECK(i::ParseAsduHeader(f.Asdu).has_value());
    at += f.Size;
  }
  out.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static FixedProcess process;
  i::Station station(Points(), 1, &process);
  i::LinkParams lp;
  lp.K = 1 + data[0] % 12;
  lp.W = 1 + data[1] % lp.K;
  lp.T1 = std::chrono::seconds(15);
  lp.T2 = std::chrono::seconds(10);
  lp.T3 = std::chrono::seconds(20);
  lp.MaxQueued = 64;
  auto now = i::SteadyTime{} + std::chrono::hours(1);
  i::Link link(lp, &station, now);
  const std::size_t chunk = 1 + data[2] % 32;
  const std::uint8_t step = data[3];
  std::span<const std::uint8_t> rest(data + 4, size - 4);
  int n = 0;
  while (!rest.empty()) {
    const std::size_t take = std::min(chunk, rest.size());
    if (!link.Receive(rest.first(take), now)) break;
    CheckOutput(link.Output());
    rest = rest.subspan(take);
    now += std::chrono::milliseconds(step * 40);
    if (!link.Poll(now)) break;
    CheckOutput(link.Output());
    if (++n % 3 == 0 && link.Started()) {
      for (auto& a : station.DeviceValues(n % 2, {{"f1", n * 1.0}, {"f4", -n * 1e6}, {"f7", n % 2}}, process.Now()))
        link.Send(std::move(a));
      for (auto& a : station.DeviceInterruption(1, process.Now())) link.Send(std::move(a));
      CheckOutput(link.Output());
    }
  }
  CheckOutput(link.Output());
  station.Forget(link);
  return 0;
}
