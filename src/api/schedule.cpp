// Schedules: daily plans of time slots, each naming a scenario. Slots are
// validated in request order; every write gives every slot a fresh ID.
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

struct TimeSlotReq {
  std::string begin, end, scenarioID;
};

struct ScheduleReq {
  std::string name;
  std::string devType;
  std::vector<TimeSlotReq> slots;
};

std::optional<ScheduleReq> readScheduleReq(const http::Context& c) {
  auto o = body::Object(c);
  if (!o) return std::nullopt;
  ScheduleReq r;
  if (!body::Text(*o, "name", r.name) || !body::Text(*o, "dev_type", r.devType)) return std::nullopt;
  if (auto it = o->find("slots"); it != o->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      TimeSlotReq s;
      if (!e.is_null()) {
        if (!e.is_object() || !body::Text(e, "begin", s.begin) || !body::Text(e, "end", s.end) ||
            !body::Text(e, "scenario_id", s.scenarioID))
          return std::nullopt;
      }
      r.slots.push_back(std::move(s));
    }
  }
  return r;
}

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// "HH:MM" with hours 00..23 and minutes 00..59, exactly five bytes.
bool isValidTime(const std::string& t) {
  if (t.size() != 5 || t[2] != ':' || !isDigit(t[0]) || !isDigit(t[1]) || !isDigit(t[3]) || !isDigit(t[4]))
    return false;
  const int h = (t[0] - '0') * 10 + (t[1] - '0');
  const int m = (t[3] - '0') * 10 + (t[4] - '0');
  return h <= 23 && m <= 59;
}

// The first bad slot's message ("时段<i>：..."), or "" when all pass. An end
// may also be "24:00" (the end of the day, as the built-in schedules store
// it). Overlaps,
// gaps and the named scenario are not examined.
std::string validateSlots(const std::vector<TimeSlotReq>& slots) {
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto& s = slots[i];
    const std::string at = "时段" + std::to_string(i);
    if (s.begin.empty() || s.end.empty() || s.scenarioID.empty()) return at + "：开始/结束/工况不能为空";
    // "24:00" is the end of the day: an end, never a beginning.
    if (!isValidTime(s.begin) || !(isValidTime(s.end) || s.end == "24:00"))
      return at + "：时间格式错误（应为 HH:MM）";
    if (!(s.begin < s.end)) return at + "：开始时间必须早于结束时间";
  }
  return "";
}

std::vector<model::TimeSlot> buildSlots(const std::string& scheduleID, const std::vector<TimeSlotReq>& req) {
  std::vector<model::TimeSlot> out;
  out.reserve(req.size());
  for (const auto& r : req) out.push_back({util::NewUUID(), scheduleID, r.begin, r.end, r.scenarioID});
  return out;
}


void ListSchedules(const Services& svc, http::Context& c) {
  auto list = svc.config->ListSchedules(c.Query("type"));
  if (!list.ok()) return Fail(c, "查询失败");
  OK(c, model::ToJsonList(*list));
}

void GetSchedule(const Services& svc, http::Context& c) {
  auto s = svc.config->GetSchedule(c.Param("id"));
  if (!s) return FailRead(c, s.error());
  if (!s->has_value()) return Fail(c, "运行计划不存在");
  OK(c, model::ToJson(**s));
}

void CreateSchedule(const Services& svc, http::Context& c) {
  if (auto m = body::OverlongText(c); !m.empty()) return Fail(c, m);
  auto req = readScheduleReq(c);
  if (!req) return Fail(c, "参数错误");
  if (req->name.empty() || req->devType.empty()) return Fail(c, "名称和设备类型不能为空");
  if (req->slots.empty()) return Fail(c, "至少需要一个时段");
  if (auto msg = validateSlots(req->slots); !msg.empty()) return Fail(c, msg);

  model::Schedule s;
  s.ID = util::NewUUID();
  s.Name = req->name;
  s.DevType = req->devType;
  s.Slots = buildSlots(s.ID, req->slots);
  if (auto st = svc.config->CreateSchedule(s); !st.ok()) return Fail(c, st.error().message());
  logger::L().Info("创建运行计划", {logger::Str("id", s.ID), logger::Str("name", s.Name),
                                   logger::Int("slots", static_cast<int64_t>(s.Slots.size()))});
  OK(c, model::ToJson(s));
}

void UpdateSchedule(const Services& svc, http::Context& c) {
  auto found = svc.config->GetSchedule(c.Param("id"));
  if (!found) return FailRead(c, found.error());
  if (!found->has_value()) return Fail(c, "运行计划不存在");
  if (auto m = body::OverlongText(c); !m.empty()) return Fail(c, m);
  auto req = readScheduleReq(c);
  if (!req) return Fail(c, "参数错误");
  if (auto msg = validateSlots(req->slots); !msg.empty()) return Fail(c, msg);

  // The device type stays; the slots are replaced whole (an empty list clears them).
  model::Schedule s = std::move(**found);
  if (!req->name.empty()) s.Name = req->name;
  s.Slots = buildSlots(s.ID, req->slots);
  if (auto st = svc.config->UpdateSchedule(s); !st.ok()) return Fail(c, st.error().message());
  OK(c, model::ToJson(s));
}

void DeleteSchedule(const Services& svc, http::Context& c) {
  const std::string id = c.Param("id");
  if (auto st = svc.config->DeleteSchedule(id); !st.ok()) return Fail(c, st.error().message());
  logger::L().Info("删除运行计划", {logger::Str("id", id)});
  OK(c, nullptr);
}

}  // namespace

void registerScheduleRoutes(Routes& api) {
  api.GET("/schedules", ListSchedules);
  api.GET("/schedules/:id", GetSchedule);
  api.POST("/schedules", CreateSchedule);
  api.PUT("/schedules/:id", UpdateSchedule);
  api.DELETE("/schedules/:id", DeleteSchedule);
}

}  // namespace telvaro::api
