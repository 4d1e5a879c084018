#include "engine/kinds/kind.h"

#include "environment/solar.h"

namespace telvaro::engine::kinds {

double ctrlFloat(const Overrides& ov, const std::string& field, double fallback) {
  const auto it = ov.find(field);
  return it == ov.end() ? fallback : it->second;
}

Sky PvSky(const TickInput& in) {
  if (in.Env != nullptr) return {in.Env->Irradiance, in.Env->Temp};
  return {1000 * environment::DaylightFactor(in.Now) * paramFloat(in.Params, "cloud_factor", 1), 25};
}

}  // namespace telvaro::engine::kinds
