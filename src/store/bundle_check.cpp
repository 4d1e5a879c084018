// The reference checks of a configuration bundle (see bundle.h).
#include <string>
#include <unordered_set>

#include "store/bundle.h"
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

template <class R, class F>
IDSet Collect(const std::vector<R>& list, F id) {
  IDSet s;
  s.reserve(list.size());
  for (const auto& r : list) s.insert(id(r));
  return s;
}

Error Invalid(std::string msg) { return Error(std::move(msg), ErrCode::kInvalid); }

}  // namespace

Status ValidateBundle(const ConfigBundle& b) {
  const IDSet series = Collect(b.WeatherSeriesList, [](const model::WeatherSeries& w) { return w.ID; });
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

  auto missing = [](const IDSet& set, const std::string& id) { return !id.empty() && !set.count(id); };
  for (const auto& d : b.Devices) {
    if (d.UUID.empty()) return Invalid("存在 uuid 为空的设备");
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

  IDSet points;
  points.reserve(b.DevicePoints.size());
  for (const auto& p : b.DevicePoints) {
    if (p.PointID.empty()) return Invalid("存在 point_id 为空的点位");
    if (missing(devices, p.DeviceUUID))
      return Invalid(util::Sprintf("点位 %s 引用了不存在的设备 %s", p.PointID.c_str(), p.DeviceUUID.c_str()));
    if (!points.insert(p.PointID).second) return Invalid("point_id 重复: " + p.PointID);
  }

  const IDSet forwarders = Collect(b.Forwarders, [](const Forwarder& f) { return f.ID; });
  for (const auto& f : b.Forwarders) {
    const std::string& layout = f.Params.Modbus.RegisterLayout;
    if (!layout.empty() && layout != model::kLayoutPacked && layout != model::kLayoutNative)
      return Invalid("转发器 " + f.Name + " 的寄存器布局无效，支持 packed / native");
  }
  for (const auto& m : b.ForwardMappings) {
    if (!forwarders.count(m.ForwarderID)) return Invalid("映射引用了不存在的转发器 " + m.ForwarderID);
    if (!points.count(m.PointID)) return Invalid("映射引用了不存在的点位 " + m.PointID);
  }
  return {};
}

}  // namespace telvaro::store
