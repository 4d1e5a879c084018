// The point-table document: one device model per YAML text.
//
// Top-level keys: vendor_id, vendor_name, model_id, series, name, type, default_pt,
// default_ct, rated_power, rated_energy (Wh, storage kinds), points, config_points.
// Point keys: name, field,
// address, quantity, dataType, byteOrder, scale, signed, unit, writable,
// category and, optionally, register: "input" for a point the real device
// holds in its input registers (function 04), "holding" (the default) for
// one in its holding registers; any other value is an error. Missing keys
// read as empty / 0 / false; unknown keys are ignored; integers may be
// decimal or "0x" hexadecimal (a leading 0 means octal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/point_table.h"
#include "util/result.h"

namespace telvaro::pointtable {

// One decoded document, before it becomes a model.
struct ModelFile {
  std::string VendorID;  // vendor_id
  // vendor_name: the maker's display name (for a maker the program's table
  // of known makers lacks); read only: the model does not keep it.
  std::string VendorName;
  std::string ModelID;   // model_id
  std::string Series;
  std::string Name;
  std::string Type;
  int64_t DefaultPT = 0;
  int64_t DefaultCT = 0;
  int64_t RatedPower = 0;
  int64_t RatedEnergy = 0;  // rated_energy, Wh (storage); 0: none
  std::vector<model::PointDefinition> Points;        // points
  std::vector<model::PointDefinition> ConfigPoints;  // config_points
};

// Decodes one document. A value that does not fit its field (address above
// 65535, quantity above 255, text where a number belongs, a list where a text
// belongs) or a syntax error fails with the YAML reader's own message. An
// empty model_id is not checked here.
Result<ModelFile> parseYamlContent(std::string_view text);

// The model as a model (points followed by config points).
model::DeviceModel toDeviceModel(const ModelFile& f);

// The model written back as a block-style document: all ten top-level keys,
// every point with all eleven keys (and "register: input" for an input
// register), all points under `points` and an empty
// `config_points`; `vendorName`, when not empty, as vendor_name after
// vendor_id. Fails only when the YAML writer reports an error.
Result<std::string> writeModelYaml(const model::DeviceModel& m, std::string_view vendorName = {});

}  // namespace telvaro::pointtable
