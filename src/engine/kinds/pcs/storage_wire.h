// What a storage pair exchanges on its kinds::Wire (Host::Pair keyed by the
// converter's UUID): the battery writes its allowed powers, its DC voltage
// and its state of charge; the converter its DC power. NaN: the writer does
// not run.
#pragma once

#include <cstddef>

namespace telvaro::engine::kinds::storage_wire {

inline constexpr std::size_t kAllowCharge = 0;     // kW, from the battery
inline constexpr std::size_t kAllowDischarge = 1;  // kW, from the battery
inline constexpr std::size_t kDcVoltage = 2;       // V, from the battery
inline constexpr std::size_t kSoc = 3;             // %, from the battery
inline constexpr std::size_t kDcPower = 4;         // kW, + discharge, from the converter

}  // namespace telvaro::engine::kinds::storage_wire
