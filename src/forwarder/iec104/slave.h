// A forwarder's running IEC 60870-5-104 slave: Start builds the information
// objects from the forwarder's mappings, starts listening on its port and
// joins the connections to the live value cache (interrogations read it),
// the change-event bus (spontaneous reports after each device tick), the
// devices (commands through engine::DeviceControl) and the simulated clock
// (time tags).
//
// Runtime: the listener, every connection, the event drain and the timers of
// one slave run on one strand of the shared io_context; nothing blocks it.
// At most 32 connections at once, and at most
// SlaveDeps::limits.max_connections_per_peer from one remote address (0: no
// such limit): a further one is accepted and closed at once. Each connection
// has its own link state (link.h); reports go to every connection whose data
// transfer is started.
//
// A connection is closed when its master misbehaves towards the slave's
// resources: no STARTDT act within t0 of the connection's opening (the
// forwarder's iec_t0, default 30 s; a connection started once may stay
// stopped), a write not taken off the socket within t1, or more than
// max(64 KiB, 2 k frames of 255 bytes) waiting to be written beyond the
// kernel's buffers (a master that does not read). Frames held back by the k
// window wait in the link's queue (link.h), bounded.
//
// Interrupted (SetInterrupt true) the slave stays silent: received bytes are
// read and dropped, no confirmation, no data, its own timers paused, so the
// master's t1 runs out.
//
// Values are read from the devices' live cache entries through the served
// points' slots, and a device's interruption from its entry (looked at every
// 200 ms, since it raises no event).
//
// Injected link faults (forwarder/slave/link_faults.h) apply to every I
// frame of a master: it may get no answer (the frame is acknowledged, the
// station never sees it), a negative confirmation ("busy"), a garbled
// answer (the connection's next output starts with a broken frame, so the
// master drops the link), late answers (everything the connection sends
// waits out the delay, so frames stay in sequence), and the connection
// closes once it has taken CloseAfter frames (the answers sent first).
//
// Thread-safety: every Slave operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forwarder/iec104/station.h"
#include "forwarder/slave/served_map.h"
#include "forwarder/slave/served_points.h"
#include "forwarder/slave/slave.h"
#include "model/point_table.h"
#include "model/records.h"
#include "util/json.h"
#include "util/result.h"

namespace telvaro::forwarder::iec104 {

// The information objects of a forwarder and the devices behind them: the
// served points (forwarder/slave/served_points.h) in IEC 104's encoding.
struct PointSet {
  std::vector<Point> Points;  // Point::Key indexes Served.Points
  ServedPoints Served;
};

// The forwarder's served points (its enabled mappings whose device model is
// registered and defines the point): IOA = target address (mappings at IOA
// 0 or above 16777215 are left out), type = the mapping's or the category's
// default (measure and control 13, signal 1), group as stored, deadband =
// the mapping's when above 0, else the forwarder's. Writable points take
// set-points; those whose value is a 16-bit integer take single commands as
// well. A failed query gives "查询转发映射失败: <cause>". Blocking (one store
// query).
Result<PointSet> BuildPoints(const model::Forwarder& fwd, const SlaveDeps& deps);

// The ASDU type a point reports with: the stored one when it is 1, 3, 11, 13
// or 15, else by category ("signal" 1, anything else 13).
std::uint8_t EffectiveType(int64_t stored, const std::string& category);

// What a master sees of a mapping (forwarder/protocols.h): "data_type",
// "quantity" 1 and "end_addr" (one object per point), "ioa" and
// "effective_type" (EffectiveType of the mapping's type and the point's
// category).
void DescribeMapping(const model::Forwarder& fwd, const model::PointWithDevice& row,
                     const model::PointDefinition* def, util::Json& out);

// The link parameters of a forwarder (0 fields take the defaults).
LinkParams LinkParamsOf(const model::Forwarder& fwd);

// The slave factory of "iec104" (forwarder/slave/slave.h): builds the points
// and starts listening on 0.0.0.0:ListenPort, then logs "IEC 104 从站已启动".
// Errors: the points' ("查询转发映射失败: ..."), stored faults that do not
// parse ("链路故障参数无效: ..."), a port that does not fit 0..65535 ("创建
// iec104 server 失败(端口 %d): ..."), a port that cannot be opened ("启动 iec104
// server 失败(端口 %d,可能端口被占用): ..."). Nothing stays open on failure.
Result<std::unique_ptr<Slave>> Start(const model::Forwarder& fwd, const SlaveDeps& deps);

// The information objects a start of the forwarder serves (BuildPoints), by
// IOA: ioa, type_id (the ASDU type it reports with), type (its name, as
// "M_ME_NC_1"), group (0: none), deadband (percent, as applied), data_type,
// unit, device_id, device (its name), field, point (the point's name),
// writable, commands (the command types it takes, blank-separated; "" when
// read-only). Errors as BuildPoints. Blocking for one store query.
Result<ServedMap> DescribeServed(const model::Forwarder& fwd, const SlaveDeps& deps);

}  // namespace telvaro::forwarder::iec104
