// Point-table records: one device model with its Modbus points, and the
// vendor that makes it. They are built from point-table documents by the
// registry (pointtable/registry.h) and live in memory only; once registered
// they are shared read-only (std::shared_ptr<const ...>).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace telvaro::model {

// Which Modbus table of the real device holds a point: the holding
// registers (functions 03, 06, 16; the default) or the input registers
// (function 04, read-only).
enum class RegisterTable : uint8_t { kHolding, kInput };

// One point of a device model as its maker's register map describes it.
// Name, Field, DataType (the value's type), Unit, Writable and Category say
// what the point is, whatever protocol carries it; Address, Quantity,
// ByteOrder, Scale, Signed and Register say how the device's own Modbus map
// carries it.
struct PointDefinition {
  std::string Name;       // display name
  std::string Field;      // value key produced by the simulated device; unique in a model
  uint16_t Address = 0;   // 0-based protocol address in the real device's map (shown only)
  uint8_t Quantity = 0;   // number of 16-bit registers: 1 or 2
  std::string DataType;   // "uint16", "int16", "uint32", "int32", "float32" (and aliases)
  std::string ByteOrder;  // "ABCD", "CDAB", "BADC", "DCBA"; empty means "ABCD"
  double Scale = 0;       // engineering value = raw register value * Scale
  bool Signed = false;    // descriptive only
  std::string Unit;
  bool Writable = false;  // a Modbus master may write it
  std::string Category;   // "measure", "signal" or "control"
  RegisterTable Register = RegisterTable::kHolding;  // YAML "register: input" for the input registers

  bool operator==(const PointDefinition&) const = default;
};

// A device model built from one point-table document.
struct DeviceModel {
  std::string ID;        // model_id
  std::string VendorID;  // vendor_id
  std::string Series;
  std::string Name;
  std::string Type;  // the device kind (engine/kinds) that simulates it
  int64_t RatedPower = 0;  // W
  int64_t RatedEnergy = 0;  // Wh, of a storage device; 0 for the others
  int64_t DefaultPT = 0;
  int64_t DefaultCT = 0;
  std::vector<PointDefinition> Points;  // points, then config points

  // The first point whose value key is `field`; null when there is none.
  const PointDefinition* FindPoint(std::string_view field) const {
    for (const auto& p : Points)
      if (p.Field == field) return &p;
    return nullptr;
  }

  bool operator==(const DeviceModel&) const = default;
};

// A device maker; created with the first model that names it.
struct Vendor {
  std::string ID;
  std::string Name;  // display name
  std::string Type;  // device type of the first model registered for it

  bool operator==(const Vendor&) const = default;
};

// JSON forms, keys in declaration order:
//  point:  name, field, address, quantity, data_type, byte_order, scale, signed,
//          unit, writable, category, then register: "input" for an input
//          register (left out for a holding register, the default)
//  model:  id, vendor_id, series, name, type, rated_power, default_pt,
//          default_ct, rated_energy (left out when 0), points (left out
//          when there are no points)
//  vendor: id, name, type
util::Json ToJson(const PointDefinition& p);
util::Json ToJson(const DeviceModel& m);
util::Json ToJson(const Vendor& v);

// "holding" or "input".
const char* RegisterTableName(RegisterTable t);

// Reverse of ToJson. A missing key or null keeps the field's zero value;
// a value of the wrong type or out of range (address above 65535, quantity
// above 255) is an error naming the key.
Result<PointDefinition> PointDefinitionFromJson(const util::Json& j);
Result<DeviceModel> DeviceModelFromJson(const util::Json& j);
Result<Vendor> VendorFromJson(const util::Json& j);

}  // namespace telvaro::model
