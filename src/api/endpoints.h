// The endpoint groups of the console API, one file each; SetupRouter
// registers them on the "/api" group. Internal to the api library.
#pragma once

#include <optional>
#include <string>

#include "api/routes.h"
#include "model/point_table.h"
#include "model/records.h"
#include "util/result.h"

namespace telvaro::pointtable { class Registry; }

namespace telvaro::api {

// vendor.cpp: GET /vendors, GET /models, GET /models/:id.
void registerModelRoutes(Routes& api);
// device_model_custom.cpp: GET /models/custom/list, GET/PUT/DELETE /models/:id/yaml.
void registerModelYamlRoutes(Routes& api);
// scenario.cpp: /scenarios: list, read, create, change, delete, copy.
void registerScenarioRoutes(Routes& api);
// schedule.cpp: /schedules: list, read, create, change, delete.
void registerScheduleRoutes(Routes& api);
// change_rule.cpp: /change-rules: list, read, create, change, delete.
void registerChangeRuleRoutes(Routes& api);
// station.cpp: /stations: list, read, create, change, delete.
void registerStationRoutes(Routes& api);
// weather.cpp: /weather-series: list, upload, read (with a preview of its
// samples), delete.
void registerWeatherRoutes(Routes& api);
// settings.cpp: GET/PUT /settings, GET /logs.
void registerSettingsRoutes(Routes& api);
// simclock.cpp: GET/PUT /sim-clock.
void registerClockRoutes(Routes& api);
// monitor.cpp: GET /monitor, GET /monitor/device-values.
void registerMonitorRoutes(Routes& api);
// alarm.cpp: GET/DELETE /alarms (a page with filters when asked), GET
// /alarms/tally, POST /alarms/ack, DELETE /alarms/:id.
void registerAlarmRoutes(Routes& api);
// forwarder.cpp: /forwarders: list, create, change, delete, start, stop,
// values, control, interrupt.
void registerForwarderRoutes(Routes& api);
// forward_mapping.cpp: /forwarders/:id/{mappings,all-points,available-points},
// binding points and whole devices; /mappings/:id: move, enable, delete.
void registerMappingRoutes(Routes& api);
// device.cpp: /devices: list, read, create, change, delete, start, stop,
// interrupt.
void registerDeviceRoutes(Routes& api);
// config_io.cpp: POST /config/export, POST /config/import.
void registerConfigIORoutes(Routes& api);
// script.cpp: recording, stored scripts and playback under /scripts.
void registerScriptRoutes(Routes& api);
// device_kind.cpp: GET /device-kinds.
void registerDeviceKindRoutes(Routes& api);
// sheets.cpp: point tables and forwarders' register maps as spreadsheets:
// POST /models/custom/import/preview, POST /models/custom/import, GET
// /models/:id/points, GET /forwarders/:id/map.
void registerSheetRoutes(Routes& api);

// device_model_custom.cpp: registers a point-table document at once and
// stores it as the custom table `id` (what PUT /models/:id/yaml does);
// the stored row, or the failure's text ("点表未初始化", "yaml 校验失败: ...",
// "型号解析后不存在", "保存失败: ...").
Result<model::DeviceModelCustom> saveCustomTable(const Services& svc, const std::string& id,
                                                 const std::string& yamlContent);
// history.cpp: GET /devices/:uuid/history, GET /monitor/plant-history.
void registerHistoryRoutes(Routes& api);

// The definition of the point with value key `field` in the model `modelID`;
// nothing when the registry, the model or the point is missing.
std::optional<model::PointDefinition> findPointDefinition(const pointtable::Registry* registry,
                                                          const std::string& modelID, const std::string& field);

}  // namespace telvaro::api
