#include "engine/kinds/kind.h"

#include <algorithm>

#include "environment/solar.h"

namespace telvaro::engine::kinds {

double ctrlFloat(const Overrides& ov, const std::string& field, double fallback) {
  const auto it = ov.find(field);
  return it == ov.end() ? fallback : it->second;
}

void State::SaveCounters(model::DeviceCounter& out) const {
  SaveOwnCounters(out);
  if (overrides_.empty()) return;
  // In field order: the same written controls give the same keys in the same
  // order every time (the engine compares a save with the last by position).
  std::vector<const Overrides::value_type*> written;
  written.reserve(overrides_.size());
  for (const auto& kv : overrides_) written.push_back(&kv);
  std::sort(written.begin(), written.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  // The prefix keeps these apart from the kind's keys: no scan for them.
  for (const auto* kv : written) out.Values.emplace_back(std::string(kControlKeyPrefix) + kv->first, kv->second);
}

void State::RestoreCounters(const model::DeviceCounter& in) {
  for (const auto& [key, value] : in.Values)
    if (key.size() > kControlKeyPrefix.size() && key.starts_with(kControlKeyPrefix))
      overrides_[key.substr(kControlKeyPrefix.size())] = value;
  RestoreOwnCounters(in);
}

Sky PvSky(const TickInput& in) {
  if (in.Env != nullptr) return {in.Env->Irradiance, in.Env->Temp};
  return {1000 * environment::DaylightFactor(in.Now) * paramFloat(in.Params, "cloud_factor", 1), 25};
}

}  // namespace telvaro::engine::kinds
