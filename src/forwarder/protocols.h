// The protocols a forwarder's slave can speak, each with its factory and
// what it shows of a mapping: the one table the forwarder manager and the
// mapping endpoints pick a protocol's behaviour from. The names are those of
// model/protocol.h.
//
// Constant; safe from any thread.
#pragma once

#include <string_view>

#include "forwarder/slave/served_map.h"
#include "forwarder/slave/slave.h"
#include "model/point_table.h"
#include "model/records.h"
#include "util/json.h"

namespace telvaro::forwarder {

struct Protocol {
  std::string_view Name;
  SlaveFactory Start;
  // Adds what a master sees of one mapping of a forwarder of this protocol
  // to its JSON form: "data_type", "quantity", "end_addr" and the protocol's
  // own keys. `def` is the point's definition, null when its model or field
  // is unknown.
  void (*DescribeMapping)(const model::Forwarder& fwd, const model::PointWithDevice& row,
                          const model::PointDefinition* def, util::Json& out);
  // The forwarder's whole served map as its master configures it, built as
  // a start would build it (slave/served_map.h). Blocking for one store
  // query.
  Result<ServedMap> (*DescribeServed)(const model::Forwarder& fwd, const SlaveDeps& deps);
};

// The protocol called `name` (exact spelling), or null.
const Protocol* FindProtocol(std::string_view name);

}  // namespace telvaro::forwarder
