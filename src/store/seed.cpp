/*
 * Fills the configuration tables with built-in rows, one group after another. The builders return
 * records with their children nested inside; Seed flattens those children into a list of their own
 * and writes parents first, then children, before a single Commit. An empty parent table is the
 * only condition for a group: a table with one row left is not topped up, and one whose rows were
 * all deleted gets the defaults back on the next run. The groups refer to each other by plain text
 * ids, so schedule slots name scenarios that the first group supplies.
 */
#include "store/seed.h"

#include <algorithm>
#include <utility>

#include "logger/logger.h"
#include "model/records.h"
#include "store/rows.h"
#include "util/json.h"

namespace telvaro::store {
namespace {

using namespace model;
using logger::Int;
using logger::L;
using logger::Str;

using Params = std::vector<std::pair<const char*, double>>;

// Parameter map as JSON object text: keys ascending, shortest numbers.
std::string ParamsText(Params p) {
  // The keys are C strings, so one side is turned into a std::string to compare their text;
  // comparing the bare pointers would order them by address. For example pf, noise, current
  // becomes current, noise, pf.
  std::sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return std::string(a.first) < b.first; });
  util::Json o = util::Json::object();
  for (const auto& [k, v] : p) o[k] = v;
  return util::EncodeLenient(o);
}

// The ids are referred to from BuiltinSchedules: meter_light, for instance, is named by slots s1
// and s5. Renaming one here means changing the slots that use it as well.
std::vector<Scenario> BuiltinScenarios() {
  struct Row {
    const char* id;
    const char* name;
    const char* type;
    Params params;
  };
  const std::vector<Row> rows = {
      {"meter_light", "轻载", "meter", {{"current", 8}, {"noise", 0.02}, {"pf", 0.98}, {"unbalance", 0}, {"voltage", 220}}},
      {"meter_normal", "正常负载", "meter",
       {{"current", 25}, {"noise", 0.03}, {"pf", 0.95}, {"unbalance", 0.05}, {"voltage", 220}}},
      {"meter_heavy", "重载", "meter",
       {{"current", 40}, {"noise", 0.03}, {"pf", 0.92}, {"unbalance", 0.05}, {"voltage", 220}}},
      {"meter_full", "满载", "meter",
       {{"current", 50}, {"noise", 0.04}, {"pf", 0.9}, {"unbalance", 0.08}, {"voltage", 220}}},
      {"meter_overload", "过载告警", "meter",
       {{"current", 55}, {"noise", 0.05}, {"pf", 0.88}, {"unbalance", 0.1}, {"voltage", 215}}},
      {"meter_capacitive", "容性负载", "meter",
       {{"current", 20}, {"noise", 0.02}, {"pf", -0.92}, {"unbalance", 0}, {"voltage", 225}}},
      {"meter_unbalance", "不平衡负载", "meter",
       {{"current", 30}, {"noise", 0.03}, {"pf", 0.95}, {"unbalance", 0.3}, {"voltage", 220}}},
      {"meter_voltage_sag", "电压暂降", "meter",
       {{"current", 25}, {"noise", 0.02}, {"pf", 0.95}, {"unbalance", 0}, {"voltage", 180}}},
      {"meter_idle", "空载", "meter", {{"current", 0.5}, {"noise", 0.01}, {"pf", 0.5}, {"unbalance", 0}, {"voltage", 220}}},
      {"meter_charging", "充电桩(快充)", "meter",
       {{"capacity", 60000}, {"noise", 0.02}, {"pf", 0.99}, {"plug_hour", 8}, {"unbalance", 0}, {"unplug_hour", 17},
        {"voltage", 220}}},
      {"meter_hvac", "空调(办公区)", "meter",
       {{"capacity", 5000}, {"deadband", 2}, {"noise", 0.03}, {"pf", 0.9}, {"setpoint", 26}, {"unbalance", 0},
        {"voltage", 220}}},
      {"meter_lighting", "照明(路灯)", "meter",
       {{"capacity", 3000}, {"noise", 0.02}, {"off_hour", 8}, {"on_hour", 18}, {"pf", 0.95}, {"unbalance", 0},
        {"voltage", 220}}},
      {"meter_kitchen", "厨房(食堂)", "meter",
       {{"capacity", 15000}, {"noise", 0.05}, {"pf", 0.95}, {"unbalance", 0.05}, {"voltage", 220}}},
      {"meter_office", "办公(写字楼)", "meter",
       {{"capacity", 10000}, {"noise", 0.04}, {"pf", 0.95}, {"unbalance", 0.03}, {"voltage", 220}}},
      {"inv_sunny_full", "晴天满发", "inverter", {{"cloud_factor", 1}, {"cos_phi", 0.99}, {"noise", 0.03}}},
      {"inv_cloudy", "多云波动", "inverter", {{"cloud_factor", 0.5}, {"cos_phi", 0.98}, {"noise", 0.15}}},
      {"inv_overcast", "阴雨天", "inverter", {{"cloud_factor", 0.2}, {"cos_phi", 0.97}, {"noise", 0.05}}},
      {"inv_power_limit", "限功率运行", "inverter",
       {{"cloud_factor", 1}, {"cos_phi", 0.99}, {"noise", 0.03}, {"power_limit", 50000}}},
      {"inv_morning", "早晨启动", "inverter", {{"cloud_factor", 0.8}, {"cos_phi", 0.98}, {"noise", 0.05}}},
      {"inv_evening", "傍晚停机", "inverter", {{"cloud_factor", 0.3}, {"cos_phi", 0.98}, {"noise", 0.05}}},
      {"inv_fault", "故障停机", "inverter", {{"cloud_factor", 0}, {"cos_phi", 0}, {"fault_code", 1}, {"noise", 0}}},
      {"inv_night", "夜间待机", "inverter", {{"cloud_factor", 0}, {"cos_phi", 0}, {"noise", 0}}},
      {"weather_sunny", "晴天", "weather",
       {{"humidity", 40}, {"irradiance", 800}, {"noise", 0.05}, {"rainfall", 0}, {"temp", 28}, {"wind_speed", 3}}},
      {"weather_cloudy", "多云", "weather",
       {{"humidity", 65}, {"irradiance", 400}, {"noise", 0.15}, {"rainfall", 0}, {"temp", 22}, {"wind_speed", 5}}},
      {"weather_rainy", "雨天", "weather",
       {{"humidity", 85}, {"irradiance", 150}, {"noise", 0.1}, {"rainfall", 15}, {"temp", 18}, {"wind_speed", 8}}},
      {"weather_windy", "大风", "weather",
       {{"humidity", 50}, {"irradiance", 600}, {"noise", 0.2}, {"rainfall", 0}, {"temp", 15}, {"wind_speed", 18}}},
  };
  std::vector<Scenario> out;
  // The values are matched to the fields of Scenario by position, so a change in the order of its
  // fields must be followed here. The parameters become JSON text only at this point.
  for (const auto& r : rows) out.push_back({r.id, r.name, r.type, ParamsText(r.params), true});
  return out;
}

// The slots of each schedule cover the whole day without gap or overlap, each starting at the time
// the previous one ends: 00:00 to 07:00, then 07:00 to 08:00, and so on. The end of the day is
// written 24:00, so an end time stays greater than its start when the two are compared as text.
// Slot ids run on across the schedules, s1 to s11, because all slots are inserted as one list.
std::vector<Schedule> BuiltinSchedules() {
  auto slot = [](const char* id, const char* sched, const char* b, const char* e, const char* sc) {
    return TimeSlot{id, sched, b, e, sc};
  };
  // Each schedule id is held in one variable that serves both the schedule and the owner field of
  // its slots, so the two cannot drift apart.
  const char* f = "schedule_meter_factory";
  const char* i = "schedule_inv_daily";
  const char* w = "schedule_weather_daily";
  return {
      {f, "工厂作息（仪表）", "meter",
       {slot("s1", f, "00:00", "07:00", "meter_light"), slot("s2", f, "07:00", "08:00", "meter_normal"),
        slot("s3", f, "08:00", "20:00", "meter_heavy"), slot("s4", f, "20:00", "22:00", "meter_normal"),
        slot("s5", f, "22:00", "24:00", "meter_light")}},
      {i, "日出日落（逆变器）", "inverter",
       {slot("s6", i, "00:00", "06:00", "inv_night"), slot("s7", i, "06:00", "08:00", "inv_morning"),
        slot("s8", i, "08:00", "17:00", "inv_sunny_full"), slot("s9", i, "17:00", "19:00", "inv_evening"),
        slot("s10", i, "19:00", "24:00", "inv_night")}},
      {w, "标准气象（气象站）", "weather", {slot("s11", w, "00:00", "24:00", "weather_sunny")}},
  };
}

// Built like the schedules, with item ids running on from ti1 to ti13 across the three rules. The
// match text holds several patterns separated by commas, covering both Latin and Chinese field
// names, and the mode stored beside it says how the threshold number is to be read.
std::vector<ChangeRule> BuiltinChangeRules() {
  auto item = [](const char* id, const char* rule, const char* match, const char* mode, double th) {
    return ThresholdItem{id, rule, match, mode, th};
  };
  const char* m = "cr_meter";
  const char* i = "cr_inverter";
  const char* w = "cr_weather";
  return {
      {m, "仪表标准阈值", "meter",
       {item("ti1", m, "u*,*电压", "abs", 0.5), item("ti2", m, "i*,*电流", "abs", 0.2),
        item("ti3", m, "*功率,p*,q*,s*", "pct", 0.01), item("ti4", m, "*电能,ep*,eq*", "abs", 0.01),
        item("ti5", m, "*pf*,*因数", "abs", 0.005)}},
      {i, "逆变器标准阈值", "inverter",
       {item("ti6", i, "*power,*功率", "pct", 0.01), item("ti7", i, "*energy,*电量", "abs", 0.1),
        item("ti8", i, "u*,i*,*电压,*电流", "abs", 1), item("ti9", i, "*temp,*温度", "abs", 0.2)}},
      {w, "气象站标准阈值", "weather",
       {item("ti10", w, "*rad*,*辐射", "abs", 5), item("ti11", w, "*wind*,*风", "abs", 0.3),
        item("ti12", w, "*temp,*温度", "abs", 0.2), item("ti13", w, "*humi,*湿度", "abs", 1)}},
  };
}

// Children of the listed parents, each with its owner column set.
template <class P, class C, class Get, class SetOwner>
std::vector<C> Children(std::vector<P>& parents, Get get, SetOwner set_owner) {
  // The result keeps the order of the parents and, within each, the order of its children; a
  // parent without children adds nothing.
  std::vector<C> out;
  for (auto& p : parents)
    for (auto& c : get(p)) {
      // The owner is set on the child inside its parent before the copy is taken, so the nested
      // record and the flat one agree. This is why the parents are passed as non-const and the
      // getters return a reference to the list.
      set_owner(c, p.ID);
      out.push_back(c);
    }
  return out;
}

// SQL placeholders stand for values only, so the table name has to be quoted into the statement
// text.
bool Empty(Conn& c, const std::string& table) { return Count(c, "SELECT count(*) FROM " + QuoteIdent(table)) <= 0; }

}  // namespace

Status Seed(Database& db) {
  return Run(db, [](Conn& c) -> Status {
    if (Empty(c, "scenarios")) {
      auto rows = BuiltinScenarios();
      // The transaction is opened after the rows are built and therefore spans only the writes.
      // The log line comes after Commit, so it reports rows that are already stored.
      Tx tx(c);
      InsertMany(c, rows);
      tx.Commit();
      L().Info("预置工况模板", {Int("count", static_cast<int64_t>(rows.size()))});
    }
    if (Empty(c, "schedules")) {
      auto rows = BuiltinSchedules();
      auto slots = Children<Schedule, TimeSlot>(
          rows, [](Schedule& s) -> auto& { return s.Slots; }, [](TimeSlot& t, const std::string& id) { t.ScheduleID = id; });
      Tx tx(c);
      InsertMany(c, rows);
      // Slots follow their schedules because each one carries the id of its parent. Only the
      // schedules table was found empty; the slot table itself has not been tested here.
      InsertMany(c, slots, ChildUpsert("schedule_id"));
      tx.Commit();
      L().Info("预置运行计划", {Int("count", static_cast<int64_t>(rows.size()))});
    }
    if (Empty(c, "change_rules")) {
      auto rows = BuiltinChangeRules();
      auto items = Children<ChangeRule, ThresholdItem>(
          rows, [](ChangeRule& r) -> auto& { return r.Items; }, [](ThresholdItem& t, const std::string& id) { t.RuleID = id; });
      Tx tx(c);
      InsertMany(c, rows);
      // Same order as for the schedules: the rules must be in place before the items that name
      // them in rule_id.
      InsertMany(c, items, ChildUpsert("rule_id"));
      tx.Commit();
      L().Info("预置变化阈值规则", {Int("count", static_cast<int64_t>(rows.size()))});
    }
    if (Empty(c, "stations")) {
      // A single INSERT is atomic by itself in SQLite, so this group needs no explicit
      // transaction. Fields not assigned here go to Insert with the values a new Station starts
      // with.
      Station s;
      s.ID = "station_default";
      s.Name = "默认园区";
      s.Latitude = 30.27;
      s.Longitude = 120.16;
      s.Season = "summer";
      s.Weather = "sunny";
      s.CloudEvent = "off";
      Insert(c, s);
      L().Info("预置默认站点", {Str("id", s.ID)});
    }
    return {};
  });
}

}  // namespace telvaro::store
