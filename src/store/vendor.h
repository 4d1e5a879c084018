// Store adapters over the point-table registry (pointtable::Global()): copies
// of its records, empty results while no registry is published. Never fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/point_table.h"
#include "util/result.h"

namespace telvaro::store {

Result<std::vector<model::Vendor>> ListVendors(const std::string& devType);
Result<std::vector<model::DeviceModel>> ListModels(const std::string& vendorID, const std::string& devType);
Result<std::optional<model::DeviceModel>> GetModel(const std::string& modelID);

}  // namespace telvaro::store
