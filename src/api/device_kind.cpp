// The device kinds the program simulates (engine/kinds), as the console
// needs them: labels, scenario parameters with units and ranges, counters,
// plant figures, the fields shown first, device settings, the gauges of a
// device's page, the built-in schedules and what the signs of its powers
// mean.
#include "api/endpoints.h"
#include "api/response.h"
#include "engine/kinds/registry.h"

namespace telvaro::api {
namespace {

util::Json kindJson(const engine::kinds::Descriptor& d) {
  using util::Json;
  Json params = Json::array();
  for (const auto& p : d.Params)
    params.push_back(
        {{"key", p.Key}, {"label", p.Label}, {"unit", p.Unit}, {"min", p.Min}, {"max", p.Max}, {"default", p.Default}});
  Json counters = Json::array();
  for (const auto& c : d.Counters) counters.push_back({{"key", c.Key}, {"label", c.Label}, {"unit", c.Unit}});
  Json figures = Json::array();
  for (const auto& f : d.Figures)
    figures.push_back(
        {{"key", f.Key}, {"field", f.Field}, {"label", f.Label}, {"unit", f.Unit}, {"quantity", f.Quantity}});
  Json shown = Json::array();
  for (const auto& s : d.Shown) shown.push_back({{"field", s.Field}, {"unit", s.Unit}});
  Json settings = Json::array();
  for (const auto& s : d.Settings) {
    Json options = Json::array();
    for (const auto& o : s.Options) options.push_back({{"value", o.Value}, {"label", o.Label}});
    Json one = {{"key", s.Key}, {"label", s.Label}, {"input", s.Input}, {"options", std::move(options)}};
    // A setting kept in the device's "settings" object, and the kind of the
    // device a "device" setting names.
    if (s.InSettings) one["in_settings"] = true;
    if (!s.DeviceType.empty()) one["device_type"] = s.DeviceType;
    settings.push_back(std::move(one));
  }
  Json gauges = Json::array();
  for (const auto& g : d.Gauges)
    gauges.push_back({{"field", g.Field}, {"label", g.Label}, {"unit", g.Unit}, {"min", g.Min}, {"max", g.Max}});
  Json schedules = Json::array();
  for (const auto& s : d.Schedules) schedules.push_back(s.ID);
  Json energy = Json::array();
  for (const auto& f : d.EnergyFields) energy.push_back(f);
  Json scenarios = Json::array();
  for (const auto& s : d.Scenarios) scenarios.push_back(s.ID);
  return {{"name", d.Name},
          {"label", d.Label},
          {"params", std::move(params)},
          {"counters", std::move(counters)},
          {"figures", std::move(figures)},
          {"energy_fields", std::move(energy)},
          {"shown", std::move(shown)},
          {"settings", std::move(settings)},
          {"scenarios", std::move(scenarios)},
          {"schedules", std::move(schedules)},
          {"gauges", std::move(gauges)},
          {"sign_note", d.SignNote}};
}

void ListDeviceKinds(const Services&, http::Context& c) {
  util::Json out = util::Json::array();
  for (const auto* k : engine::kinds::All()) out.push_back(kindJson(k->Describe()));
  OK(c, out);
}

}  // namespace

void registerDeviceKindRoutes(Routes& api) { api.GET("/device-kinds", ListDeviceKinds); }

}  // namespace telvaro::api
