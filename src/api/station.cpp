// Stations: the sites whose season, weather and cloud-event settings drive
// the environment service. A change is picked up by the service at its next
// refresh (it reads the stored stations itself); saving a changed station is
// an operator action (ops::SimulationOps) that a recorded script can replay.
#include <string>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "ops/simulation_ops.h"
#include "ops/weather_ops.h"
#include "logger/logger.h"
#include "model/records_json.h"
#include "store/config_store.h"
#include "util/uuid.h"

namespace telvaro::api {
namespace {

// Answers list, read, create, update and delete requests for stations, keeping no state of its own
// between them. Create and update share one path: the length check on the body, readStationReq to
// turn it into a StationReq, then validateStationKnobs, and only after that does anything get
// written. Reads, creation and deletion go straight to svc.config, while an update is handed to
// svc.simulationOps. Each handler sends one reply and returns at the first failure.
struct StationReq {
  std::string name;
  double latitude = 0;
  double longitude = 0;
  std::string timezone;
  std::string season;
  std::string weather;
  std::string cloudEvent;
  // Kept apart from the plain strings because update must tell "not mentioned" (nullopt) from "set
  // to empty".
  std::optional<std::string> weatherSeriesID;  // present in the body: set (may be "")
  std::string weatherReplay;
};

// Returns nullopt for a body that is no object or has a field the body helpers refuse, without
// saying which; both callers turn that into one generic parameter error.
std::optional<StationReq> readStationReq(const http::Context& c) {
  auto o = body::Object(c);
  if (!o) return std::nullopt;
  StationReq r;
  if (!body::Text(*o, "name", r.name) || !body::Number(*o, "latitude", r.latitude) ||
      !body::Number(*o, "longitude", r.longitude) || !body::Text(*o, "timezone", r.timezone) ||
      !body::Text(*o, "season", r.season) || !body::Text(*o, "weather", r.weather) ||
      !body::Text(*o, "cloud_event", r.cloudEvent) || !body::Text(*o, "weather_replay", r.weatherReplay))
    return std::nullopt;
  // An explicit null counts as absent: {"weather_series_id": null} leaves the optional unset,
  // while "" sets it to an empty string.
  if (o->contains("weather_series_id") && !(*o)["weather_series_id"].is_null()) {
    std::string id;
    if (!body::Text(*o, "weather_series_id", id)) return std::nullopt;
    r.weatherSeriesID = std::move(id);
  }
  return r;
}

// Exact, case-sensitive match, so "Sunny" is refused where "sunny" is allowed.
bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  if (v.empty()) return true;  // empty: keep / default
  for (const char* a : allowed)
    if (v == a) return true;
  return false;
}

// The first bad weather knob's message, or "" when all are acceptable.
std::string validateStationKnobs(const StationReq& r) {
  // Checks run in order and stop at the first failure: season "fall" with weather "snow" reports
  // only the season.
  if (!oneOf(r.season, {"spring", "summer", "autumn", "winter"}))
    return "季节无效，支持 spring/summer/autumn/winter";
  if (!oneOf(r.weather, {"sunny", "cloudy", "overcast", "rainy"}))
    return "天气无效，支持 sunny/cloudy/overcast/rainy";
  if (!oneOf(r.cloudEvent, {"off", "weak", "strong"})) return "云事件强度无效，支持 off/weak/strong";
  return "";
}


void ListStations(const Services& svc, http::Context& c) {
  auto list = svc.config->ListStations();
  if (!list.ok()) return Fail(c, "查询失败");
  OK(c, model::ToJsonList(*list));
}

void GetStation(const Services& svc, http::Context& c) {
  // Two layers: an error means the read failed, an empty optional inside a good result means no
  // such station. Hence the double dereference below.
  auto s = svc.config->GetStation(c.Param("id"));
  if (!s) return FailRead(c, s.error());
  if (!s->has_value()) return Fail(c, "站点不存在");
  OK(c, model::ToJson(**s));
}

void CreateStation(const Services& svc, http::Context& c) {
  if (auto m = body::OverlongText(c); !m.empty()) return Fail(c, m);
  auto req = readStationReq(c);
  if (!req) return Fail(c, "参数错误");
  if (req->name.empty()) return Fail(c, "名称不能为空");
  if (auto msg = validateStationKnobs(*req); !msg.empty()) return Fail(c, msg);

  model::Station s;
  // The ID is always made here; readStationReq doesn't read one from the body.
  s.ID = util::NewUUID();
  s.Name = req->name;
  s.Latitude = req->latitude;
  s.Longitude = req->longitude;
  s.Timezone = req->timezone;
  s.Season = req->season;
  s.Weather = req->weather;
  s.CloudEvent = req->cloudEvent;
  // A new station has no stored value to keep, so absent and "" end up the same here.
  s.WeatherSeriesID = req->weatherSeriesID.value_or("");
  s.WeatherReplay = req->weatherReplay;
  // Must come before the store call, so that a refused weather setup leaves no row behind.
  if (Status st = ops::CheckStationWeather(*svc.config, s); !st) return Fail(c, st.error().message());
  // The store fills the empty knobs and zero coordinates with their defaults.
  if (auto st = svc.config->CreateStation(s); !st.ok()) return Fail(c, st.error().message());
  logger::L().Info("创建站点", {logger::Str("id", s.ID), logger::Str("name", s.Name)});
  OK(c, model::ToJson(s));
}

// Unlike creation, an empty name is let through. The StationChange below is filled by position,
// and most of its members are strings, so swapping two of them would still compile.
void UpdateStation(const Services& svc, http::Context& c) {
  const std::string id = c.Param("id");
  auto found = svc.config->GetStation(id);
  if (!found) return FailRead(c, found.error());
  if (!found->has_value()) return Fail(c, "站点不存在");
  if (auto m = body::OverlongText(c); !m.empty()) return Fail(c, m);
  auto req = readStationReq(c);
  if (!req) return Fail(c, "参数错误");
  if (auto msg = validateStationKnobs(*req); !msg.empty()) return Fail(c, msg);

  // Partial update: only what the request gives replaces the stored value.
  ops::StationChange change{req->name,   req->latitude, req->longitude,       req->timezone,
                            req->season, req->weather,  req->cloudEvent,     req->weatherSeriesID,
                            req->weatherReplay};
  auto s = svc.simulationOps->UpdateStation(id, change, ops::Origin::kConsole);
  if (!s) return Fail(c, s.error().message());
  OK(c, model::ToJson(*s));
}

void DeleteStation(const Services& svc, http::Context& c) {
  const std::string id = c.Param("id");
  // No lookup first: whatever the store reports is the answer, and only a successful deletion is
  // logged.
  if (auto st = svc.config->DeleteStation(id); !st.ok()) return Fail(c, st.error().message());
  logger::L().Info("删除站点", {logger::Str("id", id)});
  OK(c, nullptr);
}

}  // namespace

void registerStationRoutes(Routes& api) {
  api.GET("/stations", ListStations);
  api.GET("/stations/:id", GetStation);
  api.POST("/stations", CreateStation);
  api.PUT("/stations/:id", UpdateStation);
  api.DELETE("/stations/:id", DeleteStation);
}

}  // namespace telvaro::api
