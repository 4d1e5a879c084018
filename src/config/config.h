// The configuration record of the process, read once at start-up from one
// YAML file with the sections server, database, simulator, websocket and log.
//
// Usage:
//   auto cfg = telvaro::config::Load("config/config.yaml");
//   if (!cfg) ...;  // cfg.error().message() is the reader's or parser's text
//   listen(cfg->Server.Port);
//
// The members start at their default values; Load fills what the file gives
// and then applies the defaults again to zero / empty values, so a file that
// writes `port: 0` still yields 8080. Negative numbers are kept as written:
// consumers decide what a non-positive period means.
// Plain values: copy freely, no thread-safety concerns.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace telvaro::config {

struct ServerConfig {
  int64_t Port = 8080;  // server.port: HTTP port on all interfaces
  bool Debug = false;   // server.debug: console copy of the log, router debug mode
};

struct DatabaseConfig {
  std::string Path = "data/sim.db";  // database.path: SQLite file, relative to the working directory
};

struct SimulatorConfig {
  int64_t TickSeconds = 1;  // simulator.tick_seconds: device tick and environment refresh period
  double Smoothing = 0.1;   // simulator.smoothing: accepted and defaulted; ticks use the scenario's
};

struct WSConfig {
  int64_t ThrottleMS = 500;  // websocket.throttle_ms: accepted and defaulted; the hub uses 500 ms
  int64_t MaxClients = 200;  // websocket.max_clients: browsers served at once; more are refused
};

struct ForwarderConfig {
  // forwarder.iec104_max_connections_per_peer: connections one address may
  // hold on one IEC 104 slave (of its 32); one more is closed at once
  int64_t Iec104MaxConnectionsPerPeer = 8;
  // forwarder.iec104_select_timeout_s: how long an IEC 104 selection
  // (select-before-operate) waits for its execute
  int64_t Iec104SelectTimeoutS = 30;
};

struct LogConfig {
  std::string Level = "info";            // log.level
  std::string File = "data/logs/app.log";  // log.file
  int64_t MaxSizeMB = 100;               // log.max_size_mb: rotate at this size
  int64_t MaxBackups = 7;                // log.max_backups: rotated files kept
  int64_t MaxAgeDays = 30;               // log.max_age_days: rotated files older than this are deleted
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  SimulatorConfig Simulator;
  WSConfig Websocket;
  LogConfig Log;
  ForwarderConfig Forwarder;

  // Replaces zero / empty values by their defaults (smoothing only when
  // exactly 0.0); negative values stay.
  void ApplyDefaults();
};

// Reads the whole file, parses it and applies the defaults. The file must
// exist; an empty file yields all defaults. Unknown keys are ignored; a value
// of the wrong type (text for a number, a list for a text, ...) fails.
// Errors: kIO for a file that cannot be read ("open <path>: <reason>"),
// kInvalid for YAML that does not parse or does not fit the record.
Result<Config> Load(const std::string& path);

}  // namespace telvaro::config
