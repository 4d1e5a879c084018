// JSON forms of the records in model/records.h.
//
// ToJson writes every field, keys in declaration order, timestamps as RFC 3339
// text; encode the result with util::Encode. FromJson reads an object: a
// missing or null key leaves the field as it was, a value of the wrong type
// (or a number out of the field's range, or a bad timestamp) is an error
// naming the key. Unknown keys are ignored.
#pragma once

#include "model/records.h"
#include "util/json.h"
#include "util/result.h"

namespace telvaro::model {

util::Json ToJson(const Station& v);
util::Json ToJson(const WeatherSeries& v);
util::Json ToJson(const Scenario& v);
util::Json ToJson(const TimeSlot& v);
util::Json ToJson(const Schedule& v);
util::Json ToJson(const ThresholdItem& v);
util::Json ToJson(const ChangeRule& v);
util::Json ToJson(const Script& v);
util::Json ToJson(const Step& v);
util::Json ToJson(const DeviceInstance& v);
util::Json ToJson(const DevicePoint& v);
util::Json ToJson(const ForwardMapping& v);
util::Json ToJson(const Forwarder& v);
util::Json ToJson(const DeviceModelCustom& v);
util::Json ToJson(const DeviceCounterValue& v);
util::Json ToJson(const SystemConfig& v);
util::Json ToJson(const ConfigBundle& v);
util::Json ToJson(const ImportResult& v);
util::Json ToJson(const PointWithDevice& v);
util::Json ToJson(const DevicePointWithStatus& v);

// The stored JSON form of a forwarder's parameters (its "params" column):
// {"modbus": {unit_mode, unbound_no_answer, rtu_baud, register_layout},
//  "iec104": {k, w, t0, t1, t2, t3, cyclic, deadband},
//  "link_faults": {...}} (link_faults left out when there are none). Reading
// leaves what a key does not give as it was; a value of the wrong type is an
// error naming the key.
util::Json ParamsJson(const ForwarderParams& v);
Status ParamsFromJson(const util::Json& j, ForwarderParams& out);

Status FromJson(const util::Json& j, Station& out);
Status FromJson(const util::Json& j, WeatherSeries& out);
Status FromJson(const util::Json& j, Scenario& out);
Status FromJson(const util::Json& j, TimeSlot& out);
Status FromJson(const util::Json& j, Schedule& out);
Status FromJson(const util::Json& j, ThresholdItem& out);
Status FromJson(const util::Json& j, ChangeRule& out);
Status FromJson(const util::Json& j, Script& out);
Status FromJson(const util::Json& j, Step& out);
Status FromJson(const util::Json& j, DeviceInstance& out);
Status FromJson(const util::Json& j, DevicePoint& out);
Status FromJson(const util::Json& j, ForwardMapping& out);
Status FromJson(const util::Json& j, Forwarder& out);
Status FromJson(const util::Json& j, DeviceModelCustom& out);
Status FromJson(const util::Json& j, DeviceCounterValue& out);
Status FromJson(const util::Json& j, SystemConfig& out);
Status FromJson(const util::Json& j, ConfigBundle& out);
Status FromJson(const util::Json& j, ImportResult& out);

// A configuration bundle as written by an export or a plant file: FromJson,
// except that a forward mapping without "enabled" (or with null) is enabled,
// the column's default. The one reader of bundles from outside (the import
// endpoint, --import at start).
Status BundleFromJson(util::Json j, ConfigBundle& out);

// A list of records as a JSON array.
template <class T>
util::Json ToJsonList(const std::vector<T>& list) {
  util::Json a = util::Json::array();
  for (const auto& v : list) a.push_back(ToJson(v));
  return a;
}

}  // namespace telvaro::model
