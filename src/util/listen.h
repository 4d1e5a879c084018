// Opening a TCP listener the way every slave of this program does.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "util/result.h"

namespace telvaro::util {

// Opens, binds (SO_REUSEADDR: a restarted slave may bind while old
// connections linger in TIME_WAIT; on Linux it never allows two listeners on
// one port) and listens on 0.0.0.0:`port` (0: any free port). Fails with
// ErrCode::kIO and "listen tcp 0.0.0.0:<port>: <step>: <cause>", the
// acceptor closed again.
Status Listen(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

}  // namespace telvaro::util
