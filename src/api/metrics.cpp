// GET /metrics and the HTTP instrumentation: every request counted by the
// route pattern it matched (never the raw path), its method and status, and
// timed into a latency histogram.
#include "api/metrics.h"

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "metrics/metrics.h"

namespace telvaro::api {

namespace {

// The label of requests that matched no route (the front-end's files, unknown
// API paths, trailing-slash redirects).
constexpr const char* kUnmatched = "unmatched";
// Methods of unmatched requests are labelled from this list only, so that
// made-up methods cannot create series.
constexpr std::array<const char*, 8> kMethods = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "other"};

std::size_t methodIndex(std::string_view m) {
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i)
    if (m == kMethods[i]) return i;
  return kMethods.size() - 1;
}

// The series of each (route, method, status), looked up without allocating
// once seen: a few shards of small maps, keyed by the route's address.
class HTTPInstruments {
 public:
  explicit HTTPInstruments(metrics::Registry& reg)
      : requests_(reg.AddCounter("telvaro_http_requests_total", "HTTP requests answered, by route pattern, method and status.",
                                 {"route", "method", "status"})),
        latency_(reg.AddHistogram("telvaro_http_request_duration_seconds",
                                  "Time from the start of routing to the finished answer, by route pattern and method.",
                                  {"route", "method"}, metrics::LatencyBuckets())) {}

  void Record(const http::Route* route, std::string_view method, int status, double seconds) {
    const Key key{route, route ? 0 : methodIndex(method), status};
    Shard& shard = shards_[(std::hash<const void*>()(route) ^ static_cast<std::size_t>(status)) % shards_.size()];
    Series series;
    {
      std::lock_guard lock(shard.mu);
      auto it = shard.series.find(key);
      if (it == shard.series.end()) it = shard.series.emplace(key, resolve(key)).first;
      series = it->second;
    }
    series.count->Inc();
    series.latency->Observe(seconds);
  }

 private:
  struct Key {
    const http::Route* route;
    std::size_t method;
    int status;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.route) * 31 + k.method * 1000 + static_cast<std::size_t>(k.status);
    }
  };
  struct Series {
    metrics::Counter* count = nullptr;
    metrics::Histogram* latency = nullptr;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<Key, Series, KeyHash> series;
  };

  Series resolve(const Key& k) {
    const std::string route = k.route ? k.route->pattern : kUnmatched;
    const std::string method = k.route ? k.route->method : kMethods[k.method];
    return Series{&requests_.With({route, method, std::to_string(k.status)}), &latency_.With({route, method})};
  }

  metrics::Family<metrics::Counter>& requests_;
  metrics::Family<metrics::Histogram>& latency_;
  std::array<Shard, 8> shards_;
};

}  // namespace

http::Handler HTTPMetrics(metrics::Registry& reg) {
  auto inst = std::make_shared<HTTPInstruments>(reg);
  return [inst](http::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    inst->Record(c.MatchedRoute(), c.Method(), c.StatusCode(), seconds);
  };
}

void ServeMetrics(const metrics::Registry& reg, http::Context& c) {
  c.Data(200, metrics::Registry::kContentType, reg.Expose());
}

}  // namespace telvaro::api
