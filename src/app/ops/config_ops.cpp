/*
 * Imports a configuration bundle into the store with devices and forwarders stopped first.
 */
#include "app/ops/config_ops.h"

#include "app/ops/device_ops.h"
#include "app/ops/forwarder_ops.h"
#include "logger/logger.h"
#include "store/bundle.h"

namespace telvaro::ops {

Result<model::ImportResult> ConfigOps::Import(const model::ConfigBundle& bundle) {
  devices_.StopAll();
  forwarders_.StopAll();
  // Stopping comes first so that nothing keeps working from records the import changes. Nothing is
  // started again here, even when the import fails.
  auto r = bundles_.ImportBundle(&bundle);
  if (!r.ok()) {
    logger::L().Error("导入配置失败", {logger::Err(r.error())});
    return r.error();
  }
  logger::L().Info("配置导入完成", {logger::Int("devices", r->Devices), logger::Int("forwarders", r->Forwarders),
                                    logger::Int("points", r->DevicePoints)});
  return r;
}

}  // namespace telvaro::ops
