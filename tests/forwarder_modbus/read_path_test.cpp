// The read path of a forwarder's request handler as the server drives it: a
// frame answered through AnswerFrame on a connection (Attach), over a
// register map of served points whose values come from live cache entries.
// Reads after the first allocate nothing, whatever the values do, and the
// answers follow the values.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "cache/sharded_map.h"
#include "forwarder/modbus/mbap.h"
#include "forwarder/modbus/register_map.h"
#include "forwarder/modbus/request_handler.h"

// Allocations made on the thread while counting is on.
namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace telvaro::forwarder::modbus {
namespace {

model::PointDefinition Def(const char* field, const char* type, int qty, double scale) {
  model::PointDefinition d;
  d.Field = field;
  d.DataType = type;
  d.Quantity = static_cast<std::uint8_t>(qty);
  d.ByteOrder = "CDAB";
  d.Scale = scale;
  return d;
}

TEST(ReadPath, StepsAfterTheFirstAllocateNothing) {
  cache::ShardedMap cache;
  static const std::vector<model::PointDefinition> defs = {
      Def("p", "int32", 2, 1), Def("q", "uint16", 1, 0.1), Def("r", "float32", 2, 1), Def("s", "uint16", 1, 1)};
  // Two devices, their points packed one after the other from 0.
  ServedPoints served;
  std::int64_t addr = 0;
  for (const char* dev : {"d1", "d2"}) {
    const auto index = static_cast<std::uint32_t>(served.Devices.size());
    served.Devices.push_back(ServedDevice{dev, cache.Ref(dev)});
    for (const auto& d : defs) {
      served.Points.push_back(ServedPoint{.Source = ValueSource::kDevice,
                                          .Device = index,
                                          .Info = {d.Field, d.Name, d.DataType, d.Unit, d.Writable, d.Category},
                                          .Def = &d,
                                          .Address = addr,
                                          .Unit = 1,
                                          .Iec104 = {},
                                          .Slot = cache::ShardedMap::FieldSlot(d.Field)});
      addr += d.Quantity;
    }
  }
  auto map = BuildRegisterMap(std::move(served), LayoutOptions{false, false, 1});
  ASSERT_TRUE(map.ok()) << map.error().message();
  ForwardHandler handler(std::move(*map), &cache, nullptr, nullptr);
  auto conn = handler.Attach("127.0.0.1:5000");

  // Read 12 registers of unit 1 from 0.
  const std::vector<std::uint8_t> frame = {0, 7, 0, 0, 0, 6, 1, kReadHoldingRegisters, 0, 0, 0, 12};
  std::vector<std::uint8_t> out;
  out.reserve(2 * kMaxAduLength);
  // The answer's register bytes; allocations of the answering counted.
  const auto ask = [&] {
    out.clear();
    counting = true;
    const Handled h = AnswerFrame(frame, RequestContext{"127.0.0.1:5000", 0, conn.get()}, handler, out);
    counting = false;
    EXPECT_EQ(h, Handled::kReply);
    EXPECT_EQ(out.size(), 7u + 2 + 24);
    return std::vector<std::uint8_t>(out.begin() + 9, out.end());
  };
  const auto tick = [&](double v) {
    cache.Set("d1", cache::ValueMap{{"p", v}, {"q", v}, {"r", v}, {"s", v}});
    cache.Set("d2", cache::ValueMap{{"p", -v}, {"q", v / 2}});
  };
  tick(100);
  const auto first = ask();
  EXPECT_EQ(first[1], 100) << "p's low word (CDAB)";
  allocations = 0;  // the first read may size what the connection keeps
  std::vector<std::uint8_t> previous = first;
  for (int step = 1; step <= 50; ++step) {
    if (step % 10 == 0) tick(100 + step);  // a new tick now and then
    const auto got = ask();
    EXPECT_EQ(allocations, 0) << "step " << step;
    if (step % 10 == 0) {
      EXPECT_NE(got, previous) << "the answer follows tick " << step;
      EXPECT_EQ(got[1], 100 + step);
    } else {
      EXPECT_EQ(got, previous);
    }
    previous = got;
  }
}

}  // namespace
}  // namespace telvaro::forwarder::modbus
