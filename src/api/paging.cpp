/*
 * Checks a list request's paging parameters and shapes the answer that carries one page. ReadPage
 * sends the failure itself, so a caller that gets nullopt must return without answering again.
 */
#include "api/paging.h"

#include <string>
#include <utility>

#include "api/response.h"

namespace telvaro::api {

namespace {

constexpr int64_t kMaxPageSize = 1000;

// A positive whole number of at most `max`; nothing otherwise.
std::optional<int64_t> positiveInt(const std::string& s, int64_t max) {
  // Eighteen digits stay below 10^18, which int64_t holds, so the loop needs no overflow check;
  // leading zeros count towards the length.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  if (v < 1 || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<PageRequest> ReadPage(http::Context& c) {
  const auto page = c.GetQuery("page"), size = c.GetQuery("page_size");
  PageRequest r;
  r.Paged = page || size;
  if (!r.Paged) return r;
  // Page 10^9 with size 1000 gives an Offset() just under 10^12, well inside int64_t.
  const auto p = page ? positiveInt(*page, 1'000'000'000) : std::optional<int64_t>(1);
  const auto n = size ? positiveInt(*size, kMaxPageSize) : std::optional<int64_t>(50);
  if (!p || !n) {
    Fail(c, "分页参数错误: page 从 1 开始, page_size 为 1 到 1000");
    return std::nullopt;
  }
  r.Page = *p;
  r.Size = *n;
  return r;
}

util::Json PageJson(util::Json items, int64_t total, const PageRequest& p) {
  util::Json out = util::Json::object();
  out["items"] = std::move(items);
  out["total"] = total;
  out["page"] = p.Page;
  out["page_size"] = p.Size;
  return out;
}

}  // namespace telvaro::api
