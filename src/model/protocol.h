// The protocols a forwarder may speak, and what the stored records need to
// know of each: how its mappings are addressed. The running side of each
// protocol (its slave factory) is listed by the forwarder manager under the
// same names (forwarder/protocols.h).
//
// Constants only; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace telvaro::model {

inline constexpr std::string_view kProtocolModbusTcp = "modbus_tcp";
inline constexpr std::string_view kProtocolModbusRtuOverTcp = "modbus_rtu_tcp";
inline constexpr std::string_view kProtocolIec104 = "iec104";

// How a protocol addresses the points it publishes.
enum class Addressing {
  // Registers from 0: a point takes as many addresses as its register count,
  // bound points follow one another, moves must not overlap.
  kRegisters,
  // Information objects from 1 to 16777215: one address per point, a move
  // is refused only onto an address in use.
  kObjects,
};

struct ProtocolInfo {
  std::string_view Name;
  Addressing Addresses = Addressing::kRegisters;
};

inline constexpr std::array<ProtocolInfo, 3> kProtocols = {{
    {kProtocolModbusTcp, Addressing::kRegisters},
    {kProtocolModbusRtuOverTcp, Addressing::kRegisters},
    {kProtocolIec104, Addressing::kObjects},
}};

// The protocol called `name` (exact spelling), or null.
constexpr const ProtocolInfo* FindProtocol(std::string_view name) {
  for (const auto& p : kProtocols)
    if (p.Name == name) return &p;
  return nullptr;
}

// The largest information object address (three octets).
inline constexpr long long kMaxObjectAddress = 0xFFFFFF;

}  // namespace telvaro::model
