/*
 * Parses link-fault settings from JSON, writes them back, and draws the fate of single requests
 * from a seeded generator. Parsing checks field by field and stops at the first error; units come
 * out sorted and unique, so their order in the input does not affect comparison. FaultInjector
 * keeps the setting and the generator under one mutex, with an atomic flag beside them that
 * answers without the lock whether any fault is set.
 */
#include "forwarder/slave/link_faults.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <set>

#include "util/strings.h"

namespace telvaro::forwarder {

namespace {

constexpr std::int64_t kMaxDelayMs = 60000;
constexpr std::int64_t kMaxCloseAfter = 1000000;

Error Invalid(const std::string& prefix, const std::string& text) { return Error(prefix + text, ErrCode::kInvalid); }

// A whole number in [lo, hi] under `key`; missing or null leaves out as is.
Status ReadInt(const util::Json& o, const char* key, std::int64_t lo, std::int64_t hi, std::int64_t& out,
               const std::string& prefix, const char* what) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_number()) return Invalid(prefix, std::string("链路故障参数格式错误: ") + key);
  const double d = it->get<double>();
  // An integral value too large for an integer (1e308) is out of range, not
  // a fraction.
  if (!it->is_number_integer() && std::trunc(d) != d) return Invalid(prefix, util::Sprintf("%s必须是整数", what));
  // Written as a negated "inside" test so that NaN is refused too. It must come before the cast
  // below, since converting a double that does not fit the integer is undefined.
  if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi)))
    return Invalid(prefix, util::Sprintf("%s必须在 %lld-%lld 之间", what, static_cast<long long>(lo),
                                         static_cast<long long>(hi)));
  out = static_cast<std::int64_t>(d);
  return {};
}

Status ReadPct(const util::Json& o, const char* key, double& out, const std::string& prefix, const char* what) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_number()) return Invalid(prefix, std::string("链路故障参数格式错误: ") + key);
  const double d = it->get<double>();
  if (!(d >= 0 && d <= 100)) return Invalid(prefix, util::Sprintf("%s必须在 0-100 之间", what));
  out = d;
  return {};
}

// `prefix` goes in front of every error text, which is how a unit's errors name the unit; the
// forwarder's own profile passes an empty one.
Result<FaultProfile> ReadProfile(const util::Json& o, const std::string& prefix) {
  FaultProfile p;
  if (!o.is_object()) return Invalid(prefix, "链路故障参数格式错误: 应为对象");
  if (auto st = ReadInt(o, "delay_ms", 0, kMaxDelayMs, p.DelayMs, prefix, "应答延迟(毫秒)"); !st) return st.error();
  if (auto st = ReadInt(o, "jitter_ms", 0, kMaxDelayMs, p.JitterMs, prefix, "随机抖动(毫秒)"); !st) return st.error();
  if (auto st = ReadPct(o, "no_answer_pct", p.NoAnswerPct, prefix, "无应答概率"); !st) return st.error();
  if (auto st = ReadPct(o, "busy_pct", p.BusyPct, prefix, "忙应答(异常 06)概率"); !st) return st.error();
  if (auto st = ReadPct(o, "corrupt_pct", p.CorruptPct, prefix, "应答损坏概率"); !st) return st.error();
  if (auto st = ReadInt(o, "close_after", 0, kMaxCloseAfter, p.CloseAfter, prefix, "断开前请求数"); !st)
    return st.error();
  return p;
}

util::Json ProfileJson(const FaultProfile& p) {
  util::Json o = util::Json::object();
  o["delay_ms"] = p.DelayMs;
  o["jitter_ms"] = p.JitterMs;
  o["no_answer_pct"] = p.NoAnswerPct;
  o["busy_pct"] = p.BusyPct;
  o["corrupt_pct"] = p.CorruptPct;
  o["close_after"] = p.CloseAfter;
  return o;
}

// A uniform double in [0, 1) from the top 53 bits of one draw (the same on
// every standard library, unlike the distributions).
double Unit01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

}  // namespace

bool FaultProfile::Active() const {
  return DelayMs > 0 || JitterMs > 0 || NoAnswerPct > 0 || BusyPct > 0 || CorruptPct > 0 || CloseAfter > 0;
}

// A seed alone does not count: without a fault in some profile it changes nothing a master would
// see.
bool LinkFaults::Active() const {
  return Forwarder.Active() || std::any_of(Units.begin(), Units.end(), [](const UnitFaults& u) { return u.Profile.Active(); });
}

const FaultProfile& LinkFaults::For(std::uint8_t unit) const {
  // A unit's profile replaces the forwarder's whole, with no merging: if the forwarder has
  // no_answer_pct 10 and unit 2 sets just delay_ms 200, unit 2 is delayed but never left
  // unanswered.
  for (const auto& u : Units)
    if (u.Unit == unit) return u.Profile;
  return Forwarder;
}

Result<LinkFaults> ParseLinkFaults(const util::Json& j) {
  if (j.is_null()) return LinkFaults{};
  if (!j.is_object()) return Error("链路故障参数格式错误: 应为对象", ErrCode::kInvalid);
  LinkFaults f;
  if (auto it = j.find("seed"); it != j.end() && !it->is_null()) {
    // A non-negative integer passes whether the JSON value holds it as signed or unsigned. A float
    // is refused even when whole, so 7.0 fails here though ReadInt would take it.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
      return Error("随机种子必须是非负整数", ErrCode::kInvalid);
    f.Seed = it->get<std::uint64_t>();
  }
  if (auto it = j.find("forwarder"); it != j.end() && !it->is_null()) {
    auto p = ReadProfile(*it, "");
    if (!p) return p.error();
    f.Forwarder = *p;
  }
  if (auto it = j.find("units"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("链路故障参数格式错误: units", ErrCode::kInvalid);
    std::set<int> seen;
    for (const auto& u : *it) {
      if (!u.is_object()) return Error("链路故障参数格式错误: units", ErrCode::kInvalid);
      std::int64_t unit = 0;
      if (auto st = ReadInt(u, "unit", 1, 247, unit, "", "单元地址"); !st) return st.error();
      // Still 0 means the key was missing or null, as ReadInt leaves the value alone then and
      // refuses an explicit 0 by its range.
      if (unit == 0) return Error("单元地址必须在 1-247 之间", ErrCode::kInvalid);
      if (!seen.insert(static_cast<int>(unit)).second)
        return Error(util::Sprintf("单元地址重复: %lld", static_cast<long long>(unit)), ErrCode::kInvalid);
      auto p = ReadProfile(u, util::Sprintf("单元 %lld: ", static_cast<long long>(unit)));
      if (!p) return p.error();
      f.Units.push_back(UnitFaults{static_cast<std::uint8_t>(unit), *p});
    }
    std::sort(f.Units.begin(), f.Units.end(), [](const UnitFaults& a, const UnitFaults& b) { return a.Unit < b.Unit; });
  }
  return f;
}

Result<LinkFaults> ParseLinkFaultsText(const std::string& text) {
  if (text.empty()) return LinkFaults{};
  auto j = util::Parse(text);
  if (!j) return Error("链路故障参数格式错误: " + j.error().message(), ErrCode::kInvalid);
  return ParseLinkFaults(*j);
}

util::Json LinkFaultsJson(const LinkFaults& f) {
  util::Json o = util::Json::object();
  o["seed"] = f.Seed;
  o["forwarder"] = ProfileJson(f.Forwarder);
  util::Json units = util::Json::array();
  for (const auto& u : f.Units) {
    util::Json e = util::Json::object();
    e["unit"] = u.Unit;
    // Named rather than passed straight to the loop, because items() refers to the object and a
    // temporary could be gone before the first step. The keys land beside "unit", the flat form
    // ReadProfile reads back.
    const util::Json profile = ProfileJson(u.Profile);
    for (const auto& [k, v] : profile.items()) e[k] = v;
    units.push_back(std::move(e));
  }
  o["units"] = std::move(units);
  return o;
}

void FaultInjector::Set(const LinkFaults& f) {
  std::lock_guard lock(mu_);
  faults_ = f;
  rng_.seed(f.Seed);
  // Relaxed order is enough, as the flag guards no data: Decide reads the setting under the mutex.
  active_.store(f.Active(), std::memory_order_relaxed);
}

LinkFaults FaultInjector::Get() const {
  std::lock_guard lock(mu_);
  return faults_;
}

FaultDecision FaultInjector::Decide(std::uint8_t unit) {
  std::lock_guard lock(mu_);
  // A reference into faults_, so it is valid only while the lock is held.
  const FaultProfile& p = faults_.For(unit);
  // Four draws per request whatever the profile, so a run's sequence depends
  // only on the seed and the order of the requests.
  const double noAnswer = Unit01(rng_);
  const double busy = Unit01(rng_);
  const double corrupt = Unit01(rng_);
  const double jitter = Unit01(rng_);
  FaultDecision d;
  // Draws are below 1, so with the strict comparison 0 never hits and 100 hits every time.
  d.NoAnswer = noAnswer * 100 < p.NoAnswerPct;
  // No answer rules out busy and corrupt, as there is nothing to send; busy and corrupt can both
  // be set for one request.
  d.Busy = !d.NoAnswer && busy * 100 < p.BusyPct;
  d.Corrupt = !d.NoAnswer && corrupt * 100 < p.CorruptPct;
  // The + 1 makes JitterMs itself reachable after truncation. With DelayMs 200 and JitterMs 50, a
  // draw of 0.5 gives 200 + 25 = 225 ms and 0.99 gives 200 + 50 = 250 ms.
  d.Delay = std::chrono::milliseconds(p.DelayMs + static_cast<std::int64_t>(jitter * static_cast<double>(p.JitterMs + 1)));
  d.CloseAfter = p.CloseAfter;
  return d;
}

}  // namespace telvaro::forwarder
