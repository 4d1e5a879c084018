// Scripts: recording operator actions, storing them as named scripts and
// playing one script at a time on the simulated timeline. Recording and
// playback exclude each other: each start asks about the other first. The
// recorder and the player are required services of these endpoints.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "player/player.h"
#include "recorder/recorder.h"
#include "logger/logger.h"
#include "model/records_json.h"
#include "store/config_store.h"
#include "store/forwarding.h"
#include "util/uuid.h"

namespace telvaro::api {

namespace {

// Serves the HTTP requests that record operator actions, keep named scripts in the config store
// and start or stop their playback. Recorded steps go back to the client when recording stops and
// are not stored there; a later create or update request sends them in. Steps are stored as text
// through EncodeSteps and decoded again for reading and playing. The recorder, player and stores
// reached through Services hold the state, and nothing is kept here between requests.
struct SaveScriptReq {
  std::string name;
  std::string description;
  std::optional<std::vector<model::Step>> steps;  // nullopt: key missing or null
};

// Built from the limit that CreateScript and UpdateScript compare against, so the number shown
// follows a change of kScriptSteps.
const std::string kTooManySteps = "剧本步骤不能超过 " + std::to_string(body::kScriptSteps) + " 步";

// Gives nullopt for a body that is not an object or holds a value of the wrong kind. The empty
// name is left to the callers, because creating refuses it and updating does not.
std::optional<SaveScriptReq> readSaveScriptReq(const http::Context& c) {
  auto o = body::Object(c);
  if (!o) return std::nullopt;
  SaveScriptReq r;
  if (!body::Text(*o, "name", r.name) || !body::Text(*o, "description", r.description)) return std::nullopt;
  if (auto it = o->find("steps"); it != o->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    // Collected apart and moved into r only after the last element was read, so one bad step
    // refuses the request rather than shortening the script.
    std::vector<model::Step> steps;
    steps.reserve(it->size());
    for (const auto& e : *it) {
      model::Step st;
      if (!e.is_object() || !model::FromJson(e, st)) return std::nullopt;
      steps.push_back(std::move(st));
    }
    r.steps = std::move(steps);
  }
  return r;
}

// The steps with, on each, "target_name": the name of the device,
// forwarder, station or scenario its payload names (null when it names
// none, or one that no longer exists), so that the console shows names.
// Each target is read once.
util::Json namedSteps(const Services& svc, const std::vector<model::Step>& steps) {
  util::Json out = model::ToJsonList(steps);
  std::map<std::string, util::Json> names;  // "<key>\n<id>" -> name or null
  const auto nameOf = [&](const std::string& key, const std::string& id) -> util::Json {
    // The null goes in before the read, so a target that is gone or could not be read is
    // remembered too and not asked for again. With three steps on device d1, GetDevice runs once.
    // The key name is part of the map key because a device and a station could carry the same id.
    auto [it, added] = names.try_emplace(key + "\n" + id, nullptr);
    if (!added) return it->second;
    if (key == "device_uuid") {
      if (auto d = svc.config->GetDevice(id); d && d->has_value()) it->second = (*d)->Name;
    } else if (key == "forwarder_id") {
      if (auto f = svc.forwarding->GetForwarder(id); f && f->has_value()) it->second = (*f)->Name;
    } else if (key == "station_id") {
      if (auto st = svc.config->GetStation(id); st && st->has_value()) it->second = (*st)->Name;
    } else if (key == "scenario_id") {
      if (auto sc = svc.config->GetScenario(id); sc && sc->has_value()) it->second = (*sc)->Name;
    }
    return it->second;
  };
  for (auto& step : out) {
    util::Json name = nullptr;
    const util::Json& p = step["payload"];
    // The first of these keys that holds a string decides, in this order; a key holding null or a
    // number is passed over and the next one is tried.
    for (const char* key : {"device_uuid", "forwarder_id", "station_id", "scenario_id"}) {
      const auto it = p.is_object() ? p.find(key) : p.end();
      if (it != p.end() && it->is_string()) {
        name = nameOf(key, it->get<std::string>());
        break;
      }
    }
    step["target_name"] = std::move(name);
  }
  return out;
}

// An empty recording becomes null here, whereas GetScript calls namedSteps itself and gives an
// empty list for a script without steps.
util::Json stepsJson(const Services& svc, const std::vector<model::Step>& steps) {
  if (steps.empty()) return nullptr;
  return namedSteps(svc, steps);
}


void StartRecord(const Services& svc, http::Context& c) {
  if (svc.recorder->Status().active) return Fail(c, "已在录制中");
  if (svc.player->Progress().playing) return Fail(c, "播放中，请先停止播放");
  svc.recorder->Start();
  OKMsg(c, "录制开始");
}

void StopRecord(const Services& svc, http::Context& c) {
  std::vector<model::Step> steps = svc.recorder->Stop();
  util::Json data = util::Json::object();
  data["steps"] = stepsJson(svc, steps);
  data["count"] = static_cast<int64_t>(steps.size());
  OK(c, data);
}

void RecordStatus(const Services& svc, http::Context& c) {
  const recorder::RecordStatus st = svc.recorder->Status();
  util::Json data = util::Json::object();
  data["recording"] = st.active;
  data["count"] = st.count;
  OK(c, data);
}

void ListScripts(const Services& svc, http::Context& c) {
  auto list = svc.config->ListScripts();
  if (!list) return Fail(c, "查询失败: " + list.error().message());
  OK(c, model::ToJsonList(*list));
}

void CreateScript(const Services& svc, http::Context& c) {
  if (auto m = body::OverlongText(c); !m.empty()) return Fail(c, m);
  auto req = readSaveScriptReq(c);
  if (!req) return Fail(c, "参数错误");
  if (req->steps && req->steps->size() > body::kScriptSteps) return Fail(c, kTooManySteps);
  if (req->name.empty()) return Fail(c, "名称不能为空");
  // Missing steps are stored as an encoded empty list, so a script can be saved first and filled
  // later; PlayScript refuses it until it has a step.
  auto text = store::EncodeSteps(req->steps.value_or(std::vector<model::Step>{}));
  if (!text) return Fail(c, "步骤序列化失败: " + text.error().message());

  model::Script s;
  s.ID = util::NewUUID();
  s.Name = req->name;
  s.Description = req->description;
  s.StepsJSON = std::move(*text);
  if (Status st = svc.config->SaveScript(s); !st) return Fail(c, "保存失败: " + st.error().message());
  OK(c, model::ToJson(s));
}

void GetScript(const Services& svc, http::Context& c) {
  auto found = svc.config->GetScript(c.Param("id"));
  if (!found) return FailRead(c, found.error());
  if (!found->has_value()) return Fail(c, "剧本不存在");
  const model::Script& s = **found;
  util::Json stored = model::ToJson(s);
  auto steps = store::DecodeSteps(&s);
  util::Json data = util::Json::object();
  data["id"] = s.ID;
  data["name"] = s.Name;
  data["description"] = s.Description;
  // Steps that cannot be decoded show as null and the rest of the script is still returned;
  // PlayScript turns the same failure into an error.
  data["steps"] = steps ? namedSteps(svc, *steps) : util::Json(nullptr);
  data["created_at"] = stored["created_at"];
  data["updated_at"] = stored["updated_at"];
  OK(c, data);
}

void UpdateScript(const Services& svc, http::Context& c) {
  auto found = svc.config->GetScript(c.Param("id"));
  if (!found) return FailRead(c, found.error());
  if (!found->has_value()) return Fail(c, "剧本不存在");
  if (auto m = body::OverlongText(c); !m.empty()) return Fail(c, m);
  auto req = readSaveScriptReq(c);
  if (!req) return Fail(c, "参数错误");
  if (req->steps && req->steps->size() > body::kScriptSteps) return Fail(c, kTooManySteps);

  model::Script s = std::move(**found);
  // An empty name keeps the stored one, while the description is replaced even by empty text.
  // Steps follow a third rule: missing or null keeps them, an empty array clears them. A body of
  // {"name":"","steps":[]} therefore leaves the name and removes the steps.
  if (!req->name.empty()) s.Name = req->name;
  s.Description = req->description;
  if (req->steps) {
    auto text = store::EncodeSteps(*req->steps);
    if (!text) return Fail(c, "步骤序列化失败: " + text.error().message());
    s.StepsJSON = std::move(*text);
  }
  if (Status st = svc.config->SaveScript(s); !st) return Fail(c, "保存失败: " + st.error().message());
  OK(c, model::ToJson(s));
}

void DeleteScript(const Services& svc, http::Context& c) {
  // No lookup comes first, so what an unknown id gives is up to the store.
  if (Status st = svc.config->DeleteScript(c.Param("id")); !st) return Fail(c, st.error().message());
  OK(c);
}

void PlayScript(const Services& svc, http::Context& c) {
  const std::string id = c.Param("id");
  auto found = svc.config->GetScript(id);
  if (!found) return FailRead(c, found.error());
  if (!found->has_value()) return Fail(c, "剧本不存在");
  auto steps = store::DecodeSteps(&**found);
  if (!steps) return Fail(c, "剧本步骤解析失败: " + steps.error().message());
  if (steps->empty()) return Fail(c, "剧本没有步骤");
  // Taken before the steps are moved into the player, as the log line after it still needs the
  // number.
  const int64_t n = static_cast<int64_t>(steps->size());
  if (Status st = svc.player->Start(std::move(*steps), svc.clock); !st) return Fail(c, st.error().message());
  logger::L().Info("开始播放剧本", {logger::Str("id", id), logger::Int("steps", n)});
  OKMsg(c, "播放开始");
}

void StopPlay(const Services& svc, http::Context& c) {
  svc.player->Stop();
  OKMsg(c, "已停止播放");
}

void PlayStatus(const Services& svc, http::Context& c) {
  const player::PlayProgress p = svc.player->Progress();
  util::Json data = util::Json::object();
  data["playing"] = p.playing;
  data["cur_offset"] = p.curOffset;
  data["done"] = p.done;
  data["total"] = p.total;
  data["total_sim"] = p.totalSim;
  OK(c, data);
}

}  // namespace

// The fixed paths with two parts after /scripts end in start, stop or status, and the one with an
// id ends in play, so no request fits both. A new fixed path such as /scripts/record/play would
// also fit /scripts/:id/play.
void registerScriptRoutes(Routes& api) {
  api.GET("/scripts", ListScripts);
  api.POST("/scripts", CreateScript);
  api.POST("/scripts/record/start", StartRecord);
  api.POST("/scripts/record/stop", StopRecord);
  api.GET("/scripts/record/status", RecordStatus);
  api.POST("/scripts/play/stop", StopPlay);
  api.GET("/scripts/play/status", PlayStatus);
  api.GET("/scripts/:id", GetScript);
  api.PUT("/scripts/:id", UpdateScript);
  api.DELETE("/scripts/:id", DeleteScript);
  api.POST("/scripts/:id/play", PlayScript);
}

}  // namespace telvaro::api
