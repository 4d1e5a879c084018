// A connection taken over from the HTTP server by Context::Hijack, for the
// WebSocket endpoint. Includes Beast: only the WebSocket code should include
// this header.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace telvaro::http {

// Everything the server held for the connection. The stream's executor is the
// connection's strand; its timeout is still armed with the server's read
// limit, so the new owner should set its own (expires_never or a deadline)
// before the next operation. `buffer` holds bytes the client sent after the
// upgrade request, if any; they belong to the new protocol.
struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;
};

}  // namespace telvaro::http
