// The combiner box: its model as a table of worked cases (noise and spread 0
// give exact values), the mismatch and noise it draws, the bus energy, and
// the kind's string alarm with its daylight threshold and recovery.
#include "engine/kinds/combiner/combiner.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kinds/registry.h"
#include "physics/tz.h"

namespace telvaro::engine::kinds {
namespace {

using physics::Uniform;

CombinerInput Sun(double irradiance, double ambient, int strings = 16) {
  CombinerInput in;
  in.Strings = strings;
  in.Irradiance = irradiance;
  in.AmbientTemp = ambient;
  in.StringCurrent = 9.5;
  in.StringVoltage = 620;
  return in;
}

const util::Time kNoon = util::FromLocal(2024, 6, 21, 12, 0, 0);

TEST(CombinerModel, WorkedCases) {
  // Full sun at 25 °C: cell 56.25 °C, I = 9.5 × 1.015625, V = 620 × 0.890625.
  const double I = 9.6484375, V = 552.1875, Voc = 662.625;
  // 100 W/m² at 10 °C: cell 13.125 °C, the voltage on its low-light curve.
  const double Ilow = 0.944359375, Vlow = 620 * (1 + 0.0035 * 11.875) * (1 + 0.05 * std::log(0.1));
  struct Case {
    const char* name;
    CombinerInput in;
    std::vector<double> current;  // per string
    std::vector<double> voltage;
    double busVoltage, busCurrent, cabinet;
    int faultString;
    double spd, breaker;
  };
  auto with = [](CombinerInput in, auto change) {
    change(in);
    return in;
  };
  const std::vector<double> all16(16, I);
  auto one = [&](int k, double i, double u) {
    std::pair<std::vector<double>, std::vector<double>> cu{all16, std::vector<double>(16, V)};
    cu.first[static_cast<std::size_t>(k - 1)] = i;
    cu.second[static_cast<std::size_t>(k - 1)] = u;
    return cu;
  };
  const auto open3 = one(3, 0, Voc);
  const auto degraded5 = one(5, 0.4 * I, V);
  const Case cases[] = {
      {"full sun", Sun(1000, 25), all16, std::vector<double>(16, V), V, 16 * I, 28 + 12 * (16 * I / (16 * 9.5)), 0, 0, 1},
      {"string 3 open", with(Sun(1000, 25), [](auto& in) { in.FaultString = 3; }), open3.first, open3.second, V,
       15 * I, 28 + 12 * (15 * I / (16 * 9.5)), 3, 0, 1},
      {"string 5 at 40 %", with(Sun(1000, 25), [](auto& in) { in.FaultString = 5, in.FaultRatio = 0.4; }),
       degraded5.first, degraded5.second, V, 15 * I + 0.4 * I, 28 + 12 * ((15 * I + 0.4 * I) / (16 * 9.5)), 5, 0, 1},
      {"fault string out of range", with(Sun(1000, 25), [](auto& in) { in.FaultString = 17; }), all16,
       std::vector<double>(16, V), V, 16 * I, 28 + 12 * (16 * I / (16 * 9.5)), 0, 0, 1},
      {"breaker open", with(Sun(1000, 25), [](auto& in) { in.BreakerOpen = true; }), std::vector<double>(16, 0),
       std::vector<double>(16, Voc), Voc, 0, 28, 0, 0, 0},
      {"surge protector failed", with(Sun(1000, 25), [](auto& in) { in.SpdFault = true; }), all16,
       std::vector<double>(16, V), V, 16 * I, 28 + 12 * (16 * I / (16 * 9.5)), 0, 1, 1},
      {"night", Sun(0, 18), std::vector<double>(16, 0), std::vector<double>(16, 0), 0, 0, 21, 0, 0, 1},
      {"low light, 8 strings", Sun(100, 10, 8), std::vector<double>(8, Ilow), std::vector<double>(8, Vlow), Vlow,
       8 * Ilow, 13 + 12 * (8 * Ilow / (8 * 9.5)), 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CombinerState st;
    Rand rng(7);
    const Values v = CombinerTick(st, c.in, kNoon, rng);
    ASSERT_EQ(v.size(), 9 + 2 * c.current.size());
    for (std::size_t k = 1; k <= c.current.size(); ++k) {
      EXPECT_NEAR(v.at(StringCurrentField(static_cast<int>(k))), c.current[k - 1], 1e-9) << k;
      EXPECT_NEAR(v.at(StringVoltageField(static_cast<int>(k))), c.voltage[k - 1], 1e-9) << k;
      EXPECT_EQ((v.begin() + static_cast<std::ptrdiff_t>(StringCurrentIndex(static_cast<int>(k))))->first,
                StringCurrentField(static_cast<int>(k)));
    }
    EXPECT_NEAR(v.at("bus_voltage"), c.busVoltage, 1e-9);
    EXPECT_NEAR(v.at("bus_current"), c.busCurrent, 1e-9);
    EXPECT_NEAR(v.at("bus_power"), c.busVoltage * c.busCurrent, 1e-6);
    EXPECT_NEAR(v.at("cabinet_temp"), c.cabinet, 1e-9);
    EXPECT_EQ(v.at("fault_string"), c.faultString);
    EXPECT_EQ(v.at("spd_status"), c.spd);
    EXPECT_EQ(v.at("breaker_status"), c.breaker);
    EXPECT_EQ(v.at("bus_energy"), 0) << "the first tick integrates nothing";
  }
  // The worked numbers themselves, once, against the formulas' literals.
  CombinerState st;
  Rand rng(1);
  const Values v = CombinerTick(st, Sun(1000, 25), kNoon, rng);
  EXPECT_DOUBLE_EQ(v.at("bus_current"), 154.375);
  EXPECT_DOUBLE_EQ(v.at("bus_power"), 85243.9453125);
  EXPECT_DOUBLE_EQ(v.at("cabinet_temp"), 40.1875);
}

// The mismatch is drawn once per device, before anything else, and stays;
// noise draws two numbers per string, then the bus voltage and the cabinet.
TEST(CombinerModel, MismatchStaysAndNoiseDrawsInOrder) {
  CombinerInput in = Sun(1000, 25, 4);
  in.Spread = 0.1;
  CombinerState st;
  Rand rng(99), mirror(99);
  std::vector<double> offsets;
  for (int k = 0; k < 4; ++k) offsets.push_back(2 * Uniform(mirror) - 1);
  const double I = 9.6484375;
  for (int tick = 0; tick < 3; ++tick) {
    const Values v = CombinerTick(st, in, kNoon + std::chrono::seconds(tick), rng);
    for (int k = 1; k <= 4; ++k) {
      EXPECT_DOUBLE_EQ(v.at(StringCurrentField(k)), I * (1 + 0.1 * offsets[static_cast<std::size_t>(k - 1)]))
          << "tick " << tick << " string " << k;
      EXPECT_LE(std::abs(v.at(StringCurrentField(k)) / I - 1), 0.1);
    }
    for (int d = 0; d < 4 * 2 + 2; ++d) (void)mirror();  // the tick's noise draws
  }
  // With noise the first string's current and voltage follow its two draws.
  in.Noise = 0.05;
  const double u1 = 2 * Uniform(mirror) - 1, u2 = 2 * Uniform(mirror) - 1;
  const Values v = CombinerTick(st, in, kNoon + std::chrono::seconds(3), rng);
  EXPECT_DOUBLE_EQ(v.at("str1_i"), I * (1 + 0.1 * offsets[0]) * (1 + 0.05 * u1));
  EXPECT_DOUBLE_EQ(v.at("str1_u"), 552.1875 * (1 + 0.1 * 0.05 * u2));
}

TEST(CombinerModel, BusEnergyOnSimulatedTime) {
  CombinerState st;
  Rand rng(3);
  const CombinerInput in = Sun(1000, 25);
  (void)CombinerTick(st, in, kNoon, rng);
  const Values v = CombinerTick(st, in, kNoon + std::chrono::minutes(30), rng);
  EXPECT_NEAR(v.at("bus_energy"), 85243.9453125 * 0.5 / 1000, 1e-9);
  // A clock set back integrates nothing.
  const Values back = CombinerTick(st, in, kNoon, rng);
  EXPECT_NEAR(back.at("bus_energy"), 85243.9453125 * 0.5 / 1000, 1e-9);
}

// ---- the kind ----

// Collects the alarms of a device.
struct Alarms final : Host {
  bool AlarmsOn() const override { return true; }
  void Raise(Alarm a, util::Time) override { got.push_back(std::move(a)); }
  std::optional<double> Published(const std::string&) const override { return std::nullopt; }
  std::vector<Alarm> got;
};

// A combiner's table with the current points of `strings` strings.
model::DeviceModel Table(int strings) {
  model::DeviceModel dm;
  dm.Type = "combiner";
  for (int k = 1; k <= strings; ++k) {
    model::PointDefinition p;
    p.Field = "str" + std::to_string(k) + "_i";
    dm.Points.push_back(p);
  }
  return dm;
}

TEST(CombinerKind, StringsComeFromThePointTable) {
  EXPECT_EQ(CombinerStrings(Table(8)), 8);
  EXPECT_EQ(CombinerStrings(Table(24)), 24);
  EXPECT_EQ(CombinerStrings(Table(30)), kMaxCombinerStrings);
  model::DeviceModel gap = Table(10);
  gap.Points.erase(gap.Points.begin() + 4);  // str5_i missing: strings 1-4
  EXPECT_EQ(CombinerStrings(gap), 4);
}

// A string below low_ratio of the average in daylight raises "string_low"
// once; it recovers when back. Neither at night nor with nothing flowing.
TEST(CombinerKind, LowStringAlarmWithDaylightAndRecovery) {
  const model::DeviceModel dm = Table(16);
  const model::DeviceInstance dev;
  auto st = Find("combiner")->NewState(dm, dev);
  Rand rng(5);
  Alarms host;
  environment::Snapshot env;
  env.Temp = 25;
  util::Time t = kNoon;
  auto tick = [&](const char* params, double irradiance) {
    env.Irradiance = irradiance;
    const Params p = *util::Parse(params);
    t += std::chrono::seconds(1);
    const Values v = st->Tick(TickInput{p, t, rng, &env, 0.1}, host);
    st->EvaluateAlarms(v, t, host);
    return v;
  };
  struct Step {
    const char* params;
    double irradiance;
    const char* type;  // nullptr: no alarm
    const char* message;
  };
  const Step steps[] = {
      {R"({"noise":0,"spread":0,"fault_string":3})", 150, nullptr, nullptr},  // below the daylight threshold
      {R"({"noise":0,"spread":0,"fault_string":3})", 1000, "string_low", "组串电流偏低：第3路 0.00A（平均 9.05A）"},
      {R"({"noise":0,"spread":0,"fault_string":3})", 1000, nullptr, nullptr},  // reported once
      {R"({"noise":0,"spread":0,"fault_string":3})", 0, nullptr, nullptr},     // night: still low, no recovery
      {R"({"noise":0,"spread":0})", 100, nullptr, nullptr},                    // back, but not daylight yet
      {R"({"noise":0,"spread":0})", 1000, "string_recovered", "组串电流恢复：第3路 9.65A（平均 9.65A）"},
      // 60 % stays above half the average; 40 % of a string does not (0.40 < 0.5 × 0.9625).
      {R"({"noise":0,"spread":0,"fault_string":5,"fault_ratio":0.6})", 1000, nullptr, nullptr},
      {R"({"noise":0,"spread":0,"fault_string":5,"fault_ratio":0.4})", 1000, "string_low",
       "组串电流偏低：第5路 3.86A（平均 9.29A）"},
      {R"({"noise":0,"spread":0,"fault_string":5,"fault_ratio":0.4,"low_ratio":0.3})", 1000, "string_recovered",
       "组串电流恢复：第5路 3.86A（平均 9.29A）"},
      // The breaker open: nothing flows, no string is lower than the others.
      {R"({"noise":0,"spread":0,"fault_string":2,"breaker_open":1})", 1000, nullptr, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.params) + " at " + std::to_string(s.irradiance));
    host.got.clear();
    (void)tick(s.params, s.irradiance);
    if (s.type == nullptr) {
      EXPECT_TRUE(host.got.empty()) << host.got.front().Message;
      continue;
    }
    ASSERT_EQ(host.got.size(), 1u);
    EXPECT_EQ(host.got[0].Type, s.type);
    EXPECT_EQ(host.got[0].Severity, std::string(s.type) == "string_low" ? "warning" : "info");
    EXPECT_EQ(host.got[0].Message, s.message);
  }
}

// A write to the control point wins over the scenario.
TEST(CombinerKind, ControlPointMarksAStringFaulty) {
  const model::DeviceModel dm = Table(8);
  const model::DeviceInstance dev;
  auto st = Find("combiner")->NewState(dm, dev);
  Rand rng(5);
  Alarms host;
  environment::Snapshot env;
  env.Irradiance = 1000;
  env.Temp = 25;
  const Params p = *util::Parse(R"({"noise":0,"spread":0,"fault_string":2})");
  st->ApplyControl("fault_string", 7, kNoon);
  st->ApplyControl("fault_ratio", 0.5, kNoon);
  const Values v = st->Tick(TickInput{p, kNoon, rng, &env, 0.1}, host);
  EXPECT_DOUBLE_EQ(v.at("str2_i"), 9.6484375);
  EXPECT_DOUBLE_EQ(v.at("str7_i"), 9.6484375 * 0.5);
  EXPECT_EQ(v.at("fault_string"), 7);
  EXPECT_EQ(v.at("fault_ratio"), 0.5);

  // The counter it keeps goes through save and restore.
  model::DeviceCounter c;
  auto again = Find("combiner")->NewState(dm, dev);
  c.Set("bus_energy", 12.5);
  again->RestoreCounters(c);
  model::DeviceCounter out;
  again->SaveCounters(out);
  EXPECT_EQ(out.Values, (std::vector<std::pair<std::string, double>>{{"bus_energy", 12.5}}));
}

}  // namespace
}  // namespace telvaro::engine::kinds
