/*
 * Each function starts with an empty result and queries the registry only if there is one,
 * dereferencing the pointers it hands back into values the caller owns.
 */
#include "store/vendor.h"

#include "pointtable/registry.h"

namespace telvaro::store {

Result<std::vector<model::Vendor>> ListVendors(const pointtable::Registry* registry, const std::string& devType) {
  std::vector<model::Vendor> out;
  if (registry != nullptr)
    for (const auto& v : registry->ListVendors(devType)) out.push_back(*v);
  return out;
}

Result<std::vector<model::DeviceModel>> ListModels(const pointtable::Registry* registry, const std::string& vendorID,
                                                   const std::string& devType) {
  std::vector<model::DeviceModel> out;
  if (registry != nullptr)
    for (const auto& m : registry->ListModels(vendorID, devType)) out.push_back(*m);
  return out;
}

// An unknown id and an absent registry look alike to the caller: both are a success holding an
// empty optional.
Result<std::optional<model::DeviceModel>> GetModel(const pointtable::Registry* registry, const std::string& modelID) {
  std::optional<model::DeviceModel> out;
  if (registry != nullptr)
    if (auto m = registry->GetModel(modelID)) out = *m;
  return out;
}

}  // namespace telvaro::store
