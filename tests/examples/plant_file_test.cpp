// The example plant file: every IEC 104 object it maps can carry the values
// of its point (a scaled value holds -32768..32767 only; beyond that a master
// sees 32767 with the overflow flag).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "environment/series.h"
#include "pointtable/registry.h"
#include "util/json.h"

namespace telvaro {
namespace {

namespace fs = std::filesystem;

util::Json ReadExample(const std::string& name) {
  const char* src = std::getenv("TELVARO_SOURCE_DIR");
  EXPECT_NE(src, nullptr);
  std::ifstream in(fs::path(src ? src : ".") / "examples" / name);
  std::stringstream text;
  text << in.rdbuf();
  auto j = util::Parse(text.str());
  EXPECT_TRUE(j.ok()) << name;
  return j.ok() ? *j : util::Json::object();
}

// The engineering values a point of the table can take: its raw range times
// its scale.
std::pair<double, double> Range(const model::PointDefinition& p) {
  double lo = 0, hi = 0;
  const std::string& t = p.DataType;
  if (t == "int16") lo = -32768, hi = 32767;
  else if (t == "uint16") lo = 0, hi = 65535;
  else if (t == "int32") lo = -2147483648.0, hi = 2147483647.0;
  else if (t == "uint32") lo = 0, hi = 4294967295.0;
  else lo = -std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::max();
  const double s = p.Scale == 0 ? 1 : p.Scale;
  return s > 0 ? std::pair{lo * s, hi * s} : std::pair{hi * s, lo * s};
}

TEST(ExamplePlant, ScaledIecObjectsHoldTheirPointsValues) {
  auto reg = pointtable::LoadBuiltin();
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  const util::Json plant = ReadExample("plant-2mw.json");
  std::map<std::string, std::string> modelOf;  // device -> model
  for (const auto& d : plant["devices"]) modelOf[d["uuid"]] = d["model_id"];
  std::map<std::string, std::pair<std::string, std::string>> pointOf;  // point -> device, field
  for (const auto& p : plant["device_points"]) pointOf[p["point_id"]] = {p["device_uuid"], p["point_field"]};
  std::map<std::string, bool> iec;
  for (const auto& f : plant["forwarders"]) iec[f["id"]] = f["protocol"] == "iec104";
  int checked = 0;
  for (const auto& m : plant["forward_mappings"]) {
    if (!iec[m["forwarder_id"]]) continue;
    ++checked;
    if (m.value("asdu_type", 0) != 11) continue;  // M_ME_NB_1, scaled value
    const auto& [device, field] = pointOf[m["point_id"]];
    auto model = (*reg)->GetModel(modelOf[device]);
    ASSERT_TRUE(model) << modelOf[device];
    const model::PointDefinition* pd = model->FindPoint(field);
    ASSERT_NE(pd, nullptr) << field;
    const auto [lo, hi] = Range(*pd);
    EXPECT_GE(lo, -32768) << field << " of " << model->ID << " does not fit a scaled value";
    EXPECT_LE(hi, 32767) << field << " of " << model->ID << " does not fit a scaled value";
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace telvaro

namespace telvaro {
namespace {

// The example weather days read as a station would read them: a whole dated
// day at one sample a minute, dark at night, bright around noon.
TEST(ExampleWeather, DaysReadAsSeries) {
  const char* src = std::getenv("TELVARO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  int files = 0;
  for (const auto& e : fs::directory_iterator(fs::path(src) / "examples" / "weather")) {
    if (e.path().extension() != ".csv") continue;
    ++files;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    auto s = environment::Series::Parse(text.str());
    ASSERT_TRUE(s.ok()) << e.path() << ": " << s.error().message();
    EXPECT_TRUE(s->Dated());
    EXPECT_TRUE(s->HasTemp());
    EXPECT_EQ(s->Samples().size(), 1440u) << e.path();
    const auto midnight = s->At(s->Day0() + std::chrono::minutes(30), environment::kReplayOnce);
    const auto noon = s->At(s->Day0() + std::chrono::hours(12), environment::kReplayOnce);
    ASSERT_TRUE(midnight && noon);
    EXPECT_EQ(midnight->Ghi, 0);
    EXPECT_GT(noon->Ghi, 300) << e.path();
  }
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace telvaro
