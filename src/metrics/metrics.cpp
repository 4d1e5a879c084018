/*
 * Keeps metric families in a registry and renders them as Prometheus text. Each Add call checks
 * the definition and appends a family; With then finds or creates one series per label combination
 * and hands out a reference that callers update with relaxed atomics, outside the lock. Expose
 * walks the families in order and lets each append its header and samples to one string, holding a
 * family's mutex while its series are written. Gauge functions store no series and run their
 * callback during Expose instead. A bad definition aborts the process rather than returning an
 * error.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

namespace telvaro::metrics {

namespace {

// Digits are allowed after the first character, so "x9" passes and "9x" fails. Metric names are
// checked with colon set and label names without it.
bool validName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A programming error in the metric definitions: reported and fatal, so that
// a bad name never reaches a scraper.
[[noreturn]] void badDefinition(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::abort();
}

// HELP is a single line, so a raw line feed would cut the text short. Quotes stay as they are,
// unlike in AppendLabelValue.
void appendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// `{a="x",b="y"` (the brace left open when `open`, so that a histogram can add le).
void appendLabels(std::string& out, const std::vector<std::string>& names, const std::vector<std::string>& values,
                  bool open) {
  // An unlabelled series gets no braces, but an open call still writes one because le follows.
  // Both vectors must have the same length; with() and the gauge callback check that beforehand.
  if (names.empty() && !open) return;
  out += '{';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
    out += "=\"";
    AppendLabelValue(out, values[i]);
    out += '"';
  }
  if (!open) out += '}';
}

// Has no general definition, so a series type without a specialization fails at link time.
template <class T>
std::string typeOf();
template <>
std::string typeOf<Counter>() { return "counter"; }
template <>
std::string typeOf<Gauge>() { return "gauge"; }
template <>
std::string typeOf<Histogram>() { return "histogram"; }

void writeSeries(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                 const std::vector<std::string>& values, const Counter& c) {
  out += name;
  appendLabels(out, labels, values, false);
  out += ' ';
  AppendValue(out, static_cast<double>(c.Value()));
  out += '\n';
}

void writeSeries(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                 const std::vector<std::string>& values, const Gauge& g) {
  out += name;
  appendLabels(out, labels, values, false);
  out += ' ';
  AppendValue(out, g.Value());
  out += '\n';
}

void writeSeries(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                 const std::vector<std::string>& values, const Histogram& h) {
  // One snapshot feeds all the lines, so the +Inf bucket and _count agree even while other threads
  // observe. With bounds {0.1, 0.5} and observations 0.05, 0.1, 0.3 and 2, the buckets read 2, 3
  // and 4, and _count is 4.
  const Histogram::Snapshot s = h.Read();
  const auto& bounds = h.Bounds();
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    out += name;
    out += "_bucket";
    appendLabels(out, labels, values, true);
    // The comma is needed only after other labels: {le="0.1"} against {a="x",le="0.1"}.
    out += labels.empty() ? "le=\"" : ",le=\"";
    if (i < bounds.size()) AppendValue(out, bounds[i]);
    else out += "+Inf";
    out += "\"} ";
    AppendValue(out, static_cast<double>(s.cumulative[i]));
    out += '\n';
  }
  out += name;
  out += "_sum";
  appendLabels(out, labels, values, false);
  out += ' ';
  AppendValue(out, s.sum);
  out += '\n';
  out += name;
  out += "_count";
  appendLabels(out, labels, values, false);
  out += ' ';
  AppendValue(out, static_cast<double>(s.cumulative.back()));
  out += '\n';
}

void writeHeader(std::string& out, const Registry::FamilyBase& f) {
  out += "# HELP ";
  out += f.name;
  out += ' ';
  appendHelp(out, f.help);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += f.type;
  out += '\n';
}

// A gauge family whose callback supplies the samples while write runs, so a slow callback delays
// the whole exposition. Label values are copied for each sample; the views given to emit need to
// last only for that call.
class GaugeFuncFamily final : public Registry::FamilyBase {
 public:
  GaugeFuncFamily(std::string name, std::string help, std::vector<std::string> labels,
                  std::function<void(const Emit&)> collect)
      : FamilyBase(std::move(name), std::move(help), "gauge", std::move(labels)), collect_(std::move(collect)) {}

  void write(std::string& out) const override {
    writeHeader(out, *this);
    std::vector<std::string> values;
    collect_([&](std::initializer_list<std::string_view> given, double v) {
      if (given.size() != labels.size()) badDefinition(name + ": wrong number of label values");
      values.assign(given.begin(), given.end());
      out += name;
      appendLabels(out, labels, values, false);
      out += ' ';
      AppendValue(out, v);
      out += '\n';
    });
  }

 private:
  const std::function<void(const Emit&)> collect_;
};

}  // namespace

// ---- Histogram ----

Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Bounds are inclusive: with {0.1, 0.5}, 0.1 goes to index 0, 0.3 to 1 and 2 to the extra last
// counter. Just that one counter is raised; Read does the accumulating.
void Histogram::Observe(double v) noexcept {
  // The first bound not below v; NaN and values above the last bound land in +Inf.
  const std::size_t i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// The loads are separate, so a concurrent Observe may show in the buckets and not yet in the sum.
// The cumulative values still never fall from one bound to the next.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    acc += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = acc;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> LatencyBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// ---- families ----

Registry::FamilyBase::FamilyBase(std::string n, std::string h, std::string t, std::vector<std::string> l)
    : name(std::move(n)), help(std::move(h)), type(std::move(t)), labels(std::move(l)) {
  // Uses the members, because the parameters have been moved from by now.
  if (!validName(name, true)) badDefinition("bad metric name \"" + name + "\"");
  std::set<std::string> seen;
  for (const auto& label : labels) {
    // Prometheus reserves the "__" prefix for internal labels, and writeSeries adds le to
    // histograms itself, so a label of that name would appear twice.
    if (!validName(label, false) || label.rfind("__", 0) == 0 || (type == "histogram" && label == "le"))
      badDefinition(name + ": bad label name \"" + label + "\"");
    if (!seen.insert(label).second) badDefinition(name + ": label \"" + label + "\" given twice");
  }
}

Registry::FamilyBase::~FamilyBase() = default;

template <class T>
T& Family<T>::With(std::initializer_list<std::string_view> values) {
  return with(std::vector<std::string>(values.begin(), values.end()));
}

template <class T>
T& Family<T>::With(const std::vector<std::string>& values) {
  return with(values);
}

// Lookup and creation share one lock, so threads asking for the same new combination get one
// series. The returned reference outlives the lock because each series sits behind its own
// unique_ptr and no entry is erased.
template <class T>
T& Family<T>::with(std::vector<std::string> key) {
  if (key.size() != labels.size()) badDefinition(name + ": wrong number of label values");
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) it = series_.emplace(std::move(key), make_()).first;
  return *it->second;
}

// The lock keeps series from being added during the walk but does not hold up updates through
// references already handed out. The map sorts by label values, which keeps the output order
// stable.
template <class T>
void Family<T>::write(std::string& out) const {
  writeHeader(out, *this);
  std::lock_guard lock(mu_);
  for (const auto& [values, series] : series_) writeSeries(out, name, labels, values, *series);
}

// The member templates are defined in this source file, so other files link against these
// instantiations. A further series type needs a line here, a typeOf specialization and a
// writeSeries overload.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// ---- Registry ----

Registry::Registry() = default;
// Defined where FamilyBase is complete, as deleting the families requires.
Registry::~Registry() = default;

template <class T>
Family<T>& Registry::add(std::unique_ptr<Family<T>> f) {
  for (const auto& existing : families_)
    if (existing->name == f->name) badDefinition("metric \"" + f->name + "\" added twice");
  // Taken before the move; it stays valid when the vector grows, since that relocates the pointers
  // and not the families.
  Family<T>& ref = *f;
  families_.push_back(std::move(f));
  return ref;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labels) {
  return add(std::make_unique<Family<Counter>>(std::move(name), std::move(help), typeOf<Counter>(), std::move(labels),
                                               [] { return std::make_unique<Counter>(); }));
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  return add(std::make_unique<Family<Gauge>>(std::move(name), std::move(help), typeOf<Gauge>(), std::move(labels),
                                             [] { return std::make_unique<Gauge>(); }));
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  // Sorted with no equal neighbours means strictly ascending, so {1, 1, 5} aborts. Observe's
  // binary search relies on this order.
  if (bounds.empty() || !std::is_sorted(bounds.begin(), bounds.end()) ||
      std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end() || !std::isfinite(bounds.back()))
    badDefinition(name + ": bucket bounds must be finite and strictly ascending");
  // The factory keeps its own copy of the bounds, so every series of the family has the same
  // buckets.
  return add(std::make_unique<Family<Histogram>>(std::move(name), std::move(help), typeOf<Histogram>(),
                                                 std::move(labels),
                                                 [bounds] { return std::make_unique<Histogram>(bounds); }));
}

void Registry::AddGaugeFunc(std::string name, std::string help, std::vector<std::string> labels,
                            std::function<void(const Emit&)> collect) {
  for (const auto& existing : families_)
    if (existing->name == name) badDefinition("metric \"" + name + "\" added twice");
  families_.push_back(
      std::make_unique<GaugeFuncFamily>(std::move(name), std::move(help), std::move(labels), std::move(collect)));
}

// Families are written one after another while updates go on, so the text is not a picture of a
// single instant.
std::string Registry::Expose() const {
  std::string out;
  out.reserve(16 << 10);
  for (const auto& f : families_) f->write(out);
  return out;
}

// ---- text format ----

void AppendValue(std::string& out, double v) {
  // NaN and infinities come first because converting them to long long below would be undefined.
  // Whole numbers under 2^53 print in full: 1e15 gives 1000000000000000, where %.15g would give
  // 1e+15.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 9.007199254740992e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    out += buf;
  } else {
    // The shortest form that reads back as the same double.
    char buf[32];
    // 0.1 already reads back at 15 digits, while 0.1 + 0.2 needs 17 and prints
    // 0.30000000000000004. Seventeen digits are enough for any double, so the last try always
    // fits.
    for (int precision = 15; precision <= 17; ++precision) {
      std::snprintf(buf, sizeof buf, "%.*g", precision, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
    out += buf;
  }
}

void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// ---- process ----

double ResidentMemoryBytes() {
  std::ifstream in("/proc/self/statm");
  long long pages = 0, resident = 0;
  // The second field is the resident set, counted in pages and so scaled by the page size.
  if (!(in >> pages >> resident)) return -1;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double OpenFileDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  // Descriptors are listed by number, so the dot test skips "." and "..". With 0, 1 and 2 open,
  // four numbers are listed during the scan and the result is 3.
  long n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return static_cast<double>(n - 1);  // the directory stream's own descriptor
}

}  // namespace telvaro::metrics
