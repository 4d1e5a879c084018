// Small HTTP clients for the api tests, over real sockets on 127.0.0.1.
// Every operation gives up after a few seconds instead of hanging a test.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace telvaro::http::testing {

struct HttpReply {
  std::string error;  // non-empty when the exchange failed (text of the error)
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool keep_alive = false;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

// One keep-alive connection; requests are sent one after the other.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool Connected() const;
  HttpReply Send(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// One request on a fresh connection.
HttpReply Fetch(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {});

// A plain TCP connection for hand-written requests.
class RawConn {
 public:
  explicit RawConn(uint16_t port);
  ~RawConn();
  bool Connected() const;
  bool Write(const std::string& bytes);
  // Reads until `marker` has been seen (returns everything read so far), the
  // peer closes, or `timeout_ms` passes.
  std::string ReadUntil(const std::string& marker, int timeout_ms = 3000);
  // True when the peer closes (or resets) the connection within timeout_ms.
  bool WaitClosed(int timeout_ms = 3000);

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace telvaro::http::testing
