#include "api/response.h"

#include <string>

namespace telvaro::api {

namespace {

void Envelope(Context& c, int code, std::string_view message, const util::Json& data) {
  util::Json j = util::Json::object();
  j["code"] = code;
  j["message"] = std::string(message);
  j["data"] = data;
  c.JSON(200, j);
}

}  // namespace

void OK(Context& c, const util::Json& data) { Envelope(c, 0, "ok", data); }

void OKMsg(Context& c, std::string_view message, const util::Json& data) { Envelope(c, 0, message, data); }

void Fail(Context& c, std::string_view message) { Envelope(c, -1, message, nullptr); }

}  // namespace telvaro::api
