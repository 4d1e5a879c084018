#include "model/records.h"

#include "util/uuid.h"

namespace telvaro::model {

void ForwardMapping::BeforeCreate() {
  if (ID.empty()) ID = util::NewUUID();
}

double DeviceCounter::Get(std::string_view key, double def) const {
  for (const auto& [k, v] : Values)
    if (k == key) return v;
  return def;
}

void DeviceCounter::Set(std::string_view key, double value) {
  for (auto& [k, v] : Values)
    if (k == key) {
      v = value;
      return;
    }
  Values.emplace_back(std::string(key), value);
}

}  // namespace telvaro::model
