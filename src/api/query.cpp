/*
 * Splits and parses query text that the caller has already taken from the request.
 */
#include "api/query.h"

#include <charconv>

namespace telvaro::api {

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // With "a," the second round starts at s.size(), where substr still gives an empty part, which
  // is dropped.
  while (at <= s.size()) {
    const auto comma = s.find(',', at);
    std::string part = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!part.empty()) out.push_back(std::move(part));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

std::optional<uint64_t> ParseCount(const std::string& s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer catches "12x", the error code a value above 64 bits.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace telvaro::api
