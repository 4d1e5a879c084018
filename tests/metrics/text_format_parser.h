// A strict reader of the Prometheus text exposition format, version 0.0.4,
// written for the tests: it fails on anything a scraper could reject or
// misread, and returns the families it read so that tests can look values up.
//
// Checked: every line ends with a line feed; comment lines are "# HELP name
// text", "# TYPE name type" or free comments; HELP and TYPE come at most once
// per family and TYPE before the family's first sample; metric and label
// names are valid, a label appears once per sample, label values use only the
// escapes \\, \" and \n; values are floats ("NaN", "+Inf", "-Inf" included),
// an optional timestamp is an integer; the samples of one family are not
// interleaved with another's; no series appears twice; counters are not
// negative; a histogram has _bucket samples with an "le" label in ascending
// order per series, cumulative counts that never decrease, a "+Inf" bucket
// equal to its _count, and a _sum.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace telvaro::testing::prom {

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;  // as written (with _bucket, _sum, _count for histograms)
  Labels labels;
  double value = 0;
};

struct Family {
  std::string name, help, type = "untyped";
  std::vector<Sample> samples;
};

struct Parsed {
  std::map<std::string, Family> families;
  std::string error;  // empty when the text is valid; else "line N: what"

  // The value of the sample `name` whose labels include `want`; nullopt when
  // there is none.
  std::optional<double> Value(const std::string& name, const Labels& want = {}) const {
    for (const auto& [_, f] : families)
      for (const auto& s : f.samples)
        if (matches(s, name, want)) return s.value;
    return std::nullopt;
  }

 private:
  static bool matches(const Sample& s, const std::string& name, const Labels& want) {
    if (s.name != name) return false;
    for (const auto& [k, v] : want) {
      auto it = s.labels.find(k);
      if (it == s.labels.end() || it->second != v) return false;
    }
    return true;
  }
};

namespace detail {

inline bool nameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':')) return true;
  return !first && c >= '0' && c <= '9';
}

// Reads a name at `p`; empty when none.
inline std::string readName(std::string_view line, std::size_t& p, bool colon) {
  const std::size_t start = p;
  while (p < line.size() && nameChar(line[p], p == start, colon)) ++p;
  return std::string(line.substr(start, p - start));
}

inline std::optional<double> readFloat(std::string_view s) {
  if (s == "NaN") return NAN;
  if (s == "+Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  const std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// The family a sample name belongs to, given the declared types.
inline std::string familyOf(const std::string& sample, const std::map<std::string, Family>& fams) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string_view sv(suffix);
    if (sample.size() > sv.size() && sample.compare(sample.size() - sv.size(), sv.size(), sv) == 0) {
      const std::string base = sample.substr(0, sample.size() - sv.size());
      auto it = fams.find(base);
      if (it != fams.end() && (it->second.type == "histogram" || it->second.type == "summary")) return base;
    }
  }
  return sample;
}

}  // namespace detail

inline Parsed Parse(std::string_view text) {
  Parsed out;
  auto fail = [&](std::size_t lineNo, const std::string& what) {
    out.error = "line " + std::to_string(lineNo) + ": " + what;
    return out;
  };
  if (!text.empty() && text.back() != '\n') return fail(0, "text does not end with a line feed");
  std::set<std::string> finished;  // families whose samples are over
  std::string current;             // family of the previous sample
  std::set<std::string> series;    // name + labels seen
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineNo;
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
        const bool help = line[2] == 'H';
        std::size_t p = 7;
        const std::string name = detail::readName(line, p, true);
        if (name.empty()) return fail(lineNo, "bad metric name");
        if (p < line.size() && line[p] != ' ') return fail(lineNo, "bad metric name");
        const std::string_view rest = p < line.size() ? line.substr(p + 1) : std::string_view();
        Family& f = out.families[name];
        f.name = name;
        if (help) {
          if (!f.help.empty()) return fail(lineNo, "second HELP for " + name);
          for (std::size_t i = 0; i < rest.size(); ++i)
            if (rest[i] == '\\' && (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n')))
              return fail(lineNo, "bad escape in HELP");
            else if (rest[i] == '\\')
              ++i;
          f.help = std::string(rest);
          if (f.help.empty()) f.help = " ";
        } else {
          static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
          if (!kTypes.count(std::string(rest))) return fail(lineNo, "unknown type " + std::string(rest));
          if (!f.samples.empty()) return fail(lineNo, "TYPE after samples of " + name);
          if (f.type != "untyped" || finished.count(name)) return fail(lineNo, "second TYPE for " + name);
          f.type = std::string(rest);
        }
      }
      continue;
    }
    // A sample.
    std::size_t p = 0;
    Sample s;
    s.name = detail::readName(line, p, true);
    if (s.name.empty()) return fail(lineNo, "bad metric name");
    if (p < line.size() && line[p] == '{') {
      ++p;
      while (true) {
        if (p < line.size() && line[p] == '}') {
          ++p;
          break;
        }
        const std::string label = detail::readName(line, p, false);
        if (label.empty() || label.rfind("__", 0) == 0) return fail(lineNo, "bad label name");
        if (p + 1 >= line.size() || line[p] != '=' || line[p + 1] != '"') return fail(lineNo, "expected =\"");
        p += 2;
        std::string value;
        bool closed = false;
        while (p < line.size()) {
          const char c = line[p++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\') {
            if (p >= line.size()) return fail(lineNo, "bad escape");
            const char e = line[p++];
            if (e == '\\') value += '\\';
            else if (e == '"') value += '"';
            else if (e == 'n') value += '\n';
            else return fail(lineNo, "bad escape");
          } else {
            value += c;
          }
        }
        if (!closed) return fail(lineNo, "unterminated label value");
        if (!s.labels.emplace(label, value).second) return fail(lineNo, "label " + label + " twice");
        if (p < line.size() && line[p] == ',') {
          ++p;
          continue;
        }
        if (p < line.size() && line[p] == '}') {
          ++p;
          break;
        }
        return fail(lineNo, "expected , or }");
      }
    }
    if (p >= line.size() || line[p] != ' ') return fail(lineNo, "expected a blank before the value");
    ++p;
    const std::size_t sp = line.find(' ', p);
    const auto value = detail::readFloat(line.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p));
    if (!value) return fail(lineNo, "bad value");
    if (sp != std::string_view::npos) {
      const std::string_view ts = line.substr(sp + 1);
      if (ts.empty()) return fail(lineNo, "trailing blank");
      for (std::size_t i = 0; i < ts.size(); ++i)
        if (!((ts[i] >= '0' && ts[i] <= '9') || (i == 0 && ts[i] == '-'))) return fail(lineNo, "bad timestamp");
    }
    s.value = *value;

    const std::string fam = detail::familyOf(s.name, out.families);
    if (fam != current) {
      if (finished.count(fam)) return fail(lineNo, "samples of " + fam + " are not together");
      if (!current.empty()) finished.insert(current);
      current = fam;
    }
    Family& f = out.families[fam];
    f.name = fam;
    if (f.type == "counter" && (std::isnan(s.value) || s.value < 0)) return fail(lineNo, "negative counter");
    if (f.type == "histogram" && s.name == fam) return fail(lineNo, "histogram sample without suffix");
    std::string key = s.name;
    for (const auto& [k, v] : s.labels) key += "\x1f" + k + "=" + v;
    if (!series.insert(key).second) return fail(lineNo, "series twice: " + s.name);
    f.samples.push_back(std::move(s));
  }

  // Histogram structure, per series (labels without le).
  for (const auto& [name, f] : out.families) {
    if (f.type != "histogram") continue;
    struct Series {
      std::vector<std::pair<double, double>> buckets;
      std::optional<double> count, sum;
    };
    std::map<Labels, Series> byLabels;
    for (const auto& s : f.samples) {
      Labels l = s.labels;
      if (s.name == name + "_bucket") {
        auto le = l.find("le");
        if (le == l.end()) return fail(0, name + ": bucket without le");
        const auto bound = detail::readFloat(le->second);
        if (!bound) return fail(0, name + ": bad le " + le->second);
        l.erase(le);
        byLabels[l].buckets.emplace_back(*bound, s.value);
      } else if (s.name == name + "_count") {
        byLabels[l].count = s.value;
      } else if (s.name == name + "_sum") {
        byLabels[l].sum = s.value;
      }
    }
    for (const auto& [l, sr] : byLabels) {
      if (sr.buckets.empty() || !sr.count || !sr.sum) return fail(0, name + ": incomplete histogram series");
      for (std::size_t i = 1; i < sr.buckets.size(); ++i) {
        if (!(sr.buckets[i].first > sr.buckets[i - 1].first)) return fail(0, name + ": buckets not ascending");
        if (sr.buckets[i].second < sr.buckets[i - 1].second) return fail(0, name + ": bucket counts decrease");
      }
      if (!std::isinf(sr.buckets.back().first)) return fail(0, name + ": no +Inf bucket");
      if (sr.buckets.back().second != *sr.count) return fail(0, name + ": +Inf bucket differs from _count");
    }
  }
  return out;
}

}  // namespace telvaro::testing::prom
