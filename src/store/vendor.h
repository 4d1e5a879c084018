// Store adapters over the point-table registry: copies of its records, empty
// results when no registry is given. Never fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/point_table.h"
#include "util/result.h"

namespace telvaro::pointtable {
class Registry;
}

namespace telvaro::store {

Result<std::vector<model::Vendor>> ListVendors(const pointtable::Registry* registry, const std::string& devType);
Result<std::vector<model::DeviceModel>> ListModels(const pointtable::Registry* registry, const std::string& vendorID,
                                                   const std::string& devType);
Result<std::optional<model::DeviceModel>> GetModel(const pointtable::Registry* registry, const std::string& modelID);

}  // namespace telvaro::store
