/*
 * Holds the run-time settings as a layer of operator-set keys over fixed defaults. Stored keys and
 * incoming changes both pass through merge, which checks them, and then apply, which pushes the
 * full set to the logger, the alarm bus and the hooks. Restore must run once at start, since the
 * constructor applies nothing. current_ and stored_ change together under mu_, while applying and
 * writing to the store happen after it is released.
 */
#include "ops/settings_ops.h"

#include "event/alarm.h"
#include "logger/logger.h"
#include "store/config_store.h"

namespace telvaro::ops {

namespace {

constexpr const char* kSettingsKey = "settings";

}  // namespace

// Uses the same keys that merge accepts, so the output has the shape Update takes.
util::Json ToJson(const Settings& s) {
  util::Json j = util::Json::object();
  j["log_level"] = s.LogLevel;
  j["alarm_retention"] = s.AlarmRetention;
  j["ws_max_clients"] = s.WsMaxClients;
  j["history_hours"] = s.HistoryHours;
  j["traffic_log_size"] = s.TrafficLogSize;
  return j;
}

// current_ copies the member defaults_, not the parameter, which has been moved from by then. This
// relies on defaults_ being declared before current_.
SettingsOps::SettingsOps(store::ConfigStore& config, Settings defaults, Hooks hooks)
    : config_(config), defaults_(std::move(defaults)), hooks_(std::move(hooks)), current_(defaults_) {}

// Writes into the target as it goes, so an error can leave earlier keys changed: with
// alarm_retention 500 and history_hours 0, the 500 is already in place when the 0 is refused.
// Callers therefore pass a scratch copy and drop it on error.
std::string SettingsOps::merge(const util::Json& change, Settings& into) {
  if (!change.is_object()) return "参数错误";
  for (const auto& [key, v] : change.items()) {
    if (key == "log_level") {
      if (!v.is_string()) return "参数错误";
      const std::string lv = v.get<std::string>();
      if (lv != "debug" && lv != "info" && lv != "warn" && lv != "error") return "日志级别只能是 debug/info/warn/error";
      into.LogLevel = lv;
    } else if (key == "alarm_retention") {
      // Tests the JSON type, not the value: 500 passes, 500.0 is refused.
      if (!v.is_number_integer()) return "参数错误";
      const int64_t n = v.get<int64_t>();
      if (n < 200 || n > 100000) return "告警保留数必须在 200-100000 之间";
      into.AlarmRetention = n;
    } else if (key == "ws_max_clients") {
      if (!v.is_number_integer()) return "参数错误";
      const int64_t n = v.get<int64_t>();
      if (n < 1 || n > 10000) return "WebSocket 连接上限必须在 1-10000 之间";
      into.WsMaxClients = n;
    } else if (key == "history_hours") {
      if (!v.is_number_integer()) return "参数错误";
      const int64_t n = v.get<int64_t>();
      if (n < 1 || n > 168) return "历史保留时长必须在 1-168 小时之间";
      into.HistoryHours = n;
    } else if (key == "traffic_log_size") {
      if (!v.is_number_integer()) return "参数错误";
      const int64_t n = v.get<int64_t>();
      if (n < 0 || n > 10000) return "通信记录条数必须在 0-10000 之间";
      into.TrafficLogSize = n;
    } else {
      return "未知设置项: " + key;
    }
  }
  return "";
}

// The bus and hooks may be absent and are skipped then. Values accepted by merge are never
// negative, so the casts to size_t keep them.
void SettingsOps::apply(const Settings& s) {
  logger::SetLevel(logger::ParseLevel(s.LogLevel));
  if (hooks_.alarms != nullptr) hooks_.alarms->SetCapacity(static_cast<std::size_t>(s.AlarmRetention));
  if (hooks_.setWsMaxClients) hooks_.setWsMaxClients(static_cast<std::size_t>(s.WsMaxClients));
  if (hooks_.setHistoryHours) hooks_.setHistoryHours(s.HistoryHours);
  if (hooks_.setTrafficLogSize) hooks_.setTrafficLogSize(static_cast<std::size_t>(s.TrafficLogSize));
}

void SettingsOps::Restore() {
  Settings s = defaults_;
  util::Json kept = util::Json::object();
  auto stored = config_.GetSetting(kSettingsKey);
  if (!stored) {
    logger::L().Warn("读取系统设置失败，使用配置文件的值", {logger::Err(stored.error())});
  } else if (stored->has_value()) {
    auto j = util::Parse(**stored);
    if (j.ok() && j->is_object()) {
      for (const auto& [key, v] : j->items()) {
        // Keys are tried one at a time on a copy, so one bad key does not cost the others: from
        // history_hours 500 and log_level warn, only warn is taken.
        Settings one = s;
        if (auto bad = merge(util::Json{{key, v}}, one); !bad.empty()) {
          logger::L().Warn("忽略无效的系统设置", {logger::Str("key", key), logger::Err(bad)});
          continue;
        }
        s = one;
        kept[key] = v;
      }
    }
  }
  {
    std::lock_guard lk(mu_);
    current_ = s;
    stored_ = kept;
  }
  // Runs even when nothing could be read, so the defaults still reach the logger and hooks.
  apply(s);
}

Settings SettingsOps::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

Result<Settings> SettingsOps::Update(const util::Json& change) {
  Settings next;
  util::Json stored;
  {
    std::lock_guard lk(mu_);
    next = current_;
    // Returning before current_ is assigned makes the change all or nothing.
    if (auto bad = merge(change, next); !bad.empty()) return Error(bad, ErrCode::kInvalid);
    current_ = next;
    // Starts from the keys set earlier so they are not lost: log_level stored before plus
    // history_hours now writes both. Keys never set stay out and keep following the defaults.
    stored = stored_;
    for (const auto& [key, v] : change.items()) stored[key] = v;
    stored_ = stored;
  }
  apply(next);
  logger::L().Info("修改系统设置", {logger::Str("settings", change.dump())});
  // stored_ already holds the change, so if this write fails, the next successful Update saves it
  // as well.
  if (Status st = config_.PutSetting(kSettingsKey, stored.dump()); !st) return st.error().Wrap("保存设置失败: ");
  return next;
}

}  // namespace telvaro::ops
