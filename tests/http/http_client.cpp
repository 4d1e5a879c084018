/*
 * Gives tests two loopback clients: one exchanges whole HTTP/1.1 messages through Beast, the other
 * moves raw bytes over a plain socket. The HTTP client keeps its connection and read buffer
 * between calls, so successive sends share one connection, while Fetch opens a new one for a
 * single exchange. Failed exchanges come back as text in the reply's error. The raw client gathers
 * what it receives in pending_, which both of its reading methods extend.
 */
#include "http_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cctype>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace telvaro::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpClient::State {
  // Declared before stream, which is built on it and must be destroyed first.
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Kept across calls because a read may take in bytes beyond the current response.
  beast::flat_buffer buffer;
  bool connected = false;
};

HttpClient::HttpClient(uint16_t port) : st_(std::make_unique<State>()) {
  beast::error_code ec;
  st_->stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  st_->connected = !ec;
}

// Defined here because unique_ptr needs the complete State to delete it.
HttpClient::~HttpClient() = default;

bool HttpClient::Connected() const { return st_->connected; }

HttpReply HttpClient::Send(const std::string& method, const std::string& target, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpReply out;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // set replaces a field of the same name, so a caller can override Host, and of repeated names
  // the last one wins.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.keep_alive(true);
  // An empty POST or PUT still gets Content-Length: 0.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();

  http::response_parser<http::string_body> parser;
  parser.body_limit(256u << 20);
  // A HEAD response may announce a length but carries no body; without this the read would wait
  // for one.
  if (method == "HEAD") parser.skip(true);
  beast::error_code result;
  // One deadline covers the write and the read together, as it is not renewed between them.
  st_->stream.expires_after(std::chrono::seconds(5));
  http::async_write(st_->stream, req, [&](beast::error_code ec, std::size_t) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_read(st_->stream, st_->buffer, parser, [&](beast::error_code ec2, std::size_t) { result = ec2; });
  });
  // run() leaves the context stopped once out of work; without restart a second Send would return
  // before doing anything. The handlers refer to locals, so run() must finish before this method
  // returns.
  st_->ioc.restart();
  st_->ioc.run();
  if (result) {
    out.error = result.message();
    return out;
  }
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Lower case lets tests look names up in one spelling; tolower needs the unsigned char cast
    // for negative chars.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  out.keep_alive = res.keep_alive();
  return out;
}

HttpReply Fetch(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpClient c(port);
  if (!c.Connected()) {
    HttpReply r;
    r.error = "connect failed";
    return r;
  }
  return c.Send(method, target, body, headers);
}

// ---------------------------------------------------------------- RawConn

RawConn::RawConn(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Marks the connection as failed and keeps the destructor from closing the descriptor again.
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Connected() const { return fd_ >= 0; }

bool RawConn::Write(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // May accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns everything received so far, even on timeout or close, so the caller must check for the
// marker. Nothing is consumed: a second call with the same marker returns at once.
std::string RawConn::ReadUntil(const std::string& marker, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pending_.find(marker) == std::string::npos) {
    // Recomputed each round, so data trickling in cannot extend the deadline.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return pending_;
}

bool RawConn::WaitClosed(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Both an orderly close (0) and an error such as a reset count as closed.
    if (n <= 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace telvaro::http::testing
