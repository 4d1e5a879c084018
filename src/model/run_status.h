// Whether a device or a forwarder is meant to run: the stored, wished state
// that a restart brings back. What runs right now is the engine's or the
// forwarder manager's business; the operations layer (ops) writes this only
// after the runtime has done what it says, so the two agree.
//
// Stored and exchanged as text: "running" or "stopped". Any other text read
// from a file or a bundle counts as stopped.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace telvaro::model {

enum class RunStatus : std::uint8_t { kStopped, kRunning };

inline constexpr std::string_view ToText(RunStatus s) { return s == RunStatus::kRunning ? "running" : "stopped"; }
inline constexpr RunStatus ParseRunStatus(std::string_view text) {
  return text == "running" ? RunStatus::kRunning : RunStatus::kStopped;
}

// As JSON: the text, never the enumerator's number.
template <class BasicJson>
void to_json(BasicJson& j, RunStatus s) {
  j = std::string(ToText(s));
}

inline std::ostream& operator<<(std::ostream& os, RunStatus s) { return os << ToText(s); }

}  // namespace telvaro::model
