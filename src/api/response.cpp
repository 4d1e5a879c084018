/*
 * Builds the answer envelope along two paths that must yield the same shape. Envelope assembles a
 * JSON tree for ordinary answers; the encoded path joins text around data that is already JSON.
 * There StartOKEncoded leaves the outer object open, and the body is complete JSON only once
 * FinishOKEncoded has closed it.
 */
#include "api/response.h"

#include <string>
#include <utility>

#include "logger/logger.h"

namespace telvaro::api {

namespace {

void Envelope(http::Context& c, int code, std::string_view message, const util::Json& data) {
  util::Json j = util::Json::object();
  j["code"] = code;
  j["message"] = std::string(message);
  j["data"] = data;
  c.JSON(200, j);
}

}  // namespace

void OK(http::Context& c, const util::Json& data) { Envelope(c, 0, "ok", data); }

void OKMsg(http::Context& c, std::string_view message, const util::Json& data) { Envelope(c, 0, message, data); }

void Fail(http::Context& c, std::string_view message) { Envelope(c, -1, message, nullptr); }

void FailRead(http::Context& c, const Error& e) {
  // The cause goes to the log only; the client gets a general message.
  logger::L().Error("数据库读取失败", {logger::Str("path", c.Path()), logger::Err(e)});
  Fail(c, "查询失败");
}

std::string StartOKEncoded(std::size_t dataBytes) {
  static constexpr std::string_view kHead = R"({"code":0,"message":"ok","data":)";
  std::string body;
  // The extra byte is for the brace FinishOKEncoded appends.
  body.reserve(kHead.size() + dataBytes + 1);
  body += kHead;
  return body;
}

void FinishOKEncoded(http::Context& c, std::string body) {
  body += '}';
  c.Data(200, "application/json; charset=utf-8", std::move(body));
}

void OKEncoded(http::Context& c, std::string_view encoded) {
  std::string body = StartOKEncoded(encoded.size());
  body += encoded;
  FinishOKEncoded(c, std::move(body));
}

}  // namespace telvaro::api
