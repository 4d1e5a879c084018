/*
 * Reads one number from the scenario parameters, giving the caller's default instead of an error.
 */
#include "engine/physics/params.h"

namespace telvaro::engine {

double paramFloat(const Params& params, std::string_view key, double def) {
  if (!params.is_object()) return def;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return def;
  return it->get<double>();
}

}  // namespace telvaro::engine
