// The rules one record written by an operator must satisfy on its own, one
// function per record. The routes that create and change a record and the
// bundle import (ValidateBundle, which reads the same records from a file)
// call the same function, so a record refused by one is refused by all, with
// the same message. Rules between records (references, overlaps) belong to
// the writer that sees them together: the stores' write transactions, or
// ValidateBundle for a bundle.
//
// Pure: no database, no locks; callable from any thread.
#pragma once

#include <cstdint>

#include "model/records.h"
#include "util/result.h"

namespace telvaro::store {

// A forwarder's fields: listen port ("监听端口无效(允许 502 或 1024-65535)"),
// default slave address ("默认从站地址必须在 1-247 之间"), the IEC 104
// parameters (k, w 1-32767 and w <= k; t0-t3 1-255 s and t2 < t1; cyclic
// 0-86400 s; deadband 0-100 %) and the Modbus ones (unit mode single /
// per_device, baud 1200-115200, layout packed / native); 0 or "" stand for
// the default where one is declared. Link faults are the slaves' own parser's
// (forwarder/slave/link_faults.h).
Status CheckForwarder(const model::Forwarder& f);

// A device's own fields: a name and a model ("名称/型号不能为空"), the mode
// "" (manual), "manual" or "schedule" ("模式必须为 manual 或 schedule").
Status CheckDevice(const model::DeviceInstance& d);

// Where a mapping of `qty` registers (or one object) may sit in forwarder
// `f`: an IEC 104 object at IOA 1-16777215 ("信息体地址必须在 1-16777215 之间"),
// Modbus registers within 0-65535 ("寄存器地址必须在 0-65535 之间"), a unit
// 0-247 (0: none yet; "单元地址必须在 1-247 之间").
Status CheckMappingPlace(const model::Forwarder& f, int64_t addr, int64_t qty, int64_t unit);

// A mapping's IEC 104 settings: ASDU type 0, 1, 3, 11, 13 or 15, group 0-16,
// deadband 0-100 %.
Status CheckMappingIec(int64_t asduType, int64_t group, double deadband);

}  // namespace telvaro::store
