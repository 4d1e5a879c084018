// The paging of list endpoints: `page` (from 1) and `page_size` (1-1000,
// default 50) in the query; a paged answer is {"items", "total", "page",
// "page_size"}. A list asked for without either parameter keeps its plain
// array answer. Internal to the api library.
#pragma once

#include <cstdint>
#include <optional>

#include "http/router.h"
#include "util/json.h"

namespace telvaro::api {

struct PageRequest {
  bool Paged = false;  // page or page_size was given
  int64_t Page = 1;
  int64_t Size = 50;
  int64_t Offset() const { return (Page - 1) * Size; }
};

// Reads page and page_size from the query. Bad values are answered
// "分页参数错误: page 从 1 开始, page_size 为 1 到 1000" and nothing is returned.
std::optional<PageRequest> ReadPage(http::Context& c);

// {"items": items, "total": total, "page", "page_size"}
util::Json PageJson(util::Json items, int64_t total, const PageRequest& p);

}  // namespace telvaro::api
