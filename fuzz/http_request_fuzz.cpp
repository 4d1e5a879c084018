// libFuzzer target for everything a request goes through before a handler
// acts on it: any bytes are parsed as an HTTP/1.1 request with the server's
// header limit, turned into the router's Request (target split, path
// decoding), matched by a router with parameter and fixed routes, and the
// body is read by the API's body readers (object, texts, numbers, integers,
// lists, the text length limits). Nothing may crash; an accepted body must
// re-encode; a matched route's parameters must be non-empty segments.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/body.h"
#include "http/router.h"
#include "http/wire.h"
#include "util/json.h"

namespace b = telvaro::api::body;
namespace h = telvaro::http;
namespace bhttp = boost::beast::http;
using telvaro::util::Json;

#define CHECK(cond) \
  do {              \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

// Reads every kind of member the endpoints read, the way they read it.
void ReadBody(h::Context& c) {
  auto o = b::Object(c);
  if (!o) return c.Status(400);
  std::string text;
  double num = 0;
  bool flag = false;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  int i32 = 0;
  std::vector<std::string> list;
  (void)b::Text(*o, "name", text);
  (void)b::Number(*o, "speed", num);
  (void)b::Bool(*o, "enabled", flag);
  (void)b::Integer(*o, "listen_port", i64);
  (void)b::Integer(*o, "default_slave_addr", u8);
  (void)b::Integer(*o, "hour", i32);
  (void)b::TextList(*o, "point_ids", list);
  (void)b::OverlongText(*o, {"params"});
  auto enc = telvaro::util::Encode(*o);
  // Whatever Parse accepted is finite and shallow enough to encode, and reads back.
  CHECK(enc.ok());
  auto back = telvaro::util::Parse(*enc);
  CHECK(back.ok());
  c.JSON(200, *o);
}

std::shared_ptr<h::Router> MakeRouter() {
  auto r = std::make_shared<h::Router>();
  auto api = r->Group("/api");
  auto params = [](h::Context& c) {
    CHECK(!c.Param("id").empty());
    ReadBody(c);
  };
  api.GET("/devices", ReadBody);
  api.POST("/devices", ReadBody);
  api.PUT("/devices/:id", params);
  api.POST("/forwarders/:id/mappings", params);
  api.POST("/forwarders/:id/mappings/device-all", params);
  api.PUT("/mappings/:id/addr", params);
  api.GET("/models/custom/list", ReadBody);
  api.PUT("/models/:id/yaml", params);
  api.PUT("/sim-clock", ReadBody);
  api.Handle("POST", "/config/import", ReadBody, 64u << 20);
  r->SetFallback([](h::Context& c) { c.Data(200, "text/plain", c.Path()); });
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<h::Router> router = MakeRouter();
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1u << 20);
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < size && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec == bhttp::error::need_more) break;
    if (ec || n == 0) return 0;
    used += n;
  }
  if (!parser.is_done()) {
    if (!parser.got_some()) return 0;  // nothing arrived: the server just closes
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }
  auto& wire = parser.get();
  const auto limit = h::TargetPath(wire.target()).has_value()
                         ? router->BodyLimit(wire.method_string(), *h::TargetPath(wire.target()))
                         : h::kDefaultBodyLimit;
  CHECK(limit >= h::kDefaultBodyLimit);
  auto req = h::FromWire(wire, "127.0.0.1");
  if (!req) return 0;
  CHECK(!req->path.empty() && req->path.front() == '/');
  h::Context c(std::move(*req));
  router->Serve(c);
  (void)c.Query("type");
  (void)c.ClientIP();
  (void)c.GetHeader("Origin");
  return 0;
}
