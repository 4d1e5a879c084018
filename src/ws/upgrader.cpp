// The "/ws" route: request checks and the hand-over to the hub.
#include "ws/upgrader.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/router.h"
#include "ws/hub.h"
#include "ws/hub_core.h"
#include "logger/logger.h"
#include "util/strings.h"

namespace telvaro::ws {

namespace {

// Decides whether a GET request may become a WebSocket and passes accepted connections to the hub.
// The handler checks in order that the hub core is alive, the upgrade headers are present, the key
// is well formed and the origin matches; the first failure answers and returns, so Hijack runs
// after they have all passed. CheckOrigin splits Origin and Host into Authority values and
// compares them once default ports are filled in.
struct Authority {
  std::string host;  // lower-cased; IPv6 literals keep their brackets
  std::string port;  // digits; empty when not given
};

// "host", "host:port", "[v6]" or "[v6]:port"; nothing when malformed.
std::optional<Authority> splitAuthority(std::string_view a) {
  if (a.empty() || a.find_first_of("@/?# \t") != std::string_view::npos) return std::nullopt;
  Authority out;
  std::string_view rest;
  if (a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = util::ToLower(a.substr(0, close + 1));
    rest = a.substr(close + 1);
  } else {
    auto colon = a.find(':');
    out.host = util::ToLower(a.substr(0, colon));
    // The colon stays in rest, so "host:" leaves a rest of one character and is refused below
    // instead of passing as "no port".
    rest = colon == std::string_view::npos ? std::string_view{} : a.substr(colon);
  }
  if (out.host.empty() || out.host == "[]") return std::nullopt;
  if (!rest.empty()) {
    // Two to six characters means the colon plus one to five digits.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    rest.remove_prefix(1);
    for (char ch : rest) {
      if (ch < '0' || ch > '9') return std::nullopt;
    }
    // "080" and "80" name the same port.
    std::size_t i = 0;
    while (i + 1 < rest.size() && rest[i] == '0') ++i;
    // The loop stops before the last digit, so "000" becomes "0" and never an empty port.
    out.port = std::string(rest.substr(i));
  }
  return out;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

// RFC 6455: the key is a random 16-byte value in base64, so 24 characters
// of which the last two are padding.
bool validKey(std::string_view key) {
  // The length test comes first so that substr(22) stays in range.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char ch : key.substr(0, 22)) {
    const bool b64 = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
                     ch == '/';
    if (!b64) return false;
  }
  return true;
}

void refuse(http::Context& c, int status, std::string_view text, std::string_view why) {
  logger::L().Warn("WS升级失败", {logger::Err(why)});
  c.Data(status, "text/plain; charset=utf-8", std::string(text));
}

}  // namespace

bool CheckOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string scheme = util::ToLower(origin.substr(0, sep));
  auto o = splitAuthority(origin.substr(sep + 3));
  auto h = splitAuthority(host);
  if (!o || !h) return false;
  const std::string def = defaultPort(scheme);
  if (o->port.empty()) o->port = def;
  if (h->port.empty()) h->port = def;
  if (o->port.empty() || h->port.empty()) return false;  // unknown scheme without a port
  return o->host == h->host && o->port == h->port;
}

void Hub::SetupRoute(http::Router& r, std::string_view path) {
  // The route holds a weak reference so that it does not keep the core alive; a request arriving
  // after the core is gone gets 503.
  std::weak_ptr<Core> weak = core_;
  r.GET(path, [weak](http::Context& c) {
    auto core = weak.lock();
    if (!core) {
      c.Data(503, "text/plain; charset=utf-8", "Service Unavailable");
      return;
    }
    if (!c.IsWebSocketUpgrade()) {
      return refuse(c, 400, "Bad Request", "not a WebSocket handshake");
    }
    if (!validKey(c.GetHeader("Sec-WebSocket-Key"))) {
      return refuse(c, 400, "Bad Request", "bad Sec-WebSocket-Key");
    }
    const std::string origin = c.GetHeader("Origin");
    if (!CheckOrigin(origin, c.GetHeader("Host"))) {
      return refuse(c, 403, "Forbidden", "origin not allowed: " + origin);
    }
    c.Hijack(HandOverTo(std::move(core)));
  });
}

}  // namespace telvaro::ws
