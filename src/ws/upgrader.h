// The checks the "/ws" route applies before a request is upgraded to a
// WebSocket (the route itself is Hub::SetupRoute).
//
// A browser sends the page's origin with every WebSocket handshake, and a
// page on any other site can open a socket to this console in the user's
// browser. Only pages served by the console itself may connect: a handshake
// is accepted when it has no Origin header (a non-browser client) or when
// its Origin names the same host and port as its Host header. Others are
// refused with 403 before the upgrade.
#pragma once

#include <string_view>

namespace telvaro::ws {

// True when a handshake with this Origin header value (empty: absent) may be
// upgraded for a request whose Host header is `host`. Host names compare
// case-insensitively; a missing port is the default port of the origin's
// scheme (http/ws 80, https/wss 443). "null", malformed origins and a missing
// Host (with an Origin present) are refused.
bool CheckOrigin(std::string_view origin, std::string_view host);

}  // namespace telvaro::ws
