// The forwarding store's device points: generated from the device's model.
#include "store/forwarding.h"

#include <memory>
#include <utility>

#include "pointtable/registry.h"
#include "store/forwarding_detail.h"
#include "store/rows.h"
#include "util/strings.h"
#include "util/uuid.h"

namespace telvaro::store {

using model::DevicePoint;
using model::DevicePointWithStatus;
using model::ForwardMapping;
using model::Forwarder;
using model::PointWithDevice;
using namespace forwarding_detail;

// Builds one point per definition of the model, in memory only, and gives each a fresh UUID, so
// two calls for the same device return different PointIDs. GenerateDevicePoints stores what this
// returns, and GenerateMissingPoints uses both to fill in devices that have no points at all. An
// unknown model or a missing registry is an error, while a model without definitions gives an
// empty list.
Result<std::vector<DevicePoint>> ForwardingStore::PointsOf(const std::string& deviceUUID,
                                                           const std::string& modelID) const {
  if (registry_ == nullptr) return Error("点表未初始化", ErrCode::kState);
  auto model = registry_->GetModel(modelID);
  if (!model) return Error("型号不存在: " + modelID, ErrCode::kNotFound);
  std::vector<DevicePoint> points;
  points.reserve(model->Points.size());
  for (const auto& def : model->Points) {
    DevicePoint p;
    p.DeviceUUID = deviceUUID;
    p.PointField = def.Field;
    p.PointID = util::NewUUID();
    p.PointName = def.Name;
    p.Category = def.Category;
    points.push_back(std::move(p));
  }
  return points;
}

// The batch form of PointsOf: it stores nothing either, and one unknown model fails the whole
// list. Points come out in the order of the devices, then of each model's definitions.
Result<std::vector<DevicePoint>> ForwardingStore::PointsOfDevices(const std::vector<model::DeviceInstance>& devices) const {
  if (registry_ == nullptr) return Error("点表未初始化", ErrCode::kState);
  std::vector<std::shared_ptr<const model::DeviceModel>> models;
  models.reserve(devices.size());
  size_t total = 0;
  for (const auto& d : devices) {
    // Neighbours with the same model share one registry lookup: models A, A, B, A cost three. The
    // shared pointer is pushed again for a repeat so that models[i] keeps belonging to devices[i].
    if (models.empty() || models.back()->ID != d.ModelID) {
      auto m = registry_->GetModel(d.ModelID);
      if (!m) return Error("型号不存在: " + d.ModelID, ErrCode::kNotFound);
      models.push_back(std::move(m));
    } else {
      models.push_back(models.back());
    }
    total += models.back()->Points.size();
  }
  // The first loop has counted the points, so ids and points have the same length and next indexes
  // both. With models of 3 and 2 points the total is 5, and the second device starts at next = 3.
  auto ids = util::NewSortedUUIDs(total);
  std::vector<DevicePoint> points(total);
  size_t next = 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    for (const auto& def : models[i]->Points) {
      DevicePoint& p = points[next];
      p.DeviceUUID = devices[i].UUID;
      p.PointField = def.Field;
      p.PointID = std::move(ids[next]);
      p.PointName = def.Name;
      p.Category = def.Category;
      ++next;
    }
  }
  return points;
}

Status ForwardingStore::GenerateDevicePoints(const std::string& deviceUUID, const std::string& modelID) {
  auto points = PointsOf(deviceUUID, modelID);
  if (!points) return points.error();
  if (points->empty()) return {};
  return Run(db_, [&](Conn& c) -> Status {
    // All points of a device are committed together. A device left with only some of them would be
    // passed over by GenerateMissingPoints, which selects devices without a single point.
    Tx tx(c);
    InsertMany(c, *points);
    tx.Commit();
    return {};
  });
}

// Returns the number of devices filled, not of points. Each device is stored in its own
// transaction, so after an error the earlier ones keep their points and a later call goes on with
// the rest.
Result<int64_t> ForwardingStore::GenerateMissingPoints() {
  auto bare = Run(db_, [](Conn& c) -> Result<std::vector<std::pair<std::string, std::string>>> {
    Stmt st(c,
            "SELECT \"uuid\", \"model_id\" FROM \"device_instances\" AS di WHERE NOT EXISTS "
            "(SELECT 1 FROM \"device_points\" AS dp WHERE dp.\"device_uuid\" = di.\"uuid\")");
    std::vector<std::pair<std::string, std::string>> out;
    while (st.Step()) out.emplace_back(st.Col(0).getString(), st.Col(1).getString());
    return out;
  });
  if (!bare) return bare.error();
  int64_t made = 0;
  for (const auto& [uuid, modelID] : *bare) {
    // Only a probe: GenerateDevicePoints builds its own list again, so the ids made here are never
    // stored.
    auto points = PointsOf(uuid, modelID);
    if (!points || points->empty()) continue;  // unknown model: nothing to generate from
    if (Status st = GenerateDevicePoints(uuid, modelID); !st) return st.error();
    ++made;
  }
  return made;
}

Result<std::optional<DevicePoint>> ForwardingStore::GetDevicePoint(const std::string& pointID) const {
  return Run(db_, [&](Conn& c) -> Result<std::optional<DevicePoint>> {
    return First<DevicePoint>(c, "\"point_id\" = ?", {pointID});
  });
}

Status ForwardingStore::DeleteDevicePoints(const std::string& deviceUUID) {
  return Run(db_, [&](Conn& c) -> Status {
    Exec(c, "DELETE FROM \"device_points\" WHERE \"device_uuid\" = ?", {deviceUUID});
    return {};
  });
}

Result<std::vector<DevicePoint>> ForwardingStore::ListAllDevicePoints() const {
  return Run(db_, [](Conn& c) -> Result<std::vector<DevicePoint>> { return Select<DevicePoint>(c, ""); });
}

}  // namespace telvaro::store
