// Scripts and custom point tables.
#include "model/records_json.h"
#include "store/config_store.h"
#include "store/rows.h"

namespace telvaro::store {

using model::DeviceModelCustom;
using model::Script;
using model::Step;

namespace {

// A copy of j whose objects (at every depth) have their keys in ascending
// byte order.
util::Json SortedKeys(const util::Json& j) {
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : j.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    util::Json o = util::Json::object();
    for (const auto& k : keys) o[k] = SortedKeys(j.at(k));
    return o;
  }
  if (j.is_array()) {
    util::Json a = util::Json::array();
    for (const auto& e : j) a.push_back(SortedKeys(e));
    return a;
  }
  return j;
}

}  // namespace

Result<std::vector<Script>> ListScripts() {
  return Run([](Conn& c) -> Result<std::vector<Script>> { return Select<Script>(c, "ORDER BY \"updated_at\" DESC"); });
}

Result<std::optional<Script>> GetScript(const std::string& id) {
  return Run([&](Conn& c) -> Result<std::optional<Script>> { return First<Script>(c, "\"id\" = ?", {id}); });
}

Status SaveScript(Script& s) {
  return Run([&](Conn& c) -> Status {
    Save(c, s);
    return {};
  });
}

Status DeleteScript(const std::string& id) {
  return Run([&](Conn& c) -> Status {
    Exec(c, "DELETE FROM \"scripts\" WHERE \"id\" = ?", {id});
    return {};
  });
}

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

Result<std::string> EncodeSteps(const std::vector<Step>& steps) {
  if (steps.empty()) return std::string("[]");
  util::Json a = util::Json::array();
  for (const auto& st : steps) {
    util::Json o = model::ToJson(st);
    o["payload"] = SortedKeys(o["payload"]);
    a.push_back(std::move(o));
  }
  return util::Encode(a);
}

Result<std::vector<DeviceModelCustom>> ListCustomModels() {
  return Run([](Conn& c) -> Result<std::vector<DeviceModelCustom>> {
    return Select<DeviceModelCustom>(c, "ORDER BY \"type\", \"name\"");
  });
}

Status SaveCustomModel(DeviceModelCustom& m) {
  if (m.ID.empty()) return Error("型号ID不能为空", ErrCode::kInvalid);
  return Run([&](Conn& c) -> Status {
    Save(c, m);
    return {};
  });
}

Status DeleteCustomModel(const std::string& id) {
  return Run([&](Conn& c) -> Status {
    Exec(c, "DELETE FROM \"device_model_customs\" WHERE \"id\" = ?", {id});
    return {};
  });
}

}  // namespace telvaro::store
