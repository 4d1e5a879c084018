#include "ops/config_ops.h"

#include <optional>

#include "forwarder/slave/link_faults.h"
#include "ops/device_ops.h"
#include "ops/forwarder_ops.h"
#include "ops/weather_ops.h"
#include "logger/logger.h"
#include "store/bundle.h"

namespace telvaro::ops {

namespace {

// The injected link faults a bundle carries pass the checks of the faults
// endpoint, with its messages: a forwarder with a bad setting would be stored
// and then refuse to start.
Status checkLinkFaults(const model::ConfigBundle& bundle) {
  for (const auto& f : bundle.Forwarders) {
    auto faults = forwarder::ParseLinkFaultsText(f.Params.LinkFaults);
    if (!faults) return faults.error().Wrap("配置包校验失败: 转发器 " + f.Name + " 的链路故障: ");
  }
  return {};
}

}  // namespace

Result<model::ImportResult> ConfigOps::Import(const model::ConfigBundle& bundle) {
  devices_.StopAll();
  forwarders_.StopAll();
  // Weather series are read as an upload reads them, which fills their
  // summaries: on a copy, made only when the bundle carries series.
  std::optional<model::ConfigBundle> withSeries;
  if (!bundle.WeatherSeriesList.empty()) withSeries = bundle;
  const model::ConfigBundle& b = withSeries ? *withSeries : bundle;
  Status checked = checkLinkFaults(bundle);
  if (checked && withSeries) {
    if (Status st = WeatherOps::CheckBundle(*withSeries); !st) checked = st.error().Wrap("配置包校验失败: ");
  }
  auto r = checked ? bundles_.ImportBundle(&b) : Result<model::ImportResult>(checked.error());
  if (!r.ok()) {
    logger::L().Error("导入配置失败", {logger::Err(r.error())});
    return r.error();
  }
  logger::L().Info("配置导入完成", {logger::Int("devices", r->Devices), logger::Int("forwarders", r->Forwarders),
                                    logger::Int("points", r->DevicePoints)});
  return r;
}

}  // namespace telvaro::ops
