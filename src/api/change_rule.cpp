// Change rules: named sets of change thresholds (absolute or percent) matched
// against point fields. Items are validated in request order; every write
// gives every item a fresh ID.
#include <string>
#include <vector>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "logger/logger.h"
#include "model/records_json.h"
#include "store/config_store.h"
#include "util/uuid.h"

namespace telvaro::api {
namespace {

// A member missing from the request keeps its default here, and each default is a value
// validateThresholdItems refuses, so an incomplete item can't reach the store.
struct ThresholdItemReq {
  std::string pointMatch, mode;
  double threshold = 0;
};

// Shared by create and update, which treat empty members differently: create refuses an empty name
// or device type, while update takes an empty name as "keep the stored one" and doesn't use
// devType.
struct ChangeRuleReq {
  std::string name;
  std::string devType;
  std::vector<ThresholdItemReq> items;
};

// Checks JSON types only; one wrong type anywhere gives nullopt for the whole request. Empty texts
// and zero thresholds pass through, for the callers to judge.
std::optional<ChangeRuleReq> readChangeRuleReq(const http::Context& c) {
  auto o = body::Object(c);
  if (!o) return std::nullopt;
  ChangeRuleReq r;
  if (!body::Text(*o, "name", r.name) || !body::Text(*o, "dev_type", r.devType)) return std::nullopt;
  if (auto it = o->find("items"); it != o->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      ThresholdItemReq item;
      // A null element becomes a default item instead of a type failure, so it keeps its index:
      // "items": [null] is later refused as "条目0：匹配模式不能为空".
      if (!e.is_null()) {
        if (!e.is_object() || !body::Text(e, "point_match", item.pointMatch) || !body::Text(e, "mode", item.mode) ||
            !body::Number(e, "threshold", item.threshold))
          return std::nullopt;
      }
      r.items.push_back(std::move(item));
    }
  }
  return r;
}

// The first bad item's message ("条目<i>：..."), or "" when all pass.
std::string validateThresholdItems(const std::vector<ThresholdItemReq>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    const std::string at = "条目" + std::to_string(i);
    if (it.pointMatch.empty()) return at + "：匹配模式不能为空";
    if (it.mode != "abs" && it.mode != "pct") return at + "：模式必须为 abs 或 pct";
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with zero and negatives.
    if (!(it.threshold > 0)) return at + "：阈值必须大于0";
  }
  return "";
}

std::vector<model::ThresholdItem> buildItems(const std::string& ruleID, const std::vector<ThresholdItemReq>& req) {
  std::vector<model::ThresholdItem> out;
  out.reserve(req.size());
  // The braces fill model::ThresholdItem by position, so this order must follow the order of its
  // members.
  for (const auto& r : req) out.push_back({util::NewUUID(), ruleID, r.pointMatch, r.mode, r.threshold});
  return out;
}


void ListChangeRules(const Services& svc, http::Context& c) {
  auto list = svc.config->ListChangeRules(c.Query("type"));
  if (!list.ok()) return Fail(c, "查询失败");
  OK(c, model::ToJsonList(*list));
}

void GetChangeRule(const Services& svc, http::Context& c) {
  auto r = svc.config->GetChangeRule(c.Param("id"));
  // Two levels to unwrap: an error means the read itself failed, an empty optional means there is
  // no such rule.
  if (!r) return FailRead(c, r.error());
  if (!r->has_value()) return Fail(c, "变化阈值规则不存在");
  OK(c, model::ToJson(**r));
}

void CreateChangeRule(const Services& svc, http::Context& c) {
  // An unreadable body yields "" here and falls through to readChangeRuleReq, which refuses it.
  if (auto m = body::OverlongText(c); !m.empty()) return Fail(c, m);
  auto req = readChangeRuleReq(c);
  if (!req) return Fail(c, "参数错误");
  if (req->name.empty() || req->devType.empty()) return Fail(c, "名称和设备类型不能为空");
  if (req->items.empty()) return Fail(c, "至少需要一条阈值规则");
  if (auto msg = validateThresholdItems(req->items); !msg.empty()) return Fail(c, msg);

  model::ChangeRule r;
  // Must be set before buildItems, which copies it into each item as the link to the rule.
  r.ID = util::NewUUID();
  r.Name = req->name;
  r.DevType = req->devType;
  r.Items = buildItems(r.ID, req->items);
  if (auto st = svc.config->CreateChangeRule(r); !st.ok()) return Fail(c, st.error().message());
  logger::L().Info("创建变化阈值规则", {logger::Str("id", r.ID), logger::Str("name", r.Name),
                                       logger::Int("items", static_cast<int64_t>(r.Items.size()))});
  OK(c, model::ToJson(r));
}

void UpdateChangeRule(const Services& svc, http::Context& c) {
  auto found = svc.config->GetChangeRule(c.Param("id"));
  if (!found) return FailRead(c, found.error());
  if (!found->has_value()) return Fail(c, "变化阈值规则不存在");
  if (auto m = body::OverlongText(c); !m.empty()) return Fail(c, m);
  // A "dev_type" of the wrong JSON type still fails the update, although its value isn't used.
  auto req = readChangeRuleReq(c);
  if (!req) return Fail(c, "参数错误");
  if (auto msg = validateThresholdItems(req->items); !msg.empty()) return Fail(c, msg);

  // The device type stays; the items are replaced whole.
  model::ChangeRule r = std::move(**found);
  if (!req->name.empty()) r.Name = req->name;
  // r.ID is the stored rule's, so the new items stay attached to the same rule.
  r.Items = buildItems(r.ID, req->items);
  if (auto st = svc.config->UpdateChangeRule(r); !st.ok()) return Fail(c, st.error().message());
  OK(c, model::ToJson(r));
}

void DeleteChangeRule(const Services& svc, http::Context& c) {
  const std::string id = c.Param("id");
  // There is no lookup first, unlike update: the store alone decides how an unknown id is
  // answered.
  if (auto st = svc.config->DeleteChangeRule(id); !st.ok()) return Fail(c, st.error().message());
  logger::L().Info("删除变化阈值规则", {logger::Str("id", id)});
  OK(c, nullptr);
}

}  // namespace

// The ":id" segment is what the handlers read through c.Param("id"), so the two names must match.
void registerChangeRuleRoutes(Routes& api) {
  api.GET("/change-rules", ListChangeRules);
  api.GET("/change-rules/:id", GetChangeRule);
  api.POST("/change-rules", CreateChangeRule);
  api.PUT("/change-rules/:id", UpdateChangeRule);
  api.DELETE("/change-rules/:id", DeleteChangeRule);
}

}  // namespace telvaro::api
