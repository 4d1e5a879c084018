// The operator's configuration import: the whole stored configuration is
// replaced by a bundle.
//
// Everything running stops first, so that even a refused bundle leaves
// nothing running on a configuration that is about to change; the bundle's
// devices and forwarders are stored as stopped and the new configuration
// (custom point tables included) takes effect after a restart.
//
// Owner: the App; the operations and the store handed in must outlive it.
// Thread-safety: may be called from any thread.
#pragma once

#include "model/records.h"
#include "util/result.h"

namespace telvaro::store {
class BundleStore;
}

namespace telvaro::ops {

class DeviceOps;
class ForwarderOps;

class ConfigOps {
 public:
  ConfigOps(DeviceOps& devices, ForwarderOps& forwarders, store::BundleStore& bundles)
      : devices_(devices), forwarders_(forwarders), bundles_(bundles) {}
  ConfigOps(const ConfigOps&) = delete;
  ConfigOps& operator=(const ConfigOps&) = delete;

  // Stops every device and forwarder, then imports the bundle (see
  // store::BundleStore::ImportBundle for its checks and errors). Before
  // that, each forwarder's injected link faults must pass the faults
  // endpoint's checks ("配置包校验失败: 转发器 <name> 的链路故障: <message>"). Logs
  // "配置导入完成" with the counts, or "导入配置失败" with the error.
  Result<model::ImportResult> Import(const model::ConfigBundle& bundle);

 private:
  DeviceOps& devices_;
  ForwarderOps& forwarders_;
  store::BundleStore& bundles_;
};

}  // namespace telvaro::ops
