// The router's Request made from a request as Beast parsed it off the wire.
// Includes Beast: for the server (and the request fuzz target) only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/router.h"

namespace telvaro::http {

using WireRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The percent-decoded path of a request target in origin form
// ("/a%20b?x=1") or absolute form ("http://host/a?x=1"); nothing when it
// cannot be decoded or does not start with "/".
std::optional<std::string> TargetPath(std::string_view target);

// The request with its target split into raw path, decoded path and query,
// its headers copied in order and its body moved out of `req`; nothing when
// TargetPath refuses the target (the server answers 400).
std::optional<Request> FromWire(WireRequest& req, std::string remote_ip);

}  // namespace telvaro::http
