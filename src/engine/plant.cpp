/*
 * Adds up what the running devices publish, for the plant and per station, in a single walk of the
 * engine's table. Figures first notes which figures are averages, sums values and counts
 * contributors during the walk, and divides only afterwards, when the number of devices is known.
 * RunningByKind and Running count devices without reading their figures.
 */
#include "engine/plant.h"

#include <unordered_map>

#include "engine/engine.h"
#include "engine/kinds/registry.h"

namespace telvaro::engine {

PlantFigures Plant::Figures() const {
  const auto& kinds = kinds::All();
  PlantFigures out;
  out.Keys = kinds::FigureKeys();
  const std::size_t nkeys = out.Keys.size();
  out.Plant.Sums.assign(nkeys, 0);
  std::vector<std::size_t> byKind(kinds.size(), 0);
  // Per kind, per figure: whether it is an average (kinds::FigureSpec).
  std::vector<std::vector<bool>> averaged(kinds.size());
  // When no kind has an average figure, the counters stay empty and the division at the end is
  // skipped.
  bool anyAverage = false;
  for (std::size_t k = 0; k < kinds.size(); ++k)
    for (const auto& f : kinds[k]->Describe().Figures) {
      // Stored in the order of Describe().Figures; the walk reads it with the same index as
      // FigureSlots and Figure, so the three orders must agree.
      averaged[k].push_back(f.Quantity == "average");
      anyAverage = anyAverage || f.Quantity == "average";
    }
  // How many devices add to each key (for the averages), for the plant and
  // per station.
  std::vector<std::size_t> plantCount(anyAverage ? nkeys : 0, 0);
  std::unordered_map<std::string, std::vector<std::size_t>> stationCount;
  std::unordered_map<std::string, PlantFigures::Totals> stations;
  engine_.ForEachRunning([&](const Instance& inst) {
    // The index is the kind's position in kinds::All(), so the walk counts by number and names are
    // looked up after it.
    const std::size_t k = inst.KindIndex();
    ++byKind[k];
    auto [st, added] = stations.try_emplace(inst.Device().StationID);
    // Sized once, by the station's first device; later devices find the sums already there and add
    // to them.
    if (added) st->second.Sums.assign(nkeys, 0);
    ++st->second.Running;
    // slots[i] is the position in Keys that the kind's figure i adds to, so figures with the same
    // slot share one sum.
    const auto& slots = kinds::FigureSlots(k);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const double v = inst.Figure(i);
      out.Plant.Sums[slots[i]] += v;
      st->second.Sums[slots[i]] += v;
      if (averaged[k][i]) {
        ++plantCount[slots[i]];
        auto& n = stationCount[inst.Device().StationID];
        if (n.empty()) n.assign(nkeys, 0);
        ++n[slots[i]];
      }
    }
  });
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (byKind[k] == 0) continue;
    out.RunningByKind[kinds[k]->Describe().Name] = byKind[k];
    out.Plant.Running += byKind[k];
  }
  // Values 90, 80 and 70 arrive as a sum of 240 with a count of 3 and leave as 80. A count of 0
  // marks a key without average contributors, whose sum is kept, and also avoids a division by
  // zero.
  const auto average = [](std::vector<double>& sums, const std::vector<std::size_t>& count) {
    for (std::size_t i = 0; i < count.size(); ++i)
      if (count[i] > 0) sums[i] /= static_cast<double>(count[i]);
  };
  if (anyAverage) average(out.Plant.Sums, plantCount);
  for (auto& [id, t] : stations) {
    // A station whose devices have no average figure has no entry here and keeps its plain sums.
    if (auto it = stationCount.find(id); it != stationCount.end()) average(t.Sums, it->second);
    out.Stations.emplace(id, std::move(t));
  }
  return out;
}

std::map<std::string, std::size_t> Plant::RunningByKind() const {
  const auto& kinds = kinds::All();
  std::vector<std::size_t> byKind(kinds.size(), 0);
  engine_.ForEachRunning([&](const Instance& inst) { ++byKind[inst.KindIndex()]; });
  std::map<std::string, std::size_t> out;
  for (std::size_t k = 0; k < kinds.size(); ++k) out[kinds[k]->Describe().Name] = byKind[k];
  return out;
}

std::size_t Plant::Running() const { return engine_.RunningCount(); }

}  // namespace telvaro::engine
