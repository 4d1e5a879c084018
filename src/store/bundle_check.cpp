// The reference checks of a configuration bundle (see bundle.h).
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "model/protocol.h"
#include "pointtable/registry.h"
#include "store/bundle.h"
#include "store/record_checks.h"
#include "util/strings.h"

namespace telvaro::store {

using model::ChangeRule;
using model::ConfigBundle;
using model::DeviceInstance;
using model::Forwarder;
using model::Scenario;
using model::Schedule;
using model::Station;

namespace {

using IDSet = std::unordered_set<std::string>;

// The resulting set answers only whether an ID exists: repeated IDs collapse into one entry, so
// its size can be smaller than the list and a duplicate goes unnoticed here.
template <class R, class F>
IDSet Collect(const std::vector<R>& list, F id) {
  IDSet s;
  s.reserve(list.size());
  for (const auto& r : list) s.insert(id(r));
  return s;
}

Error Invalid(std::string msg) { return Error(std::move(msg), ErrCode::kInvalid); }

}  // namespace

// Builds the ID sets first, then walks devices, slots, points, forwarders and mappings. Mappings
// come last because they resolve through the point, forwarder and device maps filled before them.
// Those maps hold pointers into the bundle's own lists, so the bundle must not change during the
// call.
Status ValidateBundle(const ConfigBundle& b, const pointtable::Registry* registry) {
  const IDSet series = Collect(b.WeatherSeriesList, [](const model::WeatherSeries& w) { return w.ID; });
  // An empty WeatherSeriesID on a station means that it uses no series, so a series with an empty
  // ID could never be referred to.
  for (const auto& w : b.WeatherSeriesList)
    if (w.ID.empty()) return Invalid("存在 id 为空的气象序列");
  for (const auto& s : b.Stations)
    if (!s.WeatherSeriesID.empty() && !series.count(s.WeatherSeriesID))
      return Invalid(util::Sprintf("站点 %s 引用了不存在的气象序列 %s", s.ID.c_str(), s.WeatherSeriesID.c_str()));
  const IDSet stations = Collect(b.Stations, [](const Station& s) { return s.ID; });
  const IDSet scenarios = Collect(b.Scenarios, [](const Scenario& s) { return s.ID; });
  const IDSet schedules = Collect(b.Schedules, [](const Schedule& s) { return s.ID; });
  const IDSet rules = Collect(b.ChangeRules, [](const ChangeRule& r) { return r.ID; });
  const IDSet devices = Collect(b.Devices, [](const DeviceInstance& d) { return d.UUID; });

  // An empty reference counts as "none" and passes; only a non-empty ID absent from the set is
  // missing.
  auto missing = [](const IDSet& set, const std::string& id) { return !id.empty() && !set.count(id); };
  const IDSet customModels =
      Collect(b.DeviceModelCustoms, [](const model::DeviceModelCustom& m) { return m.ID; });
  for (const auto& d : b.Devices) {
    // Comes first because the messages below identify the device by its UUID.
    if (d.UUID.empty()) return Invalid("存在 uuid 为空的设备");
    if (Status st = CheckDevice(d); !st) return Invalid("设备 " + d.UUID + ": " + st.error().message());
    // Without a registry the model is not checked at all. With one, either source is enough, so a
    // bundle may bring a custom model that the registry does not know yet.
    if (registry != nullptr && !registry->GetModel(d.ModelID) && !customModels.count(d.ModelID))
      return Invalid(util::Sprintf("设备 %s 引用了不存在的型号 %s", d.UUID.c_str(), d.ModelID.c_str()));
    if (missing(scenarios, d.ScenarioID))
      return Invalid(util::Sprintf("设备 %s 引用了不存在的工况 %s", d.UUID.c_str(), d.ScenarioID.c_str()));
    if (missing(schedules, d.ScheduleID))
      return Invalid(util::Sprintf("设备 %s 引用了不存在的运行计划 %s", d.UUID.c_str(), d.ScheduleID.c_str()));
    if (missing(rules, d.ChangeRuleID))
      return Invalid(util::Sprintf("设备 %s 引用了不存在的阈值规则 %s", d.UUID.c_str(), d.ChangeRuleID.c_str()));
    if (missing(stations, d.StationID))
      return Invalid(util::Sprintf("设备 %s 引用了不存在的站点 %s", d.UUID.c_str(), d.StationID.c_str()));
  }

  // A slot must name a scenario of the bundle; an empty one names none.
  for (const auto& s : b.Schedules)
    for (const auto& slot : s.Slots)
      if (!scenarios.count(slot.ScenarioID))
        return Invalid(util::Sprintf("计划 %s 的时段引用了不存在的工况 %s", s.ID.c_str(), slot.ScenarioID.c_str()));

  // Point ID -> its point, for the mappings' register counts.
  std::unordered_map<std::string, const model::DevicePoint*> points;
  points.reserve(b.DevicePoints.size());
  IDSet withPoints;
  for (const auto& p : b.DevicePoints) {
    if (p.PointID.empty()) return Invalid("存在 point_id 为空的点位");
    if (missing(devices, p.DeviceUUID))
      return Invalid(util::Sprintf("点位 %s 引用了不存在的设备 %s", p.PointID.c_str(), p.DeviceUUID.c_str()));
    // A mapping finds its point by this ID alone, so a repeated one would leave its target
    // ambiguous; emplace reports the repeat by not inserting.
    if (!points.emplace(p.PointID, &p).second) return Invalid("point_id 重复: " + p.PointID);
    withPoints.insert(p.DeviceUUID);
  }
  // A device is stored with the points of its model: one without any could
  // never be bound or served.
  for (const auto& d : b.Devices)
    if (!withPoints.count(d.UUID)) return Invalid(util::Sprintf("设备 %s 没有点位", d.UUID.c_str()));

  std::unordered_map<std::string, const Forwarder*> forwarders;
  for (const auto& f : b.Forwarders) {
    const std::string& layout = f.Params.Modbus.RegisterLayout;
    if (!layout.empty() && layout != model::kLayoutPacked && layout != model::kLayoutNative)
      return Invalid("转发器 " + f.Name + " 的寄存器布局无效，支持 packed / native");
    // A value the bundle leaves out (0) takes its column's default when
    // stored; what is checked is what will be stored.
    Forwarder stored = f;
    if (stored.DefaultSlaveAddr == 0) stored.DefaultSlaveAddr = 1;
    if (Status st = CheckForwarder(stored); !st) return Invalid("转发器 " + f.Name + ": " + st.error().message());
    // Points at the bundle's record, not at the adjusted copy, which ends with this iteration. For
    // a repeated ID the first forwarder stays.
    forwarders.emplace(f.ID, &f);
  }
  std::unordered_map<std::string, const DeviceInstance*> deviceOf;
  for (const auto& d : b.Devices) deviceOf.emplace(d.UUID, &d);
  // The registers (or objects) each forwarder's mappings take, per address
  // space (a gateway's unit, else one): start -> end, to find overlaps.
  std::map<std::pair<std::string, int64_t>, std::map<int64_t, int64_t>> taken;
  for (const auto& m : b.ForwardMappings) {
    const auto f = forwarders.find(m.ForwarderID);
    if (f == forwarders.end()) return Invalid("映射引用了不存在的转发器 " + m.ForwarderID);
    const auto p = points.find(m.PointID);
    if (p == points.end()) return Invalid("映射引用了不存在的点位 " + m.PointID);
    const Forwarder& fwd = *f->second;
    // An unknown protocol yields null and is treated as register-addressed. With object addressing
    // a mapping takes exactly one address, whatever the point's register count.
    const bool objects = model::FindProtocol(fwd.Protocol) != nullptr &&
                         model::FindProtocol(fwd.Protocol)->Addresses == model::Addressing::kObjects;
    int64_t qty = 1;
    // The count stays 1 unless device, model and point definition are all found and the
    // definition's Quantity is positive.
    if (!objects && registry != nullptr) {
      const auto dev = deviceOf.find(p->second->DeviceUUID);
      auto mdl = dev == deviceOf.end() ? nullptr : registry->GetModel(dev->second->ModelID);
      const model::PointDefinition* def = mdl ? mdl->FindPoint(p->second->PointField) : nullptr;
      if (def != nullptr && def->Quantity > 0) qty = def->Quantity;
    }
    const auto where = [&](const std::string& msg) {
      return Invalid(util::Sprintf("转发器 %s 的映射 %s: ", fwd.Name.c_str(), m.ID.c_str()) + msg);
    };
    if (Status st = CheckMappingPlace(fwd, m.TargetAddr, qty, m.Unit); !st) return where(st.error().message());
    if (Status st = CheckMappingIec(m.Iec104.AsduType, m.Iec104.Group, m.Iec104.Deadband); !st)
      return where(st.error().message());
    // Only a gateway separates its mappings by unit: units 1 and 2 may then both use address 100.
    // Otherwise all mappings of the forwarder share space 0, and the second one at 100 is refused.
    const bool gateway = !objects && fwd.Params.Modbus.UnitMode == model::kUnitModePerDevice;
    auto& space = taken[{fwd.ID, gateway ? m.Unit : 0}];
    // The end is inclusive: address 100 with 2 registers ends at 101.
    const int64_t end = m.TargetAddr + qty - 1;
    // Stored ranges never overlap each other, so checking the nearest neighbour on each side is
    // enough. With 100-101 and 110-111 stored, a new 101-102 stops short of 110 but meets the
    // previous end 101 and clashes; 102-103 fits.
    auto next = space.lower_bound(m.TargetAddr);
    const bool clash = (next != space.end() && next->first <= end) ||
                       (next != space.begin() && std::prev(next)->second >= m.TargetAddr);
    if (clash)
      return where(util::Sprintf("地址 %lld 与其他映射重叠", static_cast<long long>(m.TargetAddr)));
    // Reached only without a clash, so no entry with this start exists and the insert cannot be
    // dropped.
    space.emplace(m.TargetAddr, end);
  }
  return {};
}

}  // namespace telvaro::store
