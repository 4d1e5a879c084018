/*
 * Holds the list of device kinds and answers lookups on it. All() is the single source: names,
 * energy fields, figure keys and the built-in scenarios and schedules are all read from the kinds'
 * descriptors by walking it. The energy fields and figures are collected once, at first use, in
 * function-local statics, whose initialisation C++ makes thread-safe.
 */
#include "engine/kinds/registry.h"

#include <algorithm>

#include "engine/kinds/bms/bms.h"
#include "engine/kinds/combiner/combiner.h"
#include "engine/kinds/controller/controller.h"
#include "engine/kinds/inverter/inverter.h"
#include "engine/kinds/meter/meter.h"
#include "engine/kinds/pcs/pcs.h"
#include "engine/kinds/weather/weather.h"

namespace telvaro::engine::kinds {

// The order matters: IndexOf, FigureSlots and the order of FigureKeys follow it.
const std::vector<const Kind*>& All() {
  // The kinds, one line each.
  static const std::vector<const Kind*> all = {
      &InverterKind(),
      &MeterKind(),
      &WeatherKind(),
      &CombinerKind(),
      &PcsKind(),
      &BmsKind(),
      &ControllerKind(),
  };
  return all;
}

const Kind* Find(std::string_view name) {
  for (const Kind* k : All())
    if (k->Describe().Name == name) return k;
  return nullptr;
}

// Compares addresses, not names; a kind outside the list gives All().size(), which is no valid
// index.
std::size_t IndexOf(const Kind& kind) {
  const auto& all = All();
  return static_cast<std::size_t>(std::find(all.begin(), all.end(), &kind) - all.begin());
}

std::string NameList() {
  const auto& all = All();
  std::string out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The separator goes before each name but the first, with the word for "or" before the last.
    if (i > 0) out += i + 1 == all.size() ? " 或 " : "、";
    out += all[i]->Describe().Name;
  }
  return out;
}

bool IsEnergyField(std::string_view field) {
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> out;
    for (const Kind* k : All())
      for (const auto& f : k->Describe().EnergyFields)
        if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    return out;
  }();
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

namespace {

struct Figures {
  std::vector<std::string> keys;
  std::vector<std::vector<std::size_t>> slots;  // per kind
};

// Gives each distinct key one slot, shared by the kinds that use it: if the first kind has keys x,
// y and the second y, z, keys becomes x, y, z and slots {0, 1}, {1, 2}.
const Figures& figures() {
  static const Figures f = [] {
    Figures out;
    for (const Kind* k : All()) {
      auto& slots = out.slots.emplace_back();
      for (const auto& fig : k->Describe().Figures) {
        auto it = std::find(out.keys.begin(), out.keys.end(), fig.Key);
        if (it == out.keys.end()) it = out.keys.insert(out.keys.end(), fig.Key);
        slots.push_back(static_cast<std::size_t>(it - out.keys.begin()));
      }
    }
    return out;
  }();
  return f;
}

}  // namespace

const std::vector<std::string>& FigureKeys() { return figures().keys; }

// Throws std::out_of_range for an index past the last kind, such as IndexOf gives for an unlisted
// one.
const std::vector<std::size_t>& FigureSlots(std::size_t index) { return figures().slots.at(index); }

std::vector<model::Scenario> BuiltinScenarios() {
  std::vector<model::Scenario> out;
  for (const Kind* k : All())
    for (const auto& s : k->Describe().Scenarios) out.push_back({s.ID, s.Name, k->Describe().Name, s.Params, true});
  return out;
}

std::vector<model::Schedule> BuiltinSchedules() {
  std::vector<model::Schedule> out;
  for (const Kind* k : All())
    for (const auto& s : k->Describe().Schedules) {
      model::Schedule sch{s.ID, s.Name, k->Describe().Name, {}};
      // Slot IDs count from 1 within their schedule: the first slot of schedule_storage_tou is
      // schedule_storage_tou_s1.
      for (std::size_t i = 0; i < s.Slots.size(); ++i)
        sch.Slots.push_back({s.ID + "_s" + std::to_string(i + 1), s.ID, s.Slots[i].Begin, s.Slots[i].End,
                             s.Slots[i].ScenarioID});
      out.push_back(std::move(sch));
    }
  return out;
}

}  // namespace telvaro::engine::kinds
