#include "store/vendor.h"

#include "pointtable/registry.h"

namespace telvaro::store {

Result<std::vector<model::Vendor>> ListVendors(const std::string& devType) {
  std::vector<model::Vendor> out;
  if (auto* reg = pointtable::Global())
    for (const auto& v : reg->ListVendors(devType)) out.push_back(*v);
  return out;
}

Result<std::vector<model::DeviceModel>> ListModels(const std::string& vendorID, const std::string& devType) {
  std::vector<model::DeviceModel> out;
  if (auto* reg = pointtable::Global())
    for (const auto& m : reg->ListModels(vendorID, devType)) out.push_back(*m);
  return out;
}

Result<std::optional<model::DeviceModel>> GetModel(const std::string& modelID) {
  std::optional<model::DeviceModel> out;
  if (auto* reg = pointtable::Global())
    if (auto m = reg->GetModel(modelID)) out = *m;
  return out;
}

}  // namespace telvaro::store
