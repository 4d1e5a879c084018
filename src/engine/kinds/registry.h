// The registry of device kinds: the one list of the kinds the program
// simulates (registry.cpp, one line each), and what is derived from it once.
// Look a kind up once per device start, never per tick.
//
// Immutable after first use; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kinds/kind.h"

namespace telvaro::engine::kinds {

// Every kind, in the registry's order.
const std::vector<const Kind*>& All();
// The kind named `name` (a model's type), or null.
const Kind* Find(std::string_view name);
// The position of `kind` in All().
std::size_t IndexOf(const Kind& kind);

// The names of every kind for a message: "a、b 或 c".
std::string NameList();

// Whether some kind lists `field` among its energy fields.
bool IsEnergyField(std::string_view field);

// The keys of every kind's plant figures, each once, in the registry's
// order of first appearance.
const std::vector<std::string>& FigureKeys();
// For the kind at `index` of All(): the position in FigureKeys() of each of
// its figures, in its Descriptor's order.
const std::vector<std::size_t>& FigureSlots(std::size_t index);

// Every built-in scenario of every kind, with its kind's name as the device
// type.
std::vector<model::Scenario> BuiltinScenarios();
// Every built-in schedule of every kind, with its slots, its kind's name as
// the device type.
std::vector<model::Schedule> BuiltinSchedules();

}  // namespace telvaro::engine::kinds
