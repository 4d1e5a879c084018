/*
 * Fills in what a record left blank before its insert, and reads and updates device counters by a
 * linear search over their keys.
 */
#include "model/records.h"

#include "util/uuid.h"

namespace telvaro::model {

void ForwardMapping::BeforeCreate() {
  if (ID.empty()) ID = util::NewUUID();
}

void ForwarderParams::FillDefaults() {
  // Zero means unset, so an explicit 0 is replaced as well.
  const auto orDefault = [](auto& v, auto d) {
    if (v == 0) v = d;
  };
  if (Modbus.UnitMode.empty()) Modbus.UnitMode = kUnitModeSingle;
  orDefault(Modbus.RtuBaud, int64_t{9600});
  if (Modbus.RegisterLayout.empty()) Modbus.RegisterLayout = kLayoutPacked;
  orDefault(Iec104.K, int64_t{12});
  orDefault(Iec104.W, int64_t{8});
  orDefault(Iec104.T0, int64_t{30});
  orDefault(Iec104.T1, int64_t{15});
  orDefault(Iec104.T2, int64_t{10});
  orDefault(Iec104.T3, int64_t{20});
  orDefault(Iec104.Deadband, 0.5);
}

double DeviceCounter::Get(std::string_view key, double def) const {
  for (const auto& [k, v] : Values)
    if (k == key) return v;
  return def;
}

void DeviceCounter::Set(std::string_view key, double value) {
  // Updating in place keeps each key unique and in its first position.
  for (auto& [k, v] : Values)
    if (k == key) {
      v = value;
      return;
    }
  Values.emplace_back(std::string(key), value);
}

}  // namespace telvaro::model
