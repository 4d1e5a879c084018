/*
 * Fills and serves an in-memory catalogue of device models and their vendors. Every source, be it
 * a file tree, stored rows or a single document, is parsed by parseYamlContent and registered by
 * applyModelFile, which needs the exclusive lock. What it registered is carried out of the locked
 * block and logged afterwards. Readers take the shared lock just long enough to copy shared
 * pointers, then use the records without it.
 */
#include "pointtable/registry.h"

#include <mutex>

#include "logger/logger.h"
#include "util/strings.h"

// Declares telvaro_embed_pointtables(), which BuiltinTree calls for the embedded files.
TELVARO_DECLARE_EMBED(pointtables);

namespace telvaro::pointtable {
namespace {

using logger::Int;
using logger::L;
using logger::Str;

// Display names of the known vendors; any other vendor shows its ID.
struct VendorName {
  const char* id;
  const char* name;
};
constexpr VendorName kVendorNames[] = {
    {"acrel", "安科瑞"},
    {"sungrow", "阳光电源"},
    {"jinzhou_sunshine", "锦州阳光"},
};

bool isTableFile(const std::string& name) {
  // Lower-casing first lets "A.YML" count as a table file.
  std::string lower = util::ToLower(name);
  auto endsWith = [&](std::string_view suffix) {
    // The size test must come first: for a name shorter than the suffix the unsigned subtraction
    // would wrap and compare would throw. For "a.yml" and ".yml" the comparison starts at 5 - 4 =
    // 1 and matches.
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return endsWith(".yaml") || endsWith(".yml");
}

}  // namespace

std::string VendorDisplayName(const std::string& vendorID) {
  for (const auto& v : kVendorNames) {
    if (vendorID == v.id) return v.name;
  }
  return vendorID;
}

// Only files exactly two folders deep are considered. The lock is taken anew for each file, so a
// concurrent reader can see a partly loaded catalogue.
Status Registry::LoadAll(const util::FileTree& tree) {
  for (const auto& typeEntry : tree.List("")) {
    if (!typeEntry.is_dir) continue;
    const std::string& typeDir = typeEntry.name;
    for (const auto& vendorEntry : tree.List(typeDir)) {
      if (!vendorEntry.is_dir) continue;
      const std::string vendorDir = typeDir + "/" + vendorEntry.name;
      for (const auto& fileEntry : tree.List(vendorDir)) {
        if (fileEntry.is_dir || !isTableFile(fileEntry.name)) continue;
        const std::string path = vendorDir + "/" + fileEntry.name;
        if (auto s = loadOne(tree, path); !s) {
          return s.error().Wrap(util::Sprintf("加载点表 %s 失败: ", path.c_str()));
        }
      }
    }
  }
  // These are totals for the whole registry, including entries registered before this call. Both
  // counters take the lock themselves, so it must not be held here.
  L().Info("点表加载完成", {Int("vendors", static_cast<int64_t>(VendorCount())),
                            Int("models", static_cast<int64_t>(ModelCount()))});
  return {};
}

Status Registry::loadOne(const util::FileTree& tree, const std::string& path) {
  const std::string_view* data = tree.Find(path);
  if (data == nullptr) return Error("open " + path + ": file does not exist", ErrCode::kIO);
  auto parsed = parseYamlContent(*data);
  if (!parsed) return parsed.error();
  // Checked before registering, because the model ID becomes the map key.
  if (parsed->ModelID.empty()) return Error("model_id 为空", ErrCode::kInvalid);
  Applied applied;
  {
    // Parsing is already done, so readers wait only for the map update.
    std::unique_lock lock(mu_);
    applied = applyModelFile(*parsed, "default");
  }
  logApplied(applied);
  return {};
}

Registry::Applied Registry::applyModelFile(const ModelFile& f, const std::string& source) {
  // The first table seen for a vendor fixes its name and type. A later table with another
  // vendor_name or type adds its model but leaves the vendor as it is.
  if (vendors_.find(f.VendorID) == vendors_.end()) {
    auto v = std::make_shared<model::Vendor>();
    v->ID = f.VendorID;
    v->Name = f.VendorName.empty() ? VendorDisplayName(f.VendorID) : f.VendorName;
    v->Type = f.Type;
    vendors_.emplace(f.VendorID, std::move(v));
  }
  auto m = std::make_shared<const model::DeviceModel>(toDeviceModel(f));
  // The point count is taken here because the next statement moves the pointer out of m.
  Applied a{f.ModelID, f.VendorID, source, m->Points.size()};
  // Replaces a model with the same ID. Holders of the old pointer keep the old model.
  models_[f.ModelID] = std::move(m);
  return a;
}

void Registry::logApplied(const Applied& a) {
  // Skips building the log fields when debug output is off.
  if (!L().Enabled(logger::Level::kDebug)) return;
  L().Debug("加载型号点表", {Str("model", a.model), Str("vendor", a.vendor), Str("source", a.source),
                             Int("points", static_cast<int64_t>(a.points))});
}

Status Registry::LoadFromDB(const std::vector<DBModelItem>& items) {
  std::vector<Applied> applied;
  applied.reserve(items.size());
  {
    // Held for the whole batch, so readers see the catalogue either before these rows or after all
    // of them. When two rows give the same model ID, the later one wins.
    std::unique_lock lock(mu_);
    for (const auto& item : items) {
      auto parsed = parseYamlContent(item.YamlContent);
      if (!parsed) continue;  // an unreadable stored table is skipped; the others load
      ModelFile& f = *parsed;
      // For example, a document with model_id "B" stored in row "A" is registered as "A".
      if (!f.ModelID.empty() && f.ModelID != item.ID) f.ModelID = item.ID;  // the row ID wins
      applied.push_back(applyModelFile(f, item.Source));
    }
  }
  for (const auto& a : applied) logApplied(a);
  if (!items.empty()) L().Info("从DB加载自定义型号", {Int("count", static_cast<int64_t>(items.size()))});
  return {};
}

std::vector<std::shared_ptr<const model::Vendor>> Registry::ListVendors(const std::string& devType) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const model::Vendor>> out;
  // Reserves for the case in which no vendor is filtered out.
  out.reserve(vendors_.size());
  for (const auto& [id, v] : vendors_) {
    if (devType.empty() || v->Type == devType) out.push_back(v);
  }
  return out;
}

std::vector<std::shared_ptr<const model::DeviceModel>> Registry::ListModels(const std::string& vendorID,
                                                                            const std::string& devType) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const model::DeviceModel>> out;
  for (const auto& [id, m] : models_) {
    // The two filters combine: a model must pass both, and an empty argument switches its filter
    // off.
    if (!vendorID.empty() && m->VendorID != vendorID) continue;
    // By the model's own type: one maker may make several kinds (a generic
    // maker of combiner boxes, converters and batteries).
    if (!devType.empty() && m->Type != devType) continue;
    out.push_back(m);
  }
  return out;
}

// The pointer is copied under the lock, so a caller can go on using the model even if ReloadModel
// replaces it meanwhile.
std::shared_ptr<const model::DeviceModel> Registry::GetModel(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = models_.find(id);
  return it == models_.end() ? nullptr : it->second;
}

std::shared_ptr<const model::Vendor> Registry::GetVendor(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = vendors_.find(id);
  return it == vendors_.end() ? nullptr : it->second;
}

Result<std::string> Registry::ExportYaml(const std::string& modelID) const {
  auto m = GetModel(modelID);  // the model is immutable: write it without the lock
  if (!m) return Error(util::Sprintf("型号不存在: %s", modelID.c_str()), ErrCode::kNotFound);
  return writeModelYaml(*m);
}

Status Registry::ReloadModel(const std::string& yamlText, const std::string& source) {
  // Unlike LoadFromDB, a document that does not parse is an error here. Both checks run before the
  // lock is taken, so a refused document leaves the catalogue unchanged.
  auto parsed = parseYamlContent(yamlText);
  if (!parsed) return parsed.error().Wrap("yaml 解析失败: ");
  if (parsed->ModelID.empty()) return Error("model_id 不能为空", ErrCode::kInvalid);
  Applied applied;
  {
    std::unique_lock lock(mu_);
    applied = applyModelFile(*parsed, source);
  }
  logApplied(applied);
  // Counts the document's `points` only; config points are not included.
  L().Info("热重载型号", {Str("model", parsed->ModelID), Int("points", static_cast<int64_t>(parsed->Points.size()))});
  return {};
}

// Takes the shared lock itself; std::shared_mutex is not recursive, so a caller must not already
// hold mu_.
size_t Registry::VendorCount() const {
  std::shared_lock lock(mu_);
  return vendors_.size();
}

size_t Registry::ModelCount() const {
  std::shared_lock lock(mu_);
  return models_.size();
}

util::FileTree BuiltinTree() { return util::FileTree(telvaro_embed_pointtables()); }

Result<std::unique_ptr<Registry>> LoadBuiltin() {
  auto reg = std::make_unique<Registry>();
  // On failure the partly filled registry is destroyed with reg, so the caller gets either a
  // complete one or the error.
  if (Status s = reg->LoadAll(BuiltinTree()); !s) return s.error();
  return reg;
}

}  // namespace telvaro::pointtable
