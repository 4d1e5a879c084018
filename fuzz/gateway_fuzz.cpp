// libFuzzer target: the gateway's dispatch. A ForwardHandler serving three
// units (1, 2 and 5, each its own register map over a live value cache, unit
// 2's device interrupted) and unbound units answered with 0B or not at all
// takes arbitrary bytes as MBAP frames and as RTU frames. Every answer must
// be well framed; an unbound unit only ever gets 0B or nothing; the
// interrupted device only 0B where its registers are touched.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cache/sharded_map.h"
#include "engine/control.h"
#include "forwarder/modbus/limits.h"
#include "forwarder/modbus/mbap.h"
#include "forwarder/modbus/pdu.h"
#include "forwarder/modbus/register_map.h"
#include "forwarder/modbus/request_handler.h"
#include "forwarder/modbus/rtu.h"

namespace m = telvaro::forwarder::modbus;

#define CHECK(cond) \
  do {              \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

class Devices : public telvaro::engine::DeviceControl {
 public:
  telvaro::Status SendControl(const std::string&, const telvaro::engine::ControlCmd&) override { return {}; }
  bool IsDeviceInterrupted(const std::string& uuid) const override { return uuid == "dev2"; }
};

telvaro::model::PointDefinition Point(const char* field, const char* type, int qty, bool writable) {
  telvaro::model::PointDefinition pd;
  pd.Field = field;
  pd.DataType = type;
  pd.Quantity = qty;
  pd.ByteOrder = "CDAB";
  pd.Scale = 0.1;
  pd.Writable = writable;
  return pd;
}

// The same five points (first register, definition) in every unit.
const std::vector<std::pair<std::uint16_t, telvaro::model::PointDefinition>>& Defs() {
  static const std::vector<std::pair<std::uint16_t, telvaro::model::PointDefinition>> defs = {
      {0, Point("p", "int32", 2, false)},
      {2, Point("q", "uint16", 1, true)},
      {3, Point("r", "float32", 2, true)},
      {10, Point("s", "int64", 1, false)},  // no codec: exception 03
      {65530, Point("t", "uint32", 2, false)},
  };
  return defs;
}

// A gateway's packed map: devices dev1, dev2, dev5 under units 1, 2, 5.
m::RegisterMap Map(telvaro::cache::ShardedMap& cache) {
  namespace f = telvaro::forwarder;
  f::ServedPoints served;
  const std::pair<const char*, int> devices[] = {{"dev1", 1}, {"dev2", 2}, {"dev5", 5}};
  for (const auto& [dev, unit] : devices) {
    const auto index = static_cast<std::uint32_t>(served.Devices.size());
    served.Devices.push_back(f::ServedDevice{dev, cache.Ref(dev)});
    for (const auto& [addr, def] : Defs()) {
      served.Points.push_back(f::ServedPoint{.Source = f::ValueSource::kDevice,
                                             .Device = index,
                                             .Info = {def.Field, def.Name, def.DataType, def.Unit, def.Writable, def.Category},
                                             .Def = &def,
                                             .Address = addr,
                                             .Unit = unit,
                                             .Iec104 = {},
                                             .Slot = telvaro::cache::ShardedMap::FieldSlot(def.Field)});
    }
  }
  auto map = m::BuildRegisterMap(std::move(served), m::LayoutOptions{false, true, 1});
  CHECK(map.ok());
  return std::move(*map);
}

struct World {
  telvaro::cache::ShardedMap cache;
  Devices devices;
  std::unique_ptr<m::ForwardHandler> zeroB, silent;
  World() {
    for (const char* d : {"dev1", "dev2", "dev5"})
      cache.Set(d, telvaro::cache::ValueMap{{"p", -12.3}, {"q", 7}, {"r", 1e30}, {"t", 4e9}});
    cache.SetInterrupted(cache.Ref("dev2"), true);
    zeroB = std::make_unique<m::ForwardHandler>(Map(cache), &cache, &devices, nullptr, m::UnboundUnit::kException0B);
    silent = std::make_unique<m::ForwardHandler>(Map(cache), &cache, &devices, nullptr, m::UnboundUnit::kNoAnswer);
  }
};

bool Bound(std::uint8_t unit) { return unit == 1 || unit == 2 || unit == 5; }

// The reply PDU of a request PDU for `unit` through handler h.
void CheckPdu(std::uint8_t unit, std::span<const std::uint8_t> pdu, const std::vector<std::uint8_t>& reply,
              bool silentUnbound) {
  if (reply.empty()) {
    CHECK(silentUnbound && !Bound(unit));
    return;
  }
  CHECK((reply[0] & 0x7F) == (pdu[0] & 0x7F));
  if (reply[0] & m::kExceptionFlag) {
    CHECK(reply.size() == 2);
    const std::uint8_t code = reply[1];
    CHECK(code == 1 || code == 2 || code == 3 || code == 4 || code == 0x0B);
    if (code == 0x0B) CHECK(!Bound(unit) || unit == 2);
    if (code == 4) CHECK(false);  // a gateway never answers 04 for a device (no forwarder interruption here)
    return;
  }
  CHECK(Bound(unit));  // data only from a bound unit
}

void AsTcp(World& w, std::span<const std::uint8_t> in) {
  for (m::ForwardHandler* h : {w.zeroB.get(), w.silent.get()}) {
    auto reply = m::HandleFrame(in, "fuzz:tcp", *h);
    if (!reply) continue;
    auto hdr = m::ParseMbapHeader(in);
    CHECK(hdr.has_value());
    if (reply->empty()) {
      CHECK(h == w.silent.get() && !Bound(hdr->UnitID));
      continue;
    }
    CHECK(reply->size() >= m::kMbapHeaderLength + 2 && reply->size() <= m::kMaxAduLength);
    CHECK((*reply)[6] == hdr->UnitID);
    CheckPdu(hdr->UnitID, in.subspan(m::kMbapHeaderLength), std::vector(reply->begin() + 7, reply->end()),
             h == w.silent.get());
  }
}

void AsRtu(World& w, std::span<const std::uint8_t> in) {
  for (m::ForwardHandler* h : {w.zeroB.get(), w.silent.get()}) {
    auto reply = m::HandleRtuFrame(in, "fuzz:rtu", *h);
    if (!reply || reply->empty()) continue;
    CHECK(in[0] != 0);
    const std::size_t n = reply->size();
    CHECK(n >= 5 && m::Crc16(std::span(*reply).first(n - 2)) == ((*reply)[n - 2] | ((*reply)[n - 1] << 8)));
    CheckPdu(in[0], in.subspan(1, in.size() - 3), std::vector(reply->begin() + 1, reply->end() - 2),
             h == w.silent.get());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const std::span<const std::uint8_t> in(data, size);
  AsTcp(world, in);
  AsRtu(world, in);
  return 0;
}
