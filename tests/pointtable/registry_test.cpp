/*
 * Tests the registry that turns YAML point tables into shared, read-only device models and their
 * vendors. Tables arrive by three routes, a folder tree (LoadAll), stored rows (LoadFromDB) and a
 * single document (ReloadModel), and the tests fix how these differ in which ID wins and what a
 * bad table does. Later loads replace models whole, while holders of an earlier pointer keep what
 * they had. The rest covers lookups, filters, export, log records and reading while another thread
 * reloads.
 */
#include "pointtable/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

#include "logger/logger.h"
#include "util/json.h"

namespace telvaro::pointtable {
namespace {

using model::DeviceModel;
using model::PointDefinition;

// An in-memory file tree for loading fixtures.
class FixtureTree {
 public:
  // Sorts by path, so a test may list its files in any order and still get them in name order. The
  // views are made after the sort because they refer to the strings in owned_; sorting later would
  // put other text under them.
  FixtureTree(std::initializer_list<std::pair<std::string, std::string>> files) : owned_(files) {
    std::sort(owned_.begin(), owned_.end());
    for (const auto& [path, data] : owned_) views_.push_back({path, data, {}});
  }
  // The file contents still belong to this fixture, so it has to outlive every use of the tree.
  util::FileTree tree() const { return util::FileTree(views_); }

 private:
  std::vector<std::pair<std::string, std::string>> owned_;
  std::vector<util::EmbeddedFile> views_;
};

// A document with `n` points and `c` config points (fields p0.., c0..).
std::string doc(const std::string& model, const std::string& vendor, const std::string& type, int n = 1, int c = 0) {
  // An empty model leaves "model_id:" without a value, which the tests use as a table that has no
  // ID. Keys not written here, such as the rated power, take their defaults.
  std::string s = "vendor_id: " + vendor + "\nmodel_id: " + model + "\ntype: " + type + "\npoints:\n";
  for (int i = 0; i < n; ++i) s += "  - {field: p" + std::to_string(i) + ", address: " + std::to_string(i) + "}\n";
  if (c > 0) s += "config_points:\n";
  for (int i = 0; i < c; ++i) s += "  - {field: c" + std::to_string(i) + ", writable: true}\n";
  return s;
}

template <class T>
std::set<std::string> ids(const std::vector<std::shared_ptr<const T>>& list) {
  // A set drops order and duplicates, so comparisons depend only on which IDs are present.
  std::set<std::string> out;
  for (const auto& x : list) out.insert(x->ID);
  return out;
}

class BuiltinRegistry : public ::testing::Test {
 protected:
  // Each test gets a registry of its own, so models added by one do not reach the next. A failed
  // load is fatal here and the test body does not run.
  void SetUp() override { ASSERT_TRUE(reg.LoadAll(BuiltinTree()).ok()); }
  Registry reg;
};

TEST_F(BuiltinRegistry, LoadsTheBuiltinVendorsAndModels) {
  EXPECT_EQ(reg.VendorCount(), 4u);
  EXPECT_EQ(reg.ModelCount(), 9u);
  struct Want {
    const char* model;
    model::DeviceModel head;  // without points
    size_t points;
    model::Vendor vendor;
  };
  const Want wants[] = {
      {"sg110hx", {"sg110hx", "sungrow", "SG中功率系列", "阳光电源光伏并网逆变器", "inverter", 110000, 0, 0, {}}, 37,
       {"sungrow", "阳光电源", "inverter"}},
      {"adw300", {"adw300", "acrel", "ADW300系列", "ADW300无线计量仪表", "meter", 0, 0, 1, 1, {}}, 34,
       {"acrel", "安科瑞", "meter"}},
      {"weather_station",
       {"weather_station", "jinzhou_sunshine", "自动气象站系列", "锦州阳光自动气象站", "weather", 0, 0, 0, {}}, 29,
       {"jinzhou_sunshine", "锦州阳光", "weather"}},
      // A maker outside the table of known makers, named by its table.
      {"combiner16", {"combiner16", "generic", "智能汇流箱", "16路智能光伏汇流箱", "combiner", 0, 0, 0, {}}, 41,
       {"generic", "通用", "bms"}},  // the maker's first table (kinds in name order) names it
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.model);
    auto m = reg.GetModel(w.model);
    ASSERT_NE(m, nullptr);
    // The registry hands out const models shared with other holders, so the points are cleared on
    // a copy. That leaves the header to be compared in one step.
    DeviceModel head = *m;
    head.Points.clear();
    EXPECT_EQ(head, w.head);
    EXPECT_EQ(m->Points.size(), w.points);
    auto v = reg.GetVendor(w.vendor.ID);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, w.vendor);

    // Every point is consistent: unique field, register count matching its
    // type, known category, control points (and only they) writable.
    std::set<std::string> fields;
    for (const auto& p : m->Points) {
      SCOPED_TRACE(p.Field);
      // insert reports false for a field already in the set, which is how a duplicate within the
      // table shows up.
      EXPECT_TRUE(fields.insert(p.Field).second);
      // A register holds 16 bits, so the 32-bit types take two registers and the 16-bit ones take
      // one.
      bool wide = p.DataType == "uint32" || p.DataType == "int32";
      EXPECT_TRUE(wide || p.DataType == "uint16" || p.DataType == "int16");
      EXPECT_EQ(p.Quantity, wide ? 2 : 1);
      EXPECT_TRUE(p.Category == "measure" || p.Category == "signal" || p.Category == "control");
      EXPECT_EQ(p.Writable, p.Category == "control");
      EXPECT_FALSE(p.Name.empty());
      EXPECT_GT(p.Scale, 0);
      if (w.vendor.ID == "sungrow") {
        // CDAB puts the low word first. It only has a meaning for two registers, so single ones
        // stay ABCD.
        EXPECT_EQ(p.ByteOrder, wide ? "CDAB" : "ABCD");
      } else {
        EXPECT_EQ(p.ByteOrder, "ABCD");
      }
    }
  }
}

TEST_F(BuiltinRegistry, PointsMatchTheVendorDocuments) {
  // The inverter's measurements are its input registers (function 04).
  constexpr auto kInput = model::RegisterTable::kInput;
  struct Spot {
    const char* model;
    size_t index;
    PointDefinition want;
  };
  // The index is part of the check: inserting or moving a point in a table shifts the ones after
  // it and fails here. Entries that leave out the last member expect the default register table,
  // so the inverter's control points differ from its measurements in that too.
  const Spot spots[] = {
      {"sg110hx", 0, {"设备类型编码", "device_type", 4999, 1, "uint16", "ABCD", 1, false, "", false, "measure", kInput}},
      {"sg110hx", 4, {"总发电量", "total_energy", 5003, 2, "uint32", "CDAB", 1, false, "kWh", false, "measure", kInput}},
      {"sg110hx", 7, {"总视在功率", "apperent_power", 5008, 2, "uint32", "CDAB", 1, false, "VA", false, "measure", kInput}},
      {"sg110hx", 19, {"总有功功率", "active_power", 5030, 2, "int32", "CDAB", 1, true, "W", false, "measure", kInput}},
      {"sg110hx", 21, {"总功率因数", "power_factor", 5034, 1, "int16", "ABCD", 0.001, true, "", false, "measure", kInput}},
      {"sg110hx", 27, {"总馈网电量", "total_feed", 5094, 2, "uint32", "CDAB", 0.1, false, "kWh", false, "measure", kInput}},
      {"sg110hx", 28, {"可发有功功率", "available_power", 5096, 2, "uint32", "CDAB", 1, false, "W", false, "measure", kInput}},
      {"sg110hx", 33, {"功率因数设定值", "pf_set", 5081, 1, "int16", "ABCD", 0.001, true, "", true, "control"}},
      {"sg110hx", 35, {"远程控制", "remote_ctrl", 5137, 1, "uint16", "ABCD", 1, false, "", true, "control"}},
      {"sg110hx", 36, {"有功调节设定值", "active_set", 5076, 2, "uint32", "CDAB", 1, false, "W", true, "control"}},
      {"adw300", 0, {"A相电压", "ua", 20, 1, "uint16", "ABCD", 0.1, false, "V", false, "measure"}},
      {"adw300", 6, {"A相电流", "ia", 26, 1, "uint16", "ABCD", 0.01, false, "A", false, "measure"}},
      {"adw300", 12, {"总有功功率", "p", 36, 2, "int32", "ABCD", 0.001, true, "kW", false, "measure"}},
      {"adw300", 20, {"总视在功率", "s", 52, 2, "int32", "ABCD", 0.001, false, "kVA", false, "measure"}},
      {"adw300", 30, {"反向无功电能", "eq_negative", 68, 2, "uint32", "ABCD", 0.01, false, "kVarh", false, "measure"}},
      {"adw300", 31, {"通信地址", "slave_addr", 0, 1, "uint16", "ABCD", 1, false, "", true, "control"}},
      {"adw300", 33, {"电流变比", "ct", 15, 1, "uint16", "ABCD", 1, false, "", true, "control"}},
      {"weather_station", 0, {"环境温度", "env_temp", 0, 1, "int16", "ABCD", 0.1, true, "°C", false, "measure"}},
      {"weather_station", 7, {"环境湿度", "env_humi", 12, 1, "uint16", "ABCD", 0.1, false, "%RH", false, "measure"}},
      {"weather_station", 8, {"土壤湿度1", "soil_humi1", 13, 1, "uint16", "ABCD", 0.1, false, "m³/m³", false, "measure"}},
      {"weather_station", 16, {"净辐射", "rad_net", 23, 1, "int16", "ABCD", 1, true, "W/m²", false, "measure"}},
      {"weather_station", 25, {"总辐射1日累计", "rad_total1_daily", 41, 1, "uint16", "ABCD", 0.001, false, "MJ/m²", false, "measure"}},
      {"weather_station", 26, {"光照", "lux", 48, 1, "uint16", "ABCD", 10, false, "Lux", false, "measure"}},
      {"weather_station", 28, {"PM2.5", "pm25", 50, 1, "uint16", "ABCD", 1, false, "μg/m³", false, "measure"}},
  };
  for (const auto& s : spots) {
    SCOPED_TRACE(std::string(s.model) + " #" + std::to_string(s.index));
    auto m = reg.GetModel(s.model);
    ASSERT_NE(m, nullptr);
    // Fatal, because the next line would otherwise index past the end of a shortened table.
    ASSERT_LT(s.index, m->Points.size());
    EXPECT_EQ(m->Points[s.index], s.want);
  }
}

TEST(BuiltinFiles, OpenWithCommentsAndWriteEachPointOnOneLine) {
  util::FileTree tree = BuiltinTree();
  ASSERT_EQ(tree.Files().size(), 9u);
  const std::pair<const char*, size_t> files[] = {{"inverter/sungrow/sg110hx.yaml", 37},
                                                  {"meter/acrel/adw300.yaml", 34},
                                                  {"weather/jinzhou_sunshine/weather.yaml", 29},
                                                  {"combiner/generic/combiner16.yaml", 41}};
  for (const auto& [path, points] : files) {
    SCOPED_TRACE(path);
    const std::string_view* data = tree.Find(path);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->substr(0, 2), "# ");
    size_t flowLines = 0, pos = 0;
    // The pattern starts with the newline before the entry, and the search resumes at the newline
    // that ends it, so neighbouring entries are both found. The last entry also needs a closing
    // newline: without one, end is npos and at() throws.
    while ((pos = data->find("\n  - {", pos)) != std::string_view::npos) {
      size_t end = data->find('\n', pos + 1);
      EXPECT_EQ(data->at(end - 1), '}');
      ++flowLines;
      pos = end;
    }
    // An entry spread over block-style lines would not match the pattern and would leave the count
    // short of the table's points.
    EXPECT_EQ(flowLines, points);
  }
  // The meter table writes its addresses in hexadecimal.
  EXPECT_NE(tree.Find("meter/acrel/adw300.yaml")->find("address: 0x001A,"), std::string_view::npos);
}

TEST_F(BuiltinRegistry, ListFilters) {
  // An empty string means no filter. When both the vendor and the type are given, a model has to
  // match both, so acrel with inverter gives nothing although each matches some model alone.
  EXPECT_EQ(ids(reg.ListModels("", "")),
            (std::set<std::string>{"sg110hx", "adw300", "weather_station", "combiner16", "pcs100", "pcs1000", "bms200",
                                   "bms2000", "ppc"}));
  EXPECT_EQ(ids(reg.ListModels("acrel", "")), (std::set<std::string>{"adw300"}));
  EXPECT_EQ(ids(reg.ListModels("", "weather")), (std::set<std::string>{"weather_station"}));
  EXPECT_EQ(ids(reg.ListModels("acrel", "inverter")), (std::set<std::string>{}));
  EXPECT_TRUE(reg.ListModels("", "Meter").empty());  // exact, case-sensitive
  EXPECT_TRUE(reg.ListModels("nobody", "").empty());
  EXPECT_EQ(ids(reg.ListVendors("")), (std::set<std::string>{"sungrow", "acrel", "jinzhou_sunshine", "generic"}));
  EXPECT_EQ(ids(reg.ListVendors("meter")), (std::set<std::string>{"acrel"}));
  EXPECT_TRUE(reg.ListVendors("pump").empty());

  // A second sungrow model that calls itself a meter: the vendor keeps its
  // first type, and the type filter follows the model's own type (one maker
  // may make several kinds).
  ASSERT_TRUE(reg.ReloadModel(doc("sg_meter", "sungrow", "meter"), "custom").ok());
  EXPECT_EQ(reg.GetVendor("sungrow")->Type, "inverter");
  EXPECT_EQ(ids(reg.ListModels("", "meter")), (std::set<std::string>{"adw300", "sg_meter"}));
  EXPECT_EQ(ids(reg.ListModels("", "inverter")), (std::set<std::string>{"sg110hx"}));
  // The nine built-in models plus sg_meter.
  EXPECT_EQ(ids(reg.ListModels("", "")).size(), 10u);

  // An unknown vendor is displayed by its ID.
  ASSERT_TRUE(reg.ReloadModel(doc("x1", "newco", "weather"), "custom").ok());
  EXPECT_EQ(*reg.GetVendor("newco"), (model::Vendor{"newco", "newco", "weather"}));
  EXPECT_EQ(ids(reg.ListVendors("weather")), (std::set<std::string>{"jinzhou_sunshine", "newco"}));
}

// A maker is named by the vendor_name of its first table, else by the table
// of known makers, else by its ID; later tables do not rename it.
TEST(RegistryVendorName, TheFirstTableNamesItsMaker) {
  Registry reg;
  // Builds a table without any points; such a table is still accepted.
  const auto named = [](const char* model, const char* vendor, const char* name) {
    return std::string("vendor_id: ") + vendor + "\nvendor_name: " + name + "\nmodel_id: " + model + "\ntype: meter\n";
  };
  ASSERT_TRUE(reg.ReloadModel(named("m1", "maker1", "某厂"), "custom").ok());
  // Has to come after m1: the maker exists by then, so this table's vendor_name is ignored while
  // its model is still added.
  ASSERT_TRUE(reg.ReloadModel(named("m2", "maker1", "别名"), "custom").ok());
  ASSERT_TRUE(reg.ReloadModel(doc("m3", "acrel", "meter"), "custom").ok());
  ASSERT_TRUE(reg.ReloadModel(doc("m4", "maker2", "meter"), "custom").ok());
  EXPECT_EQ(reg.GetVendor("maker1")->Name, "某厂");
  EXPECT_EQ(reg.GetVendor("acrel")->Name, "安科瑞");
  EXPECT_EQ(reg.GetVendor("maker2")->Name, "maker2");
}

TEST_F(BuiltinRegistry, LookupsOfUnknownIDsFindNothing) {
  EXPECT_EQ(reg.GetModel("nope"), nullptr);
  EXPECT_EQ(reg.GetModel(""), nullptr);
  // IDs are matched with case, so the upper-case form of adw300 is unknown.
  EXPECT_EQ(reg.GetModel("ADW300"), nullptr);
  EXPECT_EQ(reg.GetVendor("nope"), nullptr);
  // The model and vendor lookups answer an unknown ID with a null pointer; export reports it as an
  // error that carries the ID.
  auto e = reg.ExportYaml("nope");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "型号不存在: nope");
  EXPECT_EQ(e.error().code(), ErrCode::kNotFound);
}

TEST_F(BuiltinRegistry, LoadFromDBRowIDWinsAndBadRowsAreSkipped) {
  // The rows cover a document whose own ID differs from the row's, text that does not parse, a
  // document without an ID, and the same row ID twice. None of them makes the load as a whole
  // fail.
  ASSERT_TRUE(reg.LoadFromDB({
                                 {"adw300", doc("my_meter", "acrel", "meter", 2), "custom"},
                                 {"broken", "points: [unclosed", "custom"},
                                 {"anon", doc("", "acrel", "meter", 3), "custom"},
                                 {"extra", doc("extra", "mk", "meter", 1), "custom"},
                                 {"extra", doc("extra", "mk", "meter", 4), "imported"},
                             })
                  .ok());
  auto m = reg.GetModel("adw300");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ID, "adw300");
  EXPECT_EQ(m->Points.size(), 2u);  // the built-in meter was replaced whole
  EXPECT_EQ(reg.GetModel("my_meter"), nullptr);
  EXPECT_EQ(reg.GetModel("broken"), nullptr);
  auto anon = reg.GetModel("");  // no model_id: kept empty
  ASSERT_NE(anon, nullptr);
  EXPECT_EQ(anon->Points.size(), 3u);
  EXPECT_EQ(reg.GetModel("anon"), nullptr);
  EXPECT_EQ(reg.GetModel("extra")->Points.size(), 4u);  // the later row wins
  // Nine built-in, plus the one with the empty ID, plus extra. The adw300 row replaced a model,
  // the broken row added none, and the second extra replaced the first.
  EXPECT_EQ(reg.ModelCount(), 11u);
  EXPECT_TRUE(reg.LoadFromDB({}).ok());
  // Loading no rows adds nothing and also clears nothing: rows are laid over what is already
  // registered.
  EXPECT_EQ(reg.ModelCount(), 11u);
}

TEST_F(BuiltinRegistry, ReloadRegistersUnderTheDocumentsID) {
  ASSERT_TRUE(reg.ReloadModel(doc("fresh", "acrel", "meter", 3, 2), "custom").ok());
  auto m = reg.GetModel("fresh");
  ASSERT_NE(m, nullptr);
  std::vector<std::string> fields;
  for (const auto& p : m->Points) fields.push_back(p.Field);
  // Config points are appended after the ordinary ones, so a model has one list and the document's
  // order is kept within each part.
  EXPECT_EQ(fields, (std::vector<std::string>{"p0", "p1", "p2", "c0", "c1"}));

  struct Bad {
    std::string text;
    std::string prefix;
  };
  // Two ways to fail: text that cannot be parsed or converted, such as an address of 70000 that
  // does not fit its field, and text that parses but gives no model ID. Empty text belongs to the
  // second group.
  const Bad bad[] = {
      {"points:\n  - {address: 70000}\n", "yaml 解析失败: yaml-cpp: error at line 2, column"},
      {"model_id: [x\n", "yaml 解析失败: yaml-cpp: error at line"},
      {doc("", "acrel", "meter"), "model_id 不能为空"},
      {"", "model_id 不能为空"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto s = reg.ReloadModel(b.text, "custom");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), ErrCode::kInvalid);
    // rfind with position 0 can only match at the start, so this is a prefix test. The parser's
    // own wording after the prefix is left open.
    EXPECT_EQ(s.error().message().rfind(b.prefix, 0), 0u) << s.error().message();
  }
  // Nine built-in plus fresh: none of the refused documents left anything behind. Unlike a stored
  // row, a reload without an ID is refused, so nothing is found under the empty ID either.
  EXPECT_EQ(reg.ModelCount(), 10u);
  EXPECT_EQ(reg.GetModel(""), nullptr);
}

TEST_F(BuiltinRegistry, ReplacedModelStaysValidForItsHolder) {
  // Holding this pointer across the reload is the point of the test: the registry swaps in a new
  // object and does not edit the one already handed out.
  auto held = reg.GetModel("sg110hx");
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(reg.ReloadModel(doc("sg110hx", "sungrow", "inverter", 1), "custom").ok());
  auto now = reg.GetModel("sg110hx");
  EXPECT_NE(now, held);
  EXPECT_EQ(now->Points.size(), 1u);
  // The new document gives no rated power, and the old 110000 is not carried over: a reload
  // replaces and does not merge.
  EXPECT_EQ(now->RatedPower, 0);
  EXPECT_EQ(held->Points.size(), 37u);
  EXPECT_EQ(held->RatedPower, 110000);
  EXPECT_EQ(held->Points.back().Field, "active_set");
}

TEST_F(BuiltinRegistry, ExportParsesBackToTheSameModel) {
  for (const char* id : {"sg110hx", "adw300", "weather_station", "combiner16"}) {
    SCOPED_TRACE(id);
    auto text = reg.ExportYaml(id);
    ASSERT_TRUE(text.ok()) << text.error().message();
    auto back = parseYamlContent(*text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // A model no longer knows which points came from the config section, so export writes them all
    // as ordinary points.
    EXPECT_TRUE(back->ConfigPoints.empty());
    // Compares the complete model, so a property that export dropped or rounded would show up
    // here.
    EXPECT_EQ(toDeviceModel(*back), *reg.GetModel(id));
  }
  // Re-registering the export changes nothing.
  auto before = *reg.GetModel("adw300");
  // Runs the export through the full registration path; the copy taken before is needed because
  // the registry's model is replaced here.
  ASSERT_TRUE(reg.ReloadModel(reg.ExportYaml("adw300").value(), "custom").ok());
  EXPECT_EQ(*reg.GetModel("adw300"), before);
}

TEST(RegistryLoadAll, WalksTypeAndVendorFoldersAndSkipsOtherFiles) {
  // Only files exactly two folders deep with a YAML extension, in either case, are tables. The
  // text file, the deeper file and the loose one hold broken YAML on purpose: if the loader opened
  // any of them, the load would fail.
  FixtureTree fx({
      {"meter/a/one.yaml", doc("one", "va", "meter")},
      {"meter/a/two.YML", doc("two", "va", "meter")},
      {"meter/a/notes.txt", "not: [a table"},
      {"meter/a/sub/deep.yaml", "not: [a table"},
      {"meter/loose.yaml", "not: [a table"},
      {"inverter/b/three.yaml", doc("three", "vb", "weather", 2)},  // type comes from the document
      {"other/c/four.yaml", doc("four", "vc", "meter")},  // every type folder: the tree decides
  });
  Registry reg;
  ASSERT_TRUE(reg.LoadAll(fx.tree()).ok());
  EXPECT_EQ(ids(reg.ListModels("", "")), (std::set<std::string>{"one", "two", "three", "four"}));
  // The file lies under inverter but its document says weather, and the document decides.
  EXPECT_EQ(reg.GetVendor("vb")->Type, "weather");

  // Type folders load in name order: the vendor's type is the first folder's.
  FixtureTree order({
      {"inverter/x/i.yaml", doc("i", "shared", "inverter")},
      {"meter/x/m.yaml", doc("m", "shared", "meter")},
  });
  Registry reg2;
  ASSERT_TRUE(reg2.LoadAll(order.tree()).ok());
  EXPECT_EQ(reg2.GetVendor("shared")->Type, "inverter");

  Registry empty;
  // A tree without files is a successful load of nothing, not an error.
  EXPECT_TRUE(empty.LoadAll(util::FileTree()).ok());
  EXPECT_EQ(empty.ModelCount(), 0u);
}

TEST(RegistryLoadAll, FirstBadTableStopsTheLoad) {
  struct Case {
    std::string badPath, badText, expect;
  };
  // The first case parses but has no ID; the second has a quantity of 300, more than the field can
  // hold. Both messages must name the file's path, and the whole text is compared, including the
  // parser's position.
  const Case cases[] = {
      {"inverter/b/bad.yaml", doc("", "vb", "inverter"), "加载点表 inverter/b/bad.yaml 失败: model_id 为空"},
      {"inverter/b/bad.yaml", "points:\n  - {quantity: 300}\n",
       "加载点表 inverter/b/bad.yaml 失败: yaml-cpp: error at line 2, column 16: bad conversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    // In name order: the good table, the bad one, then one never reached.
    FixtureTree fx({
        {"alpha/a/one.yaml", doc("one", "va", "meter")},
        {c.badPath, c.badText},
        {"weather/c/later.yaml", doc("later", "vc", "weather")},
    });
    Registry reg;
    auto s = reg.LoadAll(fx.tree());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.expect);
    // A failed load is not rolled back: tables read before the bad one stay registered, and those
    // after it are never read. A caller that gets an error therefore holds a partly filled
    // registry.
    EXPECT_NE(reg.GetModel("one"), nullptr);
    EXPECT_EQ(reg.GetModel("later"), nullptr);
  }
}

TEST(RegistryConcurrency, ReadersSeeWholeModelsWhileReloading) {
  Registry reg;
  ASSERT_TRUE(reg.LoadAll(BuiltinTree()).ok());
  // The point counts tell the versions apart: 34 for the built-in table, 2 for the small one, and
  // 5 + 1 = 6 for the large one with its config point.
  const std::string small = doc("adw300", "acrel", "meter", 2), large = doc("adw300", "acrel", "meter", 5, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      // Readers go on until the writer has finished, so that lookups, listings and exports overlap
      // with the reloads. The ID is replaced but never removed, which is why the pointer is used
      // without a null check.
      while (!stop.load()) {
        auto m = reg.GetModel("adw300");
        size_t n = m->Points.size();
        // Any other count would be a mix of two versions or a half-built model. It is counted in
        // an atomic and judged on the main thread after the join.
        if (n != 34 && n != 2 && n != 6) ++torn;
        for (const auto& x : reg.ListModels("", "meter"))
          if (x->Points.empty()) ++torn;
        (void)reg.ExportYaml("adw300");
      }
    });
  }
  // Alternates the two versions; the last round, i = 199, is odd and loads the small one, hence
  // the 2 points expected at the end.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(reg.ReloadModel(i % 2 ? small : large, "custom").ok());
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(reg.GetModel("adw300")->Points.size(), 2u);
}

// Reads the JSON log lines with the given message.
std::vector<util::Json> logLines(const std::string& path, const std::string& msg) {
  // Flushes pending records first; otherwise the newest ones might not be in the file yet.
  logger::Sync();
  std::ifstream in(path);
  std::vector<util::Json> out;
  for (std::string line; std::getline(in, line);) {
    auto j = util::Parse(line);
    // Lines that are not JSON are passed over, and a record without a msg counts as having an
    // empty one.
    if (j.ok() && j->value("msg", "") == msg) out.push_back(*j);
  }
  return out;
}

TEST(RegistryLog, WritesLoadAndReloadRecords) {
  // The process ID keeps test processes that run at the same time out of each other's folder, and
  // removing it first drops records left by an earlier run with the same ID.
  const std::string dir = ::testing::TempDir() + "/pointtable_log_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  const std::string file = dir + "/app.log";
  logger::Options opts;
  // The records for single models are written at debug level and would be missing at a higher one.
  opts.Level = "debug";
  opts.File = file;
  ASSERT_TRUE(logger::Init(opts).ok());

  Registry reg;
  ASSERT_TRUE(reg.LoadAll(BuiltinTree()).ok());
  // One good row and one that cannot be parsed: the second gets no record of its own as a loaded
  // model, but it does show in the count of rows.
  ASSERT_TRUE(reg.LoadFromDB({{"a", doc("a", "x", "meter"), "custom"}, {"b", "{bad", "custom"}}).ok());
  ASSERT_TRUE(reg.ReloadModel(doc("r", "x", "meter", 3, 2), "custom").ok());

  auto done = logLines(file, "点表加载完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["level"], "INFO");
  EXPECT_EQ(done[0]["vendors"], 4);
  EXPECT_EQ(done[0]["models"], 9);

  auto perModel = logLines(file, "加载型号点表");
  ASSERT_EQ(perModel.size(), 11u);  // nine built-in, one stored, one reload
  EXPECT_EQ(perModel[0]["level"], "DEBUG");
  // Type folders in name order (bms, combiner, controller, inverter, meter, ...): the meter's sixth.
  EXPECT_EQ(perModel[5]["model"], "adw300");
  EXPECT_EQ(perModel[5]["vendor"], "acrel");
  EXPECT_EQ(perModel[5]["source"], "default");
  EXPECT_EQ(perModel[5]["points"], 34);
  // Records follow load order: 0 to 8 are the built-in tables, 9 is the stored row and 10 the
  // reload.
  EXPECT_EQ(perModel[9]["source"], "custom");
  // 3 points + 2 config points: this record counts the finished model, while the reload record
  // below gives 3 for the same document.
  EXPECT_EQ(perModel[10]["points"], 5);

  auto db = logLines(file, "从DB加载自定义型号");
  ASSERT_EQ(db.size(), 1u);
  EXPECT_EQ(db[0]["count"], 2);  // the skipped row counts too

  auto reload = logLines(file, "热重载型号");
  ASSERT_EQ(reload.size(), 1u);
  EXPECT_EQ(reload[0]["level"], "INFO");
  EXPECT_EQ(reload[0]["model"], "r");
  EXPECT_EQ(reload[0]["points"], 3);  // config points not counted

  // The logger is set up by a free function and not owned by this test, so its settings outlast
  // it. Raising the level to error keeps the debug output from going on in tests that run later in
  // the process.
  logger::Options quiet;
  quiet.Level = "error";
  quiet.File = file;
  (void)logger::Init(quiet);
}

// Every load of the built-in tables is a registry of its own: a model added
// to one is not seen by another.
TEST(RegistryBuiltin, EachLoadIsAnIndependentRegistry) {
  auto first = LoadBuiltin();
  auto second = LoadBuiltin();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ((*first)->ModelCount(), 9u);
  // Changes the first registry only after both are loaded, so a table shared between them would
  // show up in the second.
  ASSERT_TRUE((*first)->ReloadModel(doc("added", "v", "meter"), "custom").ok());
  EXPECT_NE((*first)->GetModel("added"), nullptr);
  EXPECT_EQ((*first)->ModelCount(), 10u);
  EXPECT_EQ((*second)->GetModel("added"), nullptr);
  EXPECT_EQ((*second)->ModelCount(), 9u);
}

}  // namespace
}  // namespace telvaro::pointtable
