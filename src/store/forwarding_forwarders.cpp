// The forwarding store's forwarders: their records and rules.
#include "store/forwarding.h"

#include "pointtable/registry.h"
#include "store/forwarding_detail.h"
#include "model/records_json.h"
#include "store/rows.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/uuid.h"

namespace telvaro::store {

using model::Forwarder;
using namespace forwarding_detail;

Result<std::vector<Forwarder>> ForwardingStore::ListForwarders() const {
  return Run(db_, [](Conn& c) -> Result<std::vector<Forwarder>> {
    return Select<Forwarder>(c, "ORDER BY \"created_at\" DESC");
  });
}

Result<std::optional<Forwarder>> ForwardingStore::GetForwarder(const std::string& id) const {
  return Run(db_, [&](Conn& c) -> Result<std::optional<Forwarder>> { return First<Forwarder>(c, "\"id\" = ?", {id}); });
}

Status ForwardingStore::CreateForwarder(Forwarder& f) {
  if (!(f.ListenPort == 502 || (f.ListenPort >= 1024 && f.ListenPort <= 65535)))
    return Error("监听端口无效(允许 502 或 1024-65535)", ErrCode::kInvalid);
  // The default is put into the caller's record before the check and the insert, so a caller that
  // passed 0 finds 1 in f afterwards.
  if (f.DefaultSlaveAddr == 0) f.DefaultSlaveAddr = 1;
  if (Status s = CheckForwarder(f); !s) return s;
  return Run(db_, [&](Conn& c) -> Status {
    // The port is looked up first so that a clash comes back as a conflict with its own message
    // and nothing is inserted.
    if (Count(c, "SELECT count(*) FROM \"forwarders\" WHERE \"listen_port\" = ?", {f.ListenPort}) > 0)
      return Error(kPortInUse, ErrCode::kConflict);
    Insert(c, f);
    return {};
  });
}

Status ForwardingStore::UpdateForwarder(Forwarder& f) {
  if (Status s = CheckForwarder(f); !s) return s;
  return Run(db_, [&](Conn& c) -> Status {
    // The forwarder's own row is left out of the count, otherwise saving it with an unchanged port
    // would conflict with itself.
    if (Count(c, "SELECT count(*) FROM \"forwarders\" WHERE \"listen_port\" = ? AND \"id\" <> ?", {f.ListenPort, f.ID}) >
        0)
      return Error(kPortInUse, ErrCode::kConflict);
    // The record and the units it calls for are written together. When a gateway runs out of
    // units, the early return leaves the transaction uncommitted, so the switch to gateway mode is
    // not kept either.
    Tx tx(c);
    Save(c, f);
    // The mode is read from the record just saved, so a forwarder turned into a gateway here gets
    // units for mappings bound earlier with unit 0. Units already given stay as they are.
    if (IsGateway(f)) {
      if (Status st = AssignMissingUnits(c, f.ID); !st) return st;
    }
    tx.Commit();
    return {};
  });
}

Status ForwardingStore::DeleteForwarder(const std::string& id) {
  return Run(db_, [&](Conn& c) -> Status {
    // Looked up first so that an unknown id is reported as not found; a DELETE matching no row
    // would pass as success.
    auto f = First<Forwarder>(c, "\"id\" = ?", {id});
    if (!f) return NotFoundError();
    // Its mappings go with it, or nothing goes.
    Tx tx(c);
    Exec(c, "DELETE FROM \"forward_mappings\" WHERE \"forwarder_id\" = ?", {id});
    Exec(c, "DELETE FROM \"forwarders\" WHERE \"id\" = ?", {id});
    tx.Commit();
    return {};
  });
}

Status ForwardingStore::UpdateForwarderStatus(const std::string& id, model::RunStatus status) {
  return Run(db_, [&](Conn& c) -> Status {
    UpdateColumn<Forwarder>(c, "status", std::string(model::ToText(status)), "\"id\" = ?", {id});
    return {};
  });
}

Status ForwardingStore::UpdateForwarderFaults(const std::string& id, const std::string& faults) {
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);  // the other parameters are read and written back unchanged
    auto f = StoredForwarder(c, id);
    if (!f) return NotFoundError();
    // The faults are one member of the params column, which is written as a single JSON text, so
    // the whole set has to be loaded and encoded again to change them.
    f->Params.LinkFaults = faults;
    UpdateColumn<Forwarder>(c, "params", util::EncodeLenient(model::ParamsJson(f->Params)), "\"id\" = ?", {id});
    tx.Commit();
    return {};
  });
}

}  // namespace telvaro::store
