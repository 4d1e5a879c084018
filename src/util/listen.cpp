/*
 * Takes an acceptor through open, address reuse, bind and listen, stopping at the first step that
 * reports an error.
 */
#include "util/listen.h"

#include "util/strings.h"

namespace telvaro::util {

Status Listen(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  const auto fail = [&](const char* what) {
    // Closing gets its own error code because `ec` still holds the cause, which the message reads
    // afterwards.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error(Sprintf("listen tcp 0.0.0.0:%u: %s: %s", unsigned{port}, what, ec.message().c_str()), ErrCode::kIO);
  };
  const tcp::endpoint ep(tcp::v4(), port);
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

}  // namespace telvaro::util
