// Scenario parameters as the simulation reads them: a JSON object from key
// to value (decoded from the scenario's stored text).
#pragma once

#include <string_view>

#include "util/json.h"

namespace telvaro::engine {

// Parameter key -> JSON value; always an object (possibly empty).
using Params = util::Json;

// The numeric parameter `key`, or `def` when the key is missing or holds
// anything but a number (null, a string such as "230", a boolean, a list...).
// Integers count as numbers. `params` that is not an object gives `def`.
double paramFloat(const Params& params, std::string_view key, double def);

}  // namespace telvaro::engine
