// The global middlewares of the router, installed by SetupRouter in this
// order: request log, recovery, CORS.
#pragma once

#include "http/router.h"

namespace telvaro::http {

// Logs every request after the rest of the chain with `status`, `method`,
// `path` (as received), `latency` and `ip` (Context::ClientIP): at error level
// "请求错误" plus `error` when errors were attached to the request, else at
// debug level "请求完成" below status 500 and at error level "服务端错误" from
// 500 on.
Handler RequestLogger();

// Catches an exception escaping the rest of the chain: writes it and the
// request line to standard error and answers 500 with an empty body. The
// answer is replaced even when the handler had already written one, so a
// crashed operation never reaches the client as a success.
Handler Recovery();

// Sets the four Access-Control-* headers on every answer and answers a
// pre-flight (method exactly "OPTIONS") with 204 and no body without running
// any route handler.
Handler corsMiddleware();

// The CORS headers set by corsMiddleware (also used by the server for the
// answers it writes itself, such as 413).
void SetCORSHeaders(Response& r);

}  // namespace telvaro::http
