/*
 * Checks how a device is resolved to its current scenario, either directly in manual mode or
 * through the time slots of a schedule. Most tests use a real database: the fixture opens it,
 * stores scenarios and schedules through the config store, and the scheduler reads them back from
 * that same store. Changes made through the store are thus visible to the next resolution. The
 * last test replaces the store with two callbacks to produce a query error. Messages are compared
 * in full, so changing one in the scheduler means changing it here.
 */
#include "engine/scheduler.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "physics/tz.h"
#include "store/store.h"

namespace telvaro::engine {
namespace {

namespace fs = std::filesystem;

// All times fall on one fixed local date, so only the time of day decides which slot applies. The
// fixture pins the time zone before the tests use this.
util::Time At(int h, int m, int s = 0) { return util::FromLocal(2024, 5, 1, h, m, s); }

// Builds the least a manual device needs; an empty scenario is allowed and means that nothing
// applies.
model::DeviceInstance Manual(std::string scenario) {
  model::DeviceInstance d;
  d.UUID = "dev-1";
  d.Mode = "manual";
  d.ScenarioID = std::move(scenario);
  return d;
}
model::DeviceInstance Scheduled(std::string schedule) {
  model::DeviceInstance d;
  d.UUID = "dev-2";
  d.Mode = "schedule";
  d.ScheduleID = std::move(schedule);
  return d;
}

// A real database file in a fresh temporary folder.
class SchedulerDB : public ::testing::Test {
 protected:
  // Built from the bottom up: the stores work on the open database, and the scheduler on the
  // config store inside them. Scenarios A to D and W exist in every test, so schedules can refer
  // to them.
  void SetUp() override {
    testing::PinShanghaiZone();
    std::string tmpl = (fs::temp_directory_path() / "telvaro-sched-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer;
    // afterwards tmpl holds the real folder name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = store::Open((dir_ / "sim.db").string());
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    stores_ = std::make_unique<store::Stores>(*db_, nullptr);
    sched = std::make_unique<Scheduler>(Scheduler::FromStore(stores_->config));
    for (const char* id : {"A", "B", "C", "D", "W"}) AddScenario(id, R"({"noise":0.1})");
  }
  // Releases in the reverse order of SetUp, so nothing outlives what it was built on, and the
  // database is closed before its folder is deleted.
  void TearDown() override {
    sched.reset();
    stores_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  // Params is stored as raw text, so tests can also store text that is not valid JSON.
  void AddScenario(const std::string& id, const std::string& params) {
    model::Scenario s;
    s.ID = id;
    s.Name = "scenario " + id;
    s.DevType = "inverter";
    s.Params = params;
    auto st = stores_->config.CreateScenario(s);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  // Slots as {begin, end, scenario}.
  void AddSchedule(const std::string& id, std::vector<std::array<const char*, 3>> slots) {
    model::Schedule sc;
    sc.ID = id;
    sc.Name = id;
    sc.DevType = "inverter";
    int n = 0;
    // Slot ids are numbered in the order given, for example "day-0" and "day-1", which keeps them
    // distinct across schedules.
    for (const auto& s : slots) sc.Slots.push_back({id + "-" + std::to_string(n++), id, s[0], s[1], s[2]});
    auto st = stores_->config.CreateSchedule(sc);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  fs::path dir_;
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<store::Stores> stores_;
  std::unique_ptr<Scheduler> sched;
};

// A slot includes its begin and excludes its end: "day" gives A at 17:59:59 and B at 18:00. In a
// gap the slot that ended before it goes on, also across midnight, so 22:00 and 03:00 both give B.
// Where slots overlap, the one that begins earlier wins, whatever order they were stored in:
// "overlap" gives A at 11:00.
TEST_F(SchedulerDB, SlotEdgesGapsAndFallBack) {
  AddSchedule("day", {{"18:00", "22:00", "B"}, {"06:00", "18:00", "A"}});  // stored out of order
  AddSchedule("single", {{"08:00", "17:00", "C"}});
  AddSchedule("midnight", {{"06:00", "24:00", "B"}, {"00:00", "06:00", "A"}});
  AddSchedule("wrap", {{"06:00", "22:00", "D"}, {"22:00", "06:00", "W"}});
  AddSchedule("overlap", {{"10:00", "14:00", "B"}, {"08:00", "12:00", "A"}});
  const struct {
    const char* schedule;
    util::Time t;
    const char* want;
  } cases[] = {
      {"day", At(17, 59, 59), "A"}, {"day", At(6, 0), "A"},       {"day", At(18, 0), "B"},
      {"day", At(22, 0), "B"},      {"day", At(3, 0), "B"},       {"day", At(5, 59), "B"},
      {"single", At(3, 0), "C"},    {"single", At(12, 0), "C"},   {"single", At(23, 59), "C"},
      {"midnight", At(23, 59), "B"}, {"midnight", At(0, 0), "A"}, {"midnight", At(6, 0), "B"},
      {"wrap", At(12, 0), "D"},     {"wrap", At(23, 0), "W"},     {"wrap", At(3, 0), "W"},
      {"overlap", At(11, 0), "A"},  {"overlap", At(13, 0), "B"},
  };
  for (const auto& c : cases) {
    auto id = sched->ResolveBySchedule(c.schedule, c.t);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(*id, c.want) << c.schedule << " " << util::FormatDisplay(c.t);
    // The same case again through the full path, which must also load the scenario's name.
    auto r = sched->Resolve(Scheduled(c.schedule), c.t);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->ScenarioID, c.want);
    EXPECT_EQ((*r)->Name, std::string("scenario ") + c.want);
  }
}

TEST_F(SchedulerDB, FailuresCarryTheirTexts) {
  AddSchedule("empty", {});
  // The slot names a scenario that is never added, so the slot is found and the failure comes from
  // the scenario lookup after it.
  AddSchedule("dangling", {{"00:00", "24:00", "gone"}});
  model::DeviceInstance noMode = Manual("A");
  noMode.Mode = "";
  model::DeviceInstance autoMode = Manual("A");
  autoMode.Mode = "Manual";  // case-sensitive
  // An unknown schedule and one without slots give the same message, while an empty schedule id
  // has its own.
  const struct {
    model::DeviceInstance dev;
    const char* want;
  } cases[] = {
      {noMode, "未知设备模式: "},
      {autoMode, "未知设备模式: Manual"},
      {Scheduled(""), "schedule_id 为空"},
      {Scheduled("empty"), "运行计划无时段"},
      {Scheduled("no-such-schedule"), "运行计划无时段"},
      {Manual("nope"), "工况不存在: nope"},
      {Scheduled("dangling"), "工况不存在: gone"},
  };
  for (const auto& c : cases) {
    auto r = sched->Resolve(c.dev, At(12, 0));
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Parameters that are not a JSON object, whether blank, null, a list or broken text, count as an
// empty object. The resolution still succeeds, so a bad text does not stop the device.
TEST_F(SchedulerDB, ParametersDecoded) {
  AddScenario("obj", R"({"power_limit":50000,"label":"x"})");
  AddScenario("blank", "");
  AddScenario("null", "null");
  AddScenario("list", "[1,2]");
  AddScenario("broken", "{");
  auto r = sched->Resolve(Manual("obj"), At(12, 0));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(paramFloat((*r)->Params, "power_limit", 0), 50000);
  EXPECT_EQ((*r)->Params["label"], "x");
  for (const char* id : {"blank", "null", "list", "broken"}) {
    auto e = sched->Resolve(Manual(id), At(12, 0));
    ASSERT_TRUE(e.ok()) << id;
    EXPECT_EQ((*e)->ScenarioID, id);
    EXPECT_TRUE((*e)->Params.is_object() && (*e)->Params.empty()) << id;
  }
  // A manual device without a scenario: nothing applies, no error.
  auto none = sched->Resolve(Manual(""), At(12, 0));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->ScenarioID, "");
  EXPECT_EQ((*none)->Name, "");
  EXPECT_TRUE((*none)->Params.is_object() && (*none)->Params.empty());
}

// Decoding is remembered by parameter text, not by scenario: an edited text
// takes effect at the next resolution, and a broken text warns at every one.
TEST_F(SchedulerDB, EditedParametersApplyAndBrokenOnesWarnEveryTime) {
  const std::string logFile = (dir_ / "app.log").string();
  logger::Options lo;
  lo.Level = "warn";
  lo.File = logFile;
  ASSERT_TRUE(logger::Init(lo).ok());
  // Tells the outcomes apart by value: -1 means resolved but without a "noise" parameter, -2 means
  // the resolution itself failed.
  const auto noise = [&](const char* id) {
    auto r = sched->Resolve(Manual(id), At(12, 0));
    EXPECT_TRUE(r.ok()) << id;
    return r.ok() ? paramFloat((*r)->Params, "noise", -1) : -2;
  };
  // Reads the stored scenario and changes only its parameters, so name and device type survive the
  // update.
  const auto edit = [&](const char* id, const char* params) {
    auto s = stores_->config.GetScenario(id);
    ASSERT_TRUE(s.ok() && s->has_value());
    model::Scenario sc = **s;
    sc.Params = params;
    ASSERT_TRUE(stores_->config.UpdateScenario(sc).ok());
  };
  AddScenario("e", R"({"noise":0.2})");
  AddScenario("f", "{");
  EXPECT_EQ(noise("e"), 0.2);
  edit("e", R"({"noise":0.4})");
  EXPECT_EQ(noise("e"), 0.4);
  edit("e", "{");
  // Resolves the broken text three times, because a remembered failure must still warn at each
  // resolution.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(noise("e"), -1) << i;
  EXPECT_EQ(noise("f"), -1);  // same broken text, another scenario
  edit("e", R"({"noise":0.2})");
  EXPECT_EQ(noise("e"), 0.2);

  // Flushes the log first; otherwise the last warnings might not be in the file yet.
  logger::Sync();
  std::vector<std::string> scenarios;
  std::ifstream in(logFile);
  for (std::string line; std::getline(in, line);) {
    auto j = util::Parse(line);
    std::cerr << "LINE " << line << "\n";
    // Skips other log lines, so only the parameter warnings are counted.
    if (!j.ok() || j->value("msg", "") != "工况参数JSON解析失败") continue;
    EXPECT_EQ(j->value("params", ""), "{");
    EXPECT_FALSE(j->value("error", "").empty());
    scenarios.push_back(j->value("scenario", ""));
  }
  // Three warnings for e and one for f, in that order. This also shows that the valid texts before
  // and after raised none, and that f is named although its text was already known from e.
  EXPECT_EQ(scenarios, (std::vector<std::string>{"e", "e", "e", "f"}));
  lo.Level = "error";
  (void)logger::Init(lo);
}

// Uses callbacks in place of a database. The slot query fails, and both its text and its code must
// arrive unwrapped, so a caller can still tell an I/O error from a missing slot. The scenario
// callback succeeds, so it can't be the source of the error.
TEST(SchedulerSource, SlotQueryErrorPassesUnchanged) {
  Scheduler s(Scheduler::Source{
      [](const std::string&) -> Result<Scheduler::ScenarioRef> { return Scheduler::ScenarioRef{}; },
      [](const std::string&) -> Result<Scheduler::SlotsRef> {
        return Error("database is locked", ErrCode::kIO);
      }});
  auto r = s.Resolve(Scheduled("x"), util::WallNow());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_EQ(r.error().code(), ErrCode::kIO);
}

}  // namespace
}  // namespace telvaro::engine
