// Scripts and custom point tables.
#include "model/records_json.h"
#include "store/config_store.h"
#include "store/rows.h"
#include "util/json.h"

namespace telvaro::store {

using model::DeviceModelCustom;
using model::Script;
using model::Step;

// Newest change first, since the sort runs on updated_at rather than on creation or name.
Result<std::vector<Script>> ConfigStore::ListScripts() const {
  return Run(db_, [](Conn& c) -> Result<std::vector<Script>> { return Select<Script>(c, "ORDER BY \"updated_at\" DESC"); });
}

Result<std::optional<Script>> ConfigStore::GetScript(const std::string& id) const {
  return Run(db_, [&](Conn& c) -> Result<std::optional<Script>> { return First<Script>(c, "\"id\" = ?", {id}); });
}

Status ConfigStore::SaveScript(Script& s) {
  return Run(db_, [&](Conn& c) -> Status {
    Save(c, s);
    return {};
  });
}

// An id without a row is still a success: the DELETE then matches nothing and the number of
// removed rows is not looked at.
Status ConfigStore::DeleteScript(const std::string& id) {
  return Run(db_, [&](Conn& c) -> Status {
    Exec(c, "DELETE FROM \"scripts\" WHERE \"id\" = ?", {id});
    return {};
  });
}

// A null script or empty text gives an empty list, while text that parses to anything but an array
// fails with kInvalid. The first element that cannot be converted ends the decode with its error,
// so a caller gets the whole list or none of it.
Result<std::vector<Step>> DecodeSteps(const Script* s) {
  std::vector<Step> out;
  if (!s || s->StepsJSON.empty()) return out;
  auto j = util::Parse(s->StepsJSON);
  if (!j) return j.error();
  if (!j->is_array()) return Error("steps_json 不是 JSON 数组", ErrCode::kInvalid);
  for (const auto& e : *j) {
    Step st;
    if (Status r = model::FromJson(e, st); !r) return r.error();
    out.push_back(std::move(st));
  }
  return out;
}

// Each payload is replaced by its key-sorted form before the step joins the array, and a payload
// that cannot be sorted fails the whole encode. No steps give "[]", which DecodeSteps reads back
// as an empty list.
Result<std::string> EncodeSteps(const std::vector<Step>& steps) {
  if (steps.empty()) return std::string("[]");
  util::Json a = util::Json::array();
  for (const auto& st : steps) {
    util::Json o = model::ToJson(st);
    auto payload = util::SortedKeys(o["payload"]);
    if (!payload) return payload.error();
    o["payload"] = std::move(*payload);
    a.push_back(std::move(o));
  }
  return util::Encode(a);
}

Result<std::vector<DeviceModelCustom>> ConfigStore::ListCustomModels() const {
  return Run(db_, [](Conn& c) -> Result<std::vector<DeviceModelCustom>> {
    return Select<DeviceModelCustom>(c, "ORDER BY \"type\", \"name\"");
  });
}

Status ConfigStore::SaveCustomModel(DeviceModelCustom& m) {
  // Tested before Run, so a model without an id never gets as far as the database.
  if (m.ID.empty()) return Error("型号ID不能为空", ErrCode::kInvalid);
  return Run(db_, [&](Conn& c) -> Status {
    Save(c, m);
    return {};
  });
}

Status ConfigStore::DeleteCustomModel(const std::string& id) {
  return Run(db_, [&](Conn& c) -> Status {
    Exec(c, "DELETE FROM \"device_model_customs\" WHERE \"id\" = ?", {id});
    return {};
  });
}

}  // namespace telvaro::store
