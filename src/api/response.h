// The JSON envelope of every API answer: {"code", "message", "data"}, always
// with HTTP status 200. "code" is 0 for success and -1 for failure; clients
// read "code", not the status. Strings are written with '<', '>' and '&'
// escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/router.h"
#include "util/json.h"
#include "util/result.h"

namespace telvaro::api {

// {"code": 0, "message": "ok", "data": data}
void OK(http::Context& c, const util::Json& data = nullptr);
// {"code": 0, "message": message, "data": data}
void OKMsg(http::Context& c, std::string_view message, const util::Json& data = nullptr);
// {"code": -1, "message": message, "data": null}
void Fail(http::Context& c, std::string_view message);

// A store failure while reading what the request names: logged at error
// level ("数据库读取失败" with key error) and answered "查询失败", never as the
// record's absence.
void FailRead(http::Context& c, const Error& e);

// {"code": 0, "message": "ok", "data": <encoded>}, for large answers written
// straight into text: `encoded` must be JSON with '<', '>' and '&' escaped in
// its strings (util::AppendString with html_escape).
void OKEncoded(http::Context& c, std::string_view encoded);
// The same for answers of megabytes, without copying them into the envelope:
// StartOKEncoded gives the envelope's head with room for `dataBytes` more;
// the caller appends the encoded data and hands the whole text to
// FinishOKEncoded, which closes the envelope and sends it.
std::string StartOKEncoded(std::size_t dataBytes);
void FinishOKEncoded(http::Context& c, std::string body);

}  // namespace telvaro::api
