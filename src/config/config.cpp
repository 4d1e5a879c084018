/*
 * Reads a YAML file into a Config in three steps that Load runs in order: readFile fetches the
 * bytes, decode copies the known keys into a zeroed record, and ApplyDefaults fills what is still
 * zero or empty. decode fetches a section with sectionOf and a key with readValue; both treat a
 * missing or null node as not given and report a misfit with its position. The first error ends
 * the load, so a caller gets either a complete record or one error.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <type_traits>

#include <yaml-cpp/yaml.h>

#include "util/strings.h"

namespace telvaro::config {
namespace {

// Collects the file in chunks of up to 8192 bytes until read returns 0. On Linux a directory opens
// without error and fails at the read instead.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno), ErrCode::kIO);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before data arrives; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may overwrite errno.
      Error err("read " + path + ": " + std::strerror(errno), ErrCode::kIO);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// "yaml: line L, column C: <what>" (1-based position of the offending node).
Error fitError(const YAML::Node& node, const std::string& what) {
  const YAML::Mark m = node.Mark();
  if (m.is_null()) return Error("yaml: " + what, ErrCode::kInvalid);
  return Error(util::Sprintf("yaml: line %d, column %d: ", m.line + 1, m.column + 1) + what, ErrCode::kInvalid);
}

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return "\"" + node.Scalar() + "\"";
    default: return "a value";
  }
}

// The pointer only selects the overload by its type and is not read. A field of a new type needs
// its own overload here before readValue compiles for it.
const char* typeName(const int64_t*) { return "an integer"; }
const char* typeName(const double*) { return "a number"; }
const char* typeName(const bool*) { return "a boolean"; }
const char* typeName(const std::string*) { return "a text"; }

// Reads section.key into out when present and not null. A key that is absent
// or written without a value leaves out unchanged.
template <class T>
Status readValue(const YAML::Node& section, const char* sectionName, const char* key, T& out) {
  const YAML::Node node = section[key];
  // IsDefined comes first: yaml-cpp throws when a missing node is asked for its type.
  if (!node.IsDefined() || node.IsNull()) return {};
  const std::string where = std::string(sectionName) + "." + key;
  if (!node.IsScalar()) return fitError(node, where + ": cannot read " + describe(node) + " as " + typeName(&out));
  // A quoted scalar is text in YAML, even when it looks like a number.
  if constexpr (!std::is_same_v<T, std::string>) {
    // yaml-cpp gives a quoted scalar the tag "!", so `port: "8080"` fails although its text would
    // convert.
    if (node.Tag() == "!") return fitError(node, where + ": cannot read text " + describe(node) + " as " + typeName(&out));
  }
  try {
    out = node.as<T>();
  } catch (const YAML::Exception&) {
    return fitError(node, where + ": cannot read " + describe(node) + " as " + typeName(&out));
  }
  return {};
}

// The mapping of a top-level section, or an undefined node when the section
// is absent or empty; anything else is an error.
Result<YAML::Node> sectionOf(const YAML::Node& root, const char* name) {
  YAML::Node sec = root[name];
  if (!sec.IsDefined() || sec.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  if (!sec.IsMap()) return fitError(sec, std::string(name) + ": cannot read " + describe(sec) + " as a mapping");
  return sec;
}

// Returns from the enclosing function on the first misfit. The do/while makes it one statement, so
// it can follow an if without braces, as for database.
#define TELVARO_READ(sec, name, key, field)              \
  do {                                                   \
    if (Status st = readValue(sec, name, key, field); !st) \
      return st.error();                                 \
  } while (0)

Result<Config> decode(const YAML::Node& root) {
  // Start from zero values: the defaults are applied afterwards in one place.
  Config cfg;
  cfg.Server = {0, false};
  cfg.Database = {""};
  cfg.Simulator = {0, 0.0};
  // {0} sets ThrottleMS alone; MaxClients keeps its member default of 200 until a key replaces it.
  cfg.Websocket = {0};
  cfg.Log = {"", "", 0, 0, 0};
  cfg.Forwarder = {0, 0};
  // An empty file parses to a null node and leaves here with zero values, which Load then turns
  // into defaults.
  if (!root.IsDefined() || root.IsNull()) return cfg;
  if (!root.IsMap()) return fitError(root, "cannot read " + describe(root) + " as the configuration (a mapping)");

  auto server = sectionOf(root, "server");
  if (!server) return server.error();
  if (server->IsDefined()) {
    TELVARO_READ(*server, "server", "port", cfg.Server.Port);
    TELVARO_READ(*server, "server", "debug", cfg.Server.Debug);
  }
  auto database = sectionOf(root, "database");
  if (!database) return database.error();
  if (database->IsDefined()) TELVARO_READ(*database, "database", "path", cfg.Database.Path);
  auto simulator = sectionOf(root, "simulator");
  if (!simulator) return simulator.error();
  if (simulator->IsDefined()) {
    TELVARO_READ(*simulator, "simulator", "tick_seconds", cfg.Simulator.TickSeconds);
    TELVARO_READ(*simulator, "simulator", "smoothing", cfg.Simulator.Smoothing);
  }
  auto websocket = sectionOf(root, "websocket");
  if (!websocket) return websocket.error();
  if (websocket->IsDefined()) {
    TELVARO_READ(*websocket, "websocket", "throttle_ms", cfg.Websocket.ThrottleMS);
    TELVARO_READ(*websocket, "websocket", "max_clients", cfg.Websocket.MaxClients);
  }
  auto forwarder = sectionOf(root, "forwarder");
  if (!forwarder) return forwarder.error();
  if (forwarder->IsDefined()) {
    TELVARO_READ(*forwarder, "forwarder", "iec104_max_connections_per_peer", cfg.Forwarder.Iec104MaxConnectionsPerPeer);
    TELVARO_READ(*forwarder, "forwarder", "iec104_select_timeout_s", cfg.Forwarder.Iec104SelectTimeoutS);
  }
  auto log = sectionOf(root, "log");
  if (!log) return log.error();
  if (log->IsDefined()) {
    TELVARO_READ(*log, "log", "level", cfg.Log.Level);
    TELVARO_READ(*log, "log", "file", cfg.Log.File);
    TELVARO_READ(*log, "log", "max_size_mb", cfg.Log.MaxSizeMB);
    TELVARO_READ(*log, "log", "max_backups", cfg.Log.MaxBackups);
    TELVARO_READ(*log, "log", "max_age_days", cfg.Log.MaxAgeDays);
  }
  return cfg;
}

#undef TELVARO_READ

}  // namespace

// A second call changes nothing, as each default is itself non-zero or non-empty.
void Config::ApplyDefaults() {
  if (Server.Port == 0) Server.Port = 8080;
  if (Database.Path.empty()) Database.Path = "data/sim.db";
  if (Simulator.TickSeconds == 0) Simulator.TickSeconds = 1;
  if (Simulator.Smoothing == 0.0) Simulator.Smoothing = 0.1;
  if (Websocket.ThrottleMS == 0) Websocket.ThrottleMS = 500;
  // MaxClients and the two forwarder limits also replace negatives: a max_clients of -5 becomes
  // 200, while a port of -1 stays -1.
  if (Websocket.MaxClients <= 0) Websocket.MaxClients = 200;
  if (Forwarder.Iec104MaxConnectionsPerPeer <= 0) Forwarder.Iec104MaxConnectionsPerPeer = 8;
  if (Forwarder.Iec104SelectTimeoutS <= 0) Forwarder.Iec104SelectTimeoutS = 30;
  if (Log.Level.empty()) Log.Level = "info";
  if (Log.File.empty()) Log.File = "data/logs/app.log";
  if (Log.MaxSizeMB == 0) Log.MaxSizeMB = 100;
  if (Log.MaxBackups == 0) Log.MaxBackups = 7;
  if (Log.MaxAgeDays == 0) Log.MaxAgeDays = 30;
}

Result<Config> Load(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    // Parser errors carry their own position in what(), so fitError is not used.
    return Error(e.what(), ErrCode::kInvalid);
  }
  auto cfg = decode(root);
  if (!cfg) return cfg.error();
  cfg->ApplyDefaults();
  return cfg;
}

}  // namespace telvaro::config
