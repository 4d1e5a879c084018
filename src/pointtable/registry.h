// The model registry: the in-memory catalogue of device models and vendors
// built from point-table documents.
//
// At start the host makes one with `LoadBuiltin` (the tables compiled into
// the program), then hands it the stored custom tables (`LoadFromDB`); at run
// time `ReloadModel` replaces (or adds) one model at once. The host owns it
// and hands it to whoever looks models up.
//
// Ownership and lifetime: models and vendors are handed out as
// shared_ptr<const ...>. Nobody modifies them; a model replaced by a later
// registration stays valid for whoever still holds it. Nothing is ever
// removed, and a vendor, once created, never changes.
//
// Thread-safety: every method may be called from any thread. One
// reader-writer lock guards both maps; lookups and exports take it shared,
// registrations exclusively. Nothing else is called while it is held (log
// lines are written after it is released).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/point_table.h"
#include "pointtable/yaml_format.h"
#include "util/embed.h"
#include "util/result.h"

namespace telvaro::pointtable {

// One stored custom table handed to LoadFromDB.
struct DBModelItem {
  std::string ID;           // the stored row's ID: the model ID it was saved under
  std::string YamlContent;  // the document text
  std::string Source;       // the row's source label, logged only
};

// Display name of a vendor ID: the fixed table of known makers, else the ID.
std::string VendorDisplayName(const std::string& vendorID);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Loads every point table of `tree` (laid out as type/vendor/file), visiting
  // type folders, vendor folders and files by name, files ending in .yaml or
  // .yml only. A maker is named by the vendor_name of its first table, else
  // by the table of known makers (VendorDisplayName). Stops at
  // the first table that cannot be read or parsed or lacks a model_id:
  // "加载点表 <path> 失败: <cause>". Tables loaded before the failure stay.
  Status LoadAll(const util::FileTree& tree);

  // Registers stored custom tables in order, under one exclusive lock. A row
  // whose text does not parse is skipped; the row ID replaces a non-empty
  // model_id of its document. Always succeeds.
  Status LoadFromDB(const std::vector<DBModelItem>& items);

  // Vendors whose Type equals devType (all when empty). No fixed order.
  std::vector<std::shared_ptr<const model::Vendor>> ListVendors(const std::string& devType) const;

  // Models of vendorID (any when empty) whose vendor's Type equals devType
  // (any when empty). The type test uses the vendor's type, not the model's.
  // No fixed order.
  std::vector<std::shared_ptr<const model::DeviceModel>> ListModels(const std::string& vendorID,
                                                                    const std::string& devType) const;

  // Exact lookups; nullptr when absent.
  std::shared_ptr<const model::DeviceModel> GetModel(const std::string& id) const;
  std::shared_ptr<const model::Vendor> GetVendor(const std::string& id) const;

  // The model written back as a point-table document (all points under
  // `points`, `config_points` empty). Unknown ID: "型号不存在: <id>" (kNotFound).
  Result<std::string> ExportYaml(const std::string& modelID) const;

  // Parses one document and registers it under its own model_id at once.
  // "yaml 解析失败: <reader error>" or "model_id 不能为空" (both kInvalid).
  Status ReloadModel(const std::string& yamlText, const std::string& source);

  size_t VendorCount() const;
  size_t ModelCount() const;

 private:
  // What applyModelFile registered, for the log line written after unlocking.
  struct Applied {
    std::string model, vendor, source;
    size_t points = 0;
  };

  Status loadOne(const util::FileTree& tree, const std::string& path);
  // Caller holds mu_ exclusively.
  Applied applyModelFile(const ModelFile& f, const std::string& source);
  static void logApplied(const Applied& a);

  // Guards vendors_ and models_.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const model::Vendor>> vendors_;
  std::unordered_map<std::string, std::shared_ptr<const model::DeviceModel>> models_;
};

// The built-in point tables compiled into the program: each device kind's
// tables/<vendor>/<file> (engine/kinds/<kind>/tables) under the kind's name.
util::FileTree BuiltinTree();

// A new registry holding the built-in point tables; the first table that
// cannot be loaded fails it (see Registry::LoadAll).
Result<std::unique_ptr<Registry>> LoadBuiltin();

}  // namespace telvaro::pointtable
