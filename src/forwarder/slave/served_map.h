// A forwarder's served map as the master side configures it: one row per
// place a master reads (a Modbus register span of one unit and table, an
// IEC 104 information object), in the order a master walks them. Each
// protocol fills it from what its slave builds at start (forwarder/
// protocols.h), so the map lists exactly what a start of the forwarder
// serves. Plain values.
#pragma once

#include <string>
#include <vector>

#include "util/json.h"

namespace telvaro::forwarder {

struct ServedMap {
  // The keys of every row, in order (the protocol's own: "unit_id",
  // "address", ... for Modbus; "ioa", "type_id", ... for IEC 104).
  std::vector<std::string> Columns;
  // One object per row with the keys of Columns, in that order.
  std::vector<util::Json> Rows;
};

}  // namespace telvaro::forwarder
