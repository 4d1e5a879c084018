// The configuration bundle: the whole operator configuration (stations,
// scenarios, schedules with slots, change rules with items, custom point
// tables, devices, device points, forwarders, forward mappings, measured
// weather series) as one record
// that can be written out and read back, here or on another installation.
//
// Carried too: the devices' counters (what they keep across runs: energy,
// a battery's state of charge); an import replaces the stored ones only
// when the bundle has some. Not carried and never touched: scripts,
// vendors, device models and system settings.
//
// Thread-safety: both calls borrow their own connections. The export is a
// series of separate reads, not a snapshot. The import holds one connection
// and one write transaction from the wipe to the last insert; other writers
// wait for SQLite's lock meanwhile.
//
// Lifetime: the database and the stores handed in must outlive the store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/records.h"
#include "util/result.h"

namespace telvaro::pointtable {
class Registry;
}

namespace telvaro::store {

class ConfigStore;
class Database;
class ForwardingStore;

// The only bundle version written and accepted.
inline constexpr int64_t kBundleVersion = 1;
// The largest bundle text read (an import's body, a plant file). An export
// takes about 7.5 KiB per device with its points and some mappings (9,000
// devices: 64.7 MiB), so this lets about 35,000 devices' exports back in;
// reading one that large holds about ten times its size in memory.
inline constexpr std::size_t kMaxBundleBytes = 256u << 20;

// Checks a bundle, in a fixed order, stopping at the first broken rule (its
// message names the record): the references inside it ("设备 d1 引用了不存在的
// 工况 x"); each device, forwarder and mapping by the rules the routes that
// write them apply (record_checks.h), prefixed "设备 <uuid>: ", "转发器
// <name>: ", "转发器 <name> 的映射 <id>: "; every device with points ("设备 %s
// 没有点位") and, given a registry, of a model it knows or the bundle carries
// ("设备 %s 引用了不存在的型号 %s"); no two mappings of a forwarder on the same
// registers of one address space, or the same object ("...: 地址 %lld 与其他映射
// 重叠"; register counts from the registry's point tables, 1 without).
// Duplicate identifiers other than point IDs are left to the database's keys.
// A forwarder's register layout must be empty (the default), "packed" or
// "native" ("转发器 <name> 的寄存器布局无效，支持 packed / native"). Reads
// nothing but the bundle and the registry.
Status ValidateBundle(const model::ConfigBundle& b, const pointtable::Registry* registry = nullptr);

class BundleStore {
 public:
  // The export reads through `config` and `forwarding`; the import writes
  // the tables of `db` directly, in one transaction.
  BundleStore(Database& db, const ConfigStore& config, const ForwardingStore& forwarding)
      : db_(db), config_(config), forwarding_(forwarding) {}
  BundleStore(const BundleStore&) = delete;
  BundleStore& operator=(const BundleStore&) = delete;

  // Reads every configuration list in turn (stations, scenarios, schedules,
  // change rules, custom models, devices, device points, forwarders, mappings),
  // stopping at the first failed read with its own text ("读站点失败: ...").
  // exported_at is the current wall-clock time; every device and forwarder is
  // written with interrupted false.
  Result<model::ConfigBundle> ExportBundle() const;

  // Replaces the stored configuration with the bundle: refuses a null bundle
  // ("配置包为空"), another version, or a bundle whose internal references do
  // not hold ("配置包校验失败: ..."); then, in one transaction, deletes every
  // configuration row and writes the bundle's rows. Any failure rolls the whole
  // transaction back and leaves the database as it was. Timestamps carried by
  // the bundle are kept; every device and forwarder is stored as stopped;
  // device points are numbered anew; mappings keep their `enabled` value.
  // Kinds too large for one statement are split inside the same transaction.
  Result<model::ImportResult> ImportBundle(const model::ConfigBundle* bundle);

 private:
  Database& db_;
  const ConfigStore& config_;
  const ForwardingStore& forwarding_;
};

}  // namespace telvaro::store
