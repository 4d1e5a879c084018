/*
 * Looks up a protocol's factory and mapping describers by name in a fixed table. Both Modbus
 * entries share their two describers and differ only in the start function; a name not listed
 * gives null.
 */
#include "forwarder/protocols.h"

#include <array>

#include "forwarder/iec104/slave.h"
#include "forwarder/modbus/slave.h"
#include "model/protocol.h"

namespace telvaro::forwarder {

namespace {

const std::array<Protocol, 3> kTable = {{
    {model::kProtocolModbusTcp, modbus::StartTcp, modbus::DescribeMapping, modbus::DescribeServed},
    {model::kProtocolModbusRtuOverTcp, modbus::StartRtu, modbus::DescribeMapping, modbus::DescribeServed},
    {model::kProtocolIec104, iec104::Start, iec104::DescribeMapping, iec104::DescribeServed},
}};

}  // namespace

const Protocol* FindProtocol(std::string_view name) {
  for (const auto& p : kTable)
    if (p.Name == name) return &p;
  return nullptr;
}

}  // namespace telvaro::forwarder
