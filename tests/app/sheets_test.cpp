// Point tables and register maps as spreadsheets over HTTP: a CSV point
// table previewed (its bad row named), refused while bad, stored once
// fixed, and exported back as XLSX; the exported maps of a running Modbus
// gateway, a native-layout Modbus slave and an IEC 104 slave checked row by
// row against what libmodbus and the test IEC 104 master read from them.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <modbus.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "forwarder/modbus/codec.h"
#include "forwarder/modbus_master.h"
#include "forwarder_iec104/master.h"
#include "pointtable/sheet_format.h"
#include "sheet/sheet.h"
#include "util/base64.h"

namespace {

using namespace telvaro::testing;
namespace t104 = telvaro::iec104test;

// A maker's meter table: two input registers, 32-bit holding registers and
// one writable setting.
const char* kMeterCsv =
    "地址,名称,字段,数据类型,倍率,单位,读写,寄存器表\n"
    "1,A相电压,ua,uint16,0.1,V,只读,输入寄存器\n"
    "2,A相电流,ia,uint16,0.01,A,只读,输入寄存器\n"
    "3,总有功功率,p,int32,0.001,kW,只读,保持寄存器\n"
    "5,正向有功电能,ep_positive,uint32,0.01,kWh,只读,保持\n"
    "7,电压变比,pt,uint16,1,,读写,保持寄存器\n";

// Shares the meter table's upload and a few lookups between the two tests. The table is posted
// under the fixed model id sheet_meter, so both tests find it again by that id.
class SheetsAppTest : public AppTest {
 protected:
  // The body is joined from strings. The table goes in as base64, so its line breaks and Chinese
  // text need no JSON escaping; the file name goes in as it is and must hold no quote or
  // backslash.
  Json importBody(const std::string& file, const std::string& fileName, const std::string& extra = "") {
    return Json::parse(R"({"file":")" + telvaro::util::Base64Encode(file) + R"(","file_name":")" + fileName +
                       R"(","model":{"model_id":"sheet_meter","vendor_id":"acme","vendor_name":"某表计厂","type":"meter")" +
                       extra + "}}");
  }
  // ASSERT_EQ works only in a function that returns void, and it leaves only this helper: after a
  // failed import the calling test goes on.
  void importMeter() {
    Json j = call("POST", "/api/models/custom/import", importBody(kMeterCsv, "meter.csv").dump());
    ASSERT_EQ(j["code"], 0) << j.dump();
  }
  // The cached value of a device's field (NaN when none).
  double value(const Json& values, const std::string& dev, const std::string& field) {
    // Both keys are checked first, because operator[] on a const Json must not be given a missing
    // key. A caller's "greater than" test is false for NaN, so a device without a value yet counts
    // as not ready.
    if (!values.contains(dev) || !values[dev].contains(field)) return NAN;
    return values[dev][field]["value"].get<double>();
  }
  std::string scenario() {
    return data("POST", "/api/scenarios", R"({"name":"稳定","dev_type":"inverter","params":{"smoothing":1,"noise":0}})")
        .value("id", "");
  }
};

// The order matters: the refusals come before the good import, so the lookup can show that nothing
// was stored, and "exists" goes from false in the first preview to true in the last.
TEST_F(SheetsAppTest, APointTableIsPreviewedStoredAndExported) {
  start();
  // One bad row among good ones: the preview names it, the import refuses.
  std::string bad = kMeterCsv;
  // find stops at the first "int32", which is the data type of point p on the fourth line of the
  // file. The "uint32" of the energy row also contains it but comes later and stays valid.
  bad.replace(bad.find("int32"), 5, "double");
  Json pre = data("POST", "/api/models/custom/import/preview", importBody(bad, "meter.csv").dump());
  EXPECT_EQ(pre["header_row"], 1);
  // Columns count from 0, unlike header_row, which counts from 1: the address heading is column 0
  // and the register table column 7.
  EXPECT_EQ(pre["mapping"], (Json{{"address", 0}, {"name", 1}, {"field", 2}, {"data_type", 3}, {"scale", 4},
                                  {"unit", 5}, {"writable", 6}, {"register", 7}}));
  EXPECT_EQ(pre["total"], 5);
  EXPECT_EQ(pre["invalid"], 1);
  // "row" is the line in the file, header included: index 2 is the third data row, and 1 header
  // line + 3 = 4. The import's refusal names the same number.
  EXPECT_EQ(pre["rows"][2]["row"], 4);
  EXPECT_EQ(pre["rows"][2]["errors"], Json::array({"未知数据类型: double"}));
  EXPECT_EQ(pre["rows"][0]["point"]["register"], "input");
  EXPECT_EQ(pre["model"]["model_id"], "sheet_meter");
  EXPECT_EQ(pre["exists"], false);
  // A bad row is reported in its own "errors" only; this list for the table as a whole stays
  // empty.
  EXPECT_EQ(pre["errors"], Json::array());
  expectRefused("POST", "/api/models/custom/import", importBody(bad, "meter.csv").dump(),
                "导入失败: 1 行无效, 第 4 行: 未知数据类型: double");
  EXPECT_EQ(call("GET", "/api/models/sheet_meter")["code"], -1) << "nothing stored";
  // The model's own keys are checked too.
  Json noType = importBody(kMeterCsv, "meter.csv");
  noType["model"]["type"] = "toaster";
  Json refused = call("POST", "/api/models/custom/import", noType.dump());
  EXPECT_EQ(refused["code"], -1);
  // Only the start of the message is compared, so the text after it can change without breaking
  // the test.
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("导入失败: 设备类型必须为 ")) << refused.dump();
  expectRefused("POST", "/api/models/custom/import/preview", R"({"file":"***"})", "file 不是有效的 base64");
  // "PK\x03\x04" is the signature a ZIP file, and so an XLSX, starts with. No file name is sent,
  // so the XLSX error has to come from the content itself.
  expectRefused("POST", "/api/models/custom/import/preview", R"({"file":")" + telvaro::util::Base64Encode("PK\x03\x04junk") + R"("})",
                "文件读取失败: 不是有效的 XLSX 文件: 文件太短");

  Json ok = call("POST", "/api/models/custom/import", importBody(kMeterCsv, "meter.csv").dump());
  ASSERT_EQ(ok["code"], 0) << ok.dump();
  EXPECT_EQ(ok["message"], "导入成功，已热加载");
  EXPECT_EQ(ok["data"]["points"], 5);
  Json model = data("GET", "/api/models/sheet_meter");
  EXPECT_EQ(model["type"], "meter");
  ASSERT_EQ(model["points"].size(), 5u);
  bool listed = false;
  // The import named the vendor beside the model, so the vendor list must now hold acme under that
  // name. listed stays false when acme is absent, and also when its name differs.
  for (const auto& v : data("GET", "/api/vendors"))
    if (v["id"] == "acme") listed = v["name"] == "某表计厂";
  EXPECT_TRUE(listed) << "the maker gets its name";

  // Exported as XLSX it reads back as the same points, and the file alone
  // (its model keys included) imports again.
  HttpReply x = raw("GET", "/api/models/sheet_meter/points?format=xlsx");
  ASSERT_EQ(x.status, 200);
  EXPECT_EQ(x.Header("content-type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_NE(x.Header("content-disposition").find("attachment; filename=\"sheet_meter_"), std::string::npos);
  auto rows = telvaro::sheet::ReadXlsx(x.body);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  auto reading = telvaro::pointtable::ReadRows(*rows);
  ASSERT_TRUE(reading.ok());
  Json points = Json::array();
  for (const auto& p : reading.Points()) points.push_back(telvaro::model::ToJson(p));
  // Both sides are arrays, so the order of the points must survive the export as well as their
  // fields.
  EXPECT_EQ(points, model["points"]);
  Json again = data("POST", "/api/models/custom/import/preview",
                    Json{{"file", telvaro::util::Base64Encode(x.body)}, {"file_name", "x.xlsx"}}.dump());
  EXPECT_EQ(again["invalid"], 0);
  EXPECT_EQ(again["model"]["model_id"], "sheet_meter");
  EXPECT_EQ(again["model"]["vendor_name"], "某表计厂");
  EXPECT_EQ(again["exists"], true);

  HttpReply csv = raw("GET", "/api/models/sg110hx/points?format=csv");
  EXPECT_EQ(csv.Header("content-type"), "text/csv; charset=utf-8");
  // Looking for the whole line pins the order of the twelve exported columns as well as the values
  // of this point.
  EXPECT_NE(csv.body.find("5076,有功调节设定值,active_set,uint32,2,CDAB,1,否,W,读写,control,保持寄存器"), std::string::npos);
  expectRefused("GET", "/api/models/sg110hx/points?format=pdf", "", "format 只能是 csv 或 xlsx");
  expectRefused("GET", "/api/models/nope/points", "", "型号不存在");
}

TEST_F(SheetsAppTest, ExportedMapsMatchWhatTheSlavesAnswer) {
  start();
  importMeter();
  // Pins the simulated time to noon whatever the hour of the test run, before the devices start;
  // the wait further down needs the inverter's active_power above 1000.
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})");
  const std::string inv = data("POST", "/api/devices",
                               R"({"name":"逆变器1","model_id":"sg110hx","station_id":"station_default","scenario_id":")" +
                                   scenario() + R"("})")["uuid"];
  const std::string meter = createDevice("表计1", "sheet_meter");
  for (const auto& d : {inv, meter}) data("POST", "/api/devices/" + d + "/start");

  // A native-layout slave for the inverter (input and holding registers at
  // the maker's addresses), a packed gateway with the meter under unit 5
  // (holding registers only), an IEC 104 slave with both.
  const uint16_t nativePort = freePort(), gatewayPort = freePort(), iecPort = freePort();
  const std::string native = data("POST", "/api/forwarders",
                                  R"({"name":"原生","register_layout":"native","listen_port":)" +
                                      std::to_string(nativePort) + "}")["id"];
  const std::string gateway = data("POST", "/api/forwarders",
                                   R"({"name":"网关","unit_mode":"per_device","listen_port":)" +
                                       std::to_string(gatewayPort) + "}")["id"];
  const std::string iec = data("POST", "/api/forwarders",
                               R"({"name":"远动","protocol":"iec104","listen_port":)" + std::to_string(iecPort) + "}")["id"];
  data("POST", "/api/forwarders/" + native + "/mappings/device-all", R"({"device_uuid":")" + inv + R"("})");
  data("POST", "/api/forwarders/" + gateway + "/mappings/device-all", R"({"device_uuid":")" + meter + R"("})");
  // The rows counted under unit 5 at the end of the Modbus part depend on this number.
  data("PUT", "/api/forwarders/" + gateway + "/devices/" + meter + "/unit", R"({"unit":5})");
  for (const auto& d : {inv, meter})
    data("POST", "/api/forwarders/" + iec + "/mappings/device-all", R"({"device_uuid":")" + d + R"("})");
  // One object in interrogation group 3 with its own deadband.
  for (const auto& m : data("GET", "/api/forwarders/" + iec + "/mappings"))
    if (m["device_uuid"] == inv && m["point_field"] == "active_power")
      data("PUT", "/api/mappings/" + m["mapping_id"].get<std::string>() + "/iec104",
           R"({"asdu_type":0,"iec_group":3,"deadband":2})");
  // The slaves start once their mappings, the unit and the interrogation group are all in place.
  for (const auto& f : {native, gateway, iec}) data("POST", "/api/forwarders/" + f + "/start");
  // A missing active_power is NaN and fails the comparison by itself; ua has no threshold and
  // needs the explicit NaN check.
  ASSERT_TRUE(eventually([&] {
    Json v = deviceValues();
    return value(v, inv, "active_power") > 1000 && !std::isnan(value(v, meter, "ua"));
  }));

  // Modbus: every row read where and how the map says gives the device's
  // value; writable rows take a write, the others refuse it.
  std::map<std::string, std::string> deviceOf = {{inv, "逆变器1"}, {meter, "表计1"}};
  // Both counts run over the two Modbus slaves together and are checked after the loop.
  std::size_t inputRows = 0, units5 = 0;
  for (const auto& [fwd, port] : {std::pair{native, nativePort}, std::pair{gateway, gatewayPort}}) {
    SCOPED_TRACE(fwd);
    Json map = data("GET", "/api/forwarders/" + fwd + "/map");
    EXPECT_EQ(map["running"], true);
    ASSERT_FALSE(map["rows"].empty());
    // The CSV holds the same rows under the Chinese headers.
    HttpReply csv = raw("GET", "/api/forwarders/" + fwd + "/map?format=csv");
    auto sheetRows = telvaro::sheet::ParseCsv(csv.body);
    ASSERT_TRUE(sheetRows.ok());
    ASSERT_EQ(sheetRows->size(), map["rows"].size() + 1);
    EXPECT_EQ((*sheetRows)[0][0], "单元地址");
    Master master(port);
    ASSERT_TRUE(master.connected());
    // Returning true ends the polling, both when every row matched and when a failure that another
    // try cannot mend has already been recorded. Only a differing value returns false and reads
    // everything again, with fresh device values.
    bool matched = eventually([&] {
      Json values = deviceValues();
      // Index 0 is the CSV header. row is already advanced when the message prints it, so it is
      // the line in the file: the first data row, index 1, is reported as row 2.
      std::size_t row = 1;
      for (const auto& r : map["rows"]) {
        const auto& cells = (*sheetRows)[row++];
        if (cells[1] != std::to_string(r["address"].get<int>()) || cells[0] != std::to_string(r["unit_id"].get<int>())) {
          ADD_FAILURE() << "csv row " << row << " differs";
          return true;
        }
        // One map can hold rows of several units, so the unit is set before each read.
        master.setUnit(r["unit_id"]);
        // Function 4 reads input registers; rows with another function are read as holding
        // registers.
        const bool input = r["function"] == 4;
        auto got = input ? master.inputs(r["address"], r["quantity"]) : master.read(r["address"], r["quantity"]);
        if (got.err != 0) {
          ADD_FAILURE() << r.dump() << ": " << modbus_strerror(got.err);
          return true;
        }
        const std::string type = r["data_type"], order = r["byte_order"];
        // The decoding uses nothing but the row's own type, byte order and scale, so a wrong
        // export shows up as a wrong value.
        const telvaro::forwarder::modbus::RegisterFormat fmt{type, order, r["scale"].get<double>()};
        const double decoded = telvaro::forwarder::modbus::Decode(got.regs, fmt).value();
        // Such a row has still been read and decoded by now; only the comparison with a device
        // value is left out.
        if (r["device_id"] == "") continue;  // the simulated time: checked by its own tests
        EXPECT_EQ(r["device"], deviceOf[r["device_id"].get<std::string>()]);
        const double want = value(values, r["device_id"], r["field"]);
        // The expected value takes the same trip through the registers, so it loses the same
        // digits: 230.16 at scale 0.1 cannot come back whole. A point with no cached value is
        // expected to read as 0.
        const double expect = telvaro::forwarder::modbus::Decode(
                                  telvaro::forwarder::modbus::Encode(std::isnan(want) ? 0 : want, fmt).value(), fmt)
                                  .value();
        if (std::abs(decoded - expect) > 1e-9) return false;  // a tick in between: read again
      }
      return true;
    });
    EXPECT_TRUE(matched) << map["rows"].dump();
    // Writing waits until the values have been compared, so it cannot disturb them. Input
    // registers are counted and then skipped, as Modbus has no function that writes them.
    for (const auto& r : map["rows"]) {
      inputRows += r["function"] == 4;
      units5 += r["unit_id"] == 5;
      if (r["function"] == 4 || r["device_id"] == "") continue;
      master.setUnit(r["unit_id"]);
      const int addr = r["address"];
      // The registers just read are written back unchanged and in one request, so a point of two
      // registers is written whole and the request asks for no new value.
      auto now = master.read(addr, r["quantity"]);
      ASSERT_EQ(now.err, 0);
      const int err = master.writeMany(addr, now.regs);
      EXPECT_EQ(err == 0, r["writable"].get<bool>()) << r.dump() << ": " << modbus_strerror(err);
    }
  }
  EXPECT_EQ(inputRows, 30u) << "the inverter's measurements; a packed map has no input registers";
  // All 5 meter points count, including the two its table puts in input registers, because the
  // packed gateway serves them as holding registers.
  EXPECT_EQ(units5, 5u + 3u) << "the meter's points and the system registers under unit 5";

  // IEC 104: a general interrogation answers every object of the map with
  // its type; group 3 answers only its own.
  Json map = data("GET", "/api/forwarders/" + iec + "/map");
  const std::vector<std::string> iecColumns = {"ioa",       "type_id", "type",  "group", "deadband", "data_type", "unit",
                                               "device_id", "device",  "field", "point", "writable", "commands"};
  std::vector<std::string> keys;
  for (const auto& c : map["columns"]) keys.push_back(c["key"].get<std::string>());
  // Comparing lists also fixes the order of the columns.
  EXPECT_EQ(keys, iecColumns);
  t104::Master master(iecPort);
  ASSERT_TRUE(master.connected());
  // An IEC 104 slave sends no data before STARTDT is confirmed; 0x0B is that confirmation.
  master.StartDt();
  auto con = master.Next();
  ASSERT_TRUE(con && con->kind == 'U' && con->u == 0x0B);
  // The qualifier sent is also the cause the answers carry, 20 for the whole station and 20 + n
  // for group n. Filtering on it drops spontaneous values that arrive in between. Collection ends
  // at the activation termination, or when no further ASDU comes.
  auto interrogate = [&](std::uint8_t qoi) {
    std::map<std::uint32_t, std::pair<std::uint8_t, t104::Object>> objects;
    master.I(t104::Master::Command(t104::kInterrogation, t104::kAct, 1, 0, {qoi}));
    while (auto a = master.NextAsdu()) {
      if (a->type == t104::kInterrogation && a->cause == t104::kActTerm) break;
      if (a->cause == qoi)
        for (const auto& o : a->objs) objects[o.ioa] = {a->type, o};
    }
    return objects;
  };
  // As in the Modbus part, true also ends the polling after a recorded failure, and false means
  // the values moved in between.
  bool matched = eventually([&] {
    auto objects = interrogate(t104::kInroGen);
    Json values = deviceValues();
    // With equal counts and each row found by its address, the slave cannot have answered an
    // object the map lacks.
    if (objects.size() != map["rows"].size()) {
      ADD_FAILURE() << objects.size() << " objects, " << map["rows"].size() << " rows";
      return true;
    }
    for (const auto& r : map["rows"]) {
      auto it = objects.find(r["ioa"].get<std::uint32_t>());
      if (it == objects.end() || it->second.first != r["type_id"]) {
        ADD_FAILURE() << r.dump();
        return true;
      }
      const double want = value(values, r["device_id"], r["field"]);
      const t104::Object& o = it->second.second;
      const double got = r["type_id"] == 1 ? (o.e[0] & 1) : r["type_id"] == 11 ? o.i16() : o.f();
      // The expected value is brought to what each type can carry: a single point turns 3 into 1,
      // a scaled value turns 12.6 into 13, and the rest are narrowed to a 32-bit float.
      const double expect = r["type_id"] == 1 ? (want != 0) : r["type_id"] == 11 ? std::round(want) : static_cast<float>(want);
      // The tolerance is 1e-6 up to a magnitude of 1 and grows with the value beyond it: 0.1 at
      // 100000.
      if (std::abs(got - expect) > 1e-6 * std::max(1.0, std::abs(expect))) return false;
    }
    return true;
  });
  EXPECT_TRUE(matched);
  std::size_t signals = 0;
  for (const auto& r : map["rows"]) {
    signals += r["type"] == "M_SP_NA_1";
    if (r["field"] == "active_power" && r["device_id"] == inv) {
      EXPECT_EQ(r["group"], 3);
      EXPECT_EQ(r["deadband"], 2);
    } else {
      // Group 0 on the other rows shows that the setting reached one mapping only.
      EXPECT_EQ(r["group"], 0);
    }
  }
  EXPECT_EQ(signals, 3u) << "the inverter's work status, fault code and limit status";
  auto group3 = interrogate(20 + 3);
  // Has to be fatal, because the loop below dereferences begin(), which an empty map does not
  // allow.
  ASSERT_EQ(group3.size(), 1u);
  for (const auto& r : map["rows"])
    if (r["group"] == 3) EXPECT_EQ(group3.begin()->first, r["ioa"]);

  HttpReply xlsx = raw("GET", "/api/forwarders/" + iec + "/map?format=xlsx");
  auto sheet = telvaro::sheet::ReadXlsx(xlsx.body);
  ASSERT_TRUE(sheet.ok());
  // One row more than the map, for the header; sheet row 1 is therefore map row 0, and its address
  // must come back as plain integer text.
  ASSERT_EQ(sheet->size(), map["rows"].size() + 1);
  EXPECT_EQ((*sheet)[0][0], "信息体地址");
  EXPECT_EQ((*sheet)[1][0], std::to_string(map["rows"][0]["ioa"].get<int>()));
  expectRefused("GET", "/api/forwarders/nope/map", "", "转发器不存在");
  // The map also accepts json as a format, so this refusal names three formats where the point
  // table's names two.
  expectRefused("GET", "/api/forwarders/" + iec + "/map?format=doc", "", "format 只能是 json、csv 或 xlsx");
}

}  // namespace
