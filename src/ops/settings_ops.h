// The settings an operator changes while the program runs (the console's
// settings page): the log level, how many alarms are held, how many console
// browsers are served, how long the history keeps its curves and how many
// requests each forwarder's traffic log holds. The configuration file gives their starting values;
// a change applies at once and is stored (system_configs, key "settings",
// only the keys an operator set), so it holds after a restart too.
//
// Owner: the App; the store, the alarm bus and whatever the hooks reach
// must outlive it. Thread-safety: every method may be called from any thread
// (one mutex over the current values, not held while applying).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace telvaro::event {
class AlarmBus;
}
namespace telvaro::store {
class ConfigStore;
}

namespace telvaro::ops {

struct Settings {
  std::string LogLevel = "info";  // debug, info, warn, error
  int64_t AlarmRetention = 10000;  // alarms held, 200-100000
  int64_t WsMaxClients = 200;      // console browsers served at once, 1-10000
  int64_t HistoryHours = 24;       // simulated hours of minute curves kept, 1-168
  int64_t TrafficLogSize = 1000;   // requests held per forwarder's traffic log, 0-10000
};
// {"log_level", "alarm_retention", "ws_max_clients", "history_hours",
// "traffic_log_size"}.
util::Json ToJson(const Settings& s);

class SettingsOps {
 public:
  struct Hooks {
    event::AlarmBus* alarms = nullptr;
    std::function<void(std::size_t)> setWsMaxClients;  // may be empty
    std::function<void(int64_t)> setHistoryHours;      // may be empty
    std::function<void(std::size_t)> setTrafficLogSize;  // may be empty
  };
  SettingsOps(store::ConfigStore& config, Settings defaults, Hooks hooks);
  SettingsOps(const SettingsOps&) = delete;
  SettingsOps& operator=(const SettingsOps&) = delete;

  // At start: the stored keys on top of the defaults, applied. A stored
  // value that no longer passes the checks is logged and left out.
  void Restore();
  Settings Current() const;
  // Takes the members the change gives (unknown ones refused), checks them
  // all, applies, stores and logs "修改系统设置". Errors: "参数错误",
  // "日志级别只能是 debug/info/warn/error", "告警保留数必须在 200-100000 之间",
  // "WebSocket 连接上限必须在 1-10000 之间", "历史保留时长必须在 1-168 小时之间",
  // "通信记录条数必须在 0-10000 之间", "未知设置项: <key>", the
  // store's error (the change is applied but not kept then).
  Result<Settings> Update(const util::Json& change);

 private:
  // Checks the members of `change` into `into`; the first problem's text.
  static std::string merge(const util::Json& change, Settings& into);
  void apply(const Settings& s);

  store::ConfigStore& config_;
  const Settings defaults_;
  const Hooks hooks_;
  // mu_ guards current_ and stored_ (the operator's keys, as stored).
  mutable std::mutex mu_;
  Settings current_;
  util::Json stored_ = util::Json::object();
};

}  // namespace telvaro::ops
