// The Modbus slaves of forwarders: "modbus_tcp" (MBAP frames) and
// "modbus_rtu_tcp" (RTU frames with CRC through TCP, as behind a serial
// device server). StartTcp and StartRtu are their factories
// (forwarder/slave/slave.h): each builds the register map from the served
// points in the forwarder's layout, creates the request handler and starts
// the server on the forwarder's port.
#pragma once

#include <memory>

#include "forwarder/slave/served_map.h"
#include "forwarder/slave/slave.h"
#include "model/point_table.h"
#include "model/records.h"
#include "util/json.h"
#include "util/result.h"

namespace telvaro::forwarder::modbus {

// Serves the points (slave address = the forwarder's DefaultSlaveAddr, or
// one register space per unit when its UnitMode is "per_device"; its
// RegisterLayout, register_map.h; interruption off, no clients) on
// 0.0.0.0:ListenPort (60 s idle timeout, at most 32 connections) with MBAP
// frames (StartTcp) or RTU frames at the forwarder's RtuBaud (StartRtu),
// and the forwarder's stored link faults; then logs "Modbus 从站已启动".
// Errors: the served points' ("查询转发映射失败: ..."), the register map's
// (the native layout's overlap), stored faults that do not parse
// ("链路故障参数无效: ..."), a port that does not fit 0..65535 ("创建 modbus
// server 失败(端口 %d): ..."), a port that cannot be opened ("启动 modbus server
// 失败(端口 %d,可能端口被占用): ..."). Nothing stays open on failure. Blocking
// for one store query.
Result<std::unique_ptr<Slave>> StartTcp(const model::Forwarder& fwd, const SlaveDeps& deps);
Result<std::unique_ptr<Slave>> StartRtu(const model::Forwarder& fwd, const SlaveDeps& deps);

// What a master sees of a mapping (forwarder/protocols.h): "data_type",
// "quantity" and "end_addr" (the last register of the mapping's range), and
// where the point is served: "served_addr" (the mapping's address in the
// "packed" layout, the point table's in the "native" one) in the table
// "register" ("holding", or "input" for a native input register).
void DescribeMapping(const model::Forwarder& fwd, const model::PointWithDevice& row,
                     const model::PointDefinition* def, util::Json& out);

// The register map a start of the forwarder serves (register_map.h), one
// row per register span, units in ascending order, each unit's holding
// registers then its input registers by address: unit_id, address,
// end_address, quantity, register ("holding" or "input"), function (the
// read function code, 3 or 4), data_type, byte_order, scale, unit,
// device_id, device (its name; both "" for the system registers), field,
// point (the point's name), writable. The served points' or the layout's
// errors. Blocking for one store query.
Result<ServedMap> DescribeServed(const model::Forwarder& fwd, const SlaveDeps& deps);

}  // namespace telvaro::forwarder::modbus
