// The program's own metrics: counters, gauges and histograms with labels,
// kept in a Registry and written out in the Prometheus text exposition
// format (version 0.0.4) by Registry::Expose.
//
// Usage:
//   metrics::Registry reg;
//   auto& requests = reg.AddCounter("telvaro_x_total", "What it counts.", {"route", "status"});
//   metrics::Counter& ok = requests.With({"/api/x", "200"});  // once, then keep the reference
//   ok.Inc();                                                // hot path: one relaxed atomic add
//   reg.AddGaugeFunc("telvaro_y", "Read at scrape.", {}, [](const metrics::Emit& emit) { emit({}, 3); });
//   std::string text = reg.Expose();
//
// Hot paths: Inc, Add, Set and Observe are lock-free atomic operations and
// never allocate. With looks the label values up under the family's mutex
// and allocates the series on its first use only; callers on hot paths look
// their series up once and keep the reference (series live as long as the
// registry and are never removed).
//
// Naming follows the Prometheus conventions; the registry checks metric and
// label names when they are added (a bad name is a programming error and
// aborts), label values are escaped on output.
//
// Thread-safety: everything may be called from any thread. Families must be
// added before the registry is shared (Add* is not meant to race Expose).
// The registry must outlive every series reference handed out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace telvaro::metrics {

// A monotonically increasing count.
class Counter {
 public:
  void Inc(std::uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) noexcept { v_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending; +Inf is
// implied), with their sum.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (== count)
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Bucket bounds in seconds for short operations: 0.1 ms to 10 s.
std::vector<double> LatencyBuckets();

// What a gauge function reports: one sample per call, with the family's
// label values in order.
using Emit = std::function<void(std::initializer_list<std::string_view> labelValues, double value)>;

template <class T>
class Family;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                  std::vector<double> bounds);
  // A gauge read at every Expose: `collect` emits its samples (on the
  // scraping thread; it must not call back into the registry).
  void AddGaugeFunc(std::string name, std::string help, std::vector<std::string> labels,
                    std::function<void(const Emit&)> collect);

  // Every family in the order added, in the text exposition format 0.0.4.
  std::string Expose() const;

  // The content type of Expose's text.
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  struct FamilyBase;

 private:
  template <class T>
  Family<T>& add(std::unique_ptr<Family<T>> f);

  std::vector<std::unique_ptr<FamilyBase>> families_;
};

struct Registry::FamilyBase {
  FamilyBase(std::string name, std::string help, std::string type, std::vector<std::string> labels);
  virtual ~FamilyBase();
  virtual void write(std::string& out) const = 0;

  const std::string name, help, type;
  const std::vector<std::string> labels;
};

// The series of one metric, one per combination of label values.
template <class T>
class Family final : public Registry::FamilyBase {
 public:
  Family(std::string name, std::string help, std::string type, std::vector<std::string> labels,
         std::function<std::unique_ptr<T>()> make)
      : FamilyBase(std::move(name), std::move(help), std::move(type), std::move(labels)), make_(std::move(make)) {}

  // The series of these label values (as many as the family has labels, in
  // order), created on first use. The reference stays valid for the
  // registry's life.
  T& With(std::initializer_list<std::string_view> values);
  T& With(const std::vector<std::string>& values);

  void write(std::string& out) const override;

 private:
  T& with(std::vector<std::string> key);

  const std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> series_;
};

// ---- text format helpers (also used by the gauge functions' output) ----

// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
void AppendValue(std::string& out, double v);
// A label value with backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view v);

// The process's resident memory in bytes and its open file descriptors (from
// /proc/self); -1 when they cannot be read.
double ResidentMemoryBytes();
double OpenFileDescriptors();

}  // namespace telvaro::metrics
