/*
 * Turns a request parsed by Beast into the router's Request: the target is reduced to origin form,
 * its path part is checked and percent-decoded, and only then are the header texts copied and the
 * body moved.
 */
#include "http/wire.h"

#include <boost/beast/websocket/rfc6455.hpp>

namespace telvaro::http {

namespace {

// The origin-form part of a target: an absolute form loses its scheme and
// authority ("http://h" alone is "/").
std::string_view OriginForm(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("://") + 3;
    auto slash = target.find('/', authority);
    return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target;
}

}  // namespace

std::optional<std::string> TargetPath(std::string_view target) {
  target = OriginForm(target);
  std::string_view raw = target.substr(0, target.find('?'));
  // "*" and "host:443" have no leading slash and are refused here; "?x=1" is refused for its empty
  // path.
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  return PathUnescape(raw);
}

std::optional<Request> FromWire(WireRequest& req, std::string remote_ip) {
  std::string_view target = OriginForm(req.target());
  auto path = TargetPath(target);
  if (!path) return std::nullopt;
  Request r;
  r.method = std::string(req.method_string());
  auto q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  // Without a '?', q is npos and q + 1 would wrap to 0, copying the whole target into the query.
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.path = std::move(*path);
  r.headers.reserve(std::distance(req.begin(), req.end()));
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.websocket_upgrade = boost::beast::websocket::is_upgrade(req);
  r.body = std::move(req.body());
  r.remote_ip = std::move(remote_ip);
  return r;
}

}  // namespace telvaro::http
