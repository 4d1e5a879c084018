/*
 * Wraps request handling in logging, crash recovery and CORS headers, each as a handler that works
 * around Context::Next. The logger reads status and errors after Next returns, so with recovery
 * inside it a crash shows up as an ordinary 500. Recovery rewrites the response but leaves its
 * headers, so CORS headers set before the crash stay on the answer.
 */
#include "http/middleware.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <typeinfo>

#include "logger/logger.h"
#include "util/timeutil.h"

namespace telvaro::http {

namespace {

// Replaces an existing header of exactly this spelling, so setting the CORS headers twice on a
// response adds no duplicates.
void SetHeader(Response& r, const char* name, const char* value) {
  for (auto& [k, v] : r.headers) {
    if (k == name) {
      v = value;
      return;
    }
  }
  r.headers.emplace_back(name, value);
}

void AnswerCrash(Context& c, const char* what, const char* type) {
  std::string ts = util::FormatLogTs(util::WallNow());
  std::fprintf(stderr, "[Recovery] %s 处理请求时发生异常: %s %s\n  异常类型: %s\n  内容: %s\n", ts.c_str(),
               c.Method().c_str(), c.Path().c_str(), type, what);
  std::fflush(stderr);
  c.TakeHijack();  // a crashed upgrade must not take the connection over
  Response& r = c.MutableResp();
  r.status = 500;
  r.body.clear();
  r.content_type.clear();
  r.written = true;
  // Without this, an exception from a middleware would let the outer Next loop go on to the
  // handlers not yet started.
  c.Abort();
}

}  // namespace

Handler RequestLogger() {
  return [](Context& c) {
    auto start = std::chrono::steady_clock::now();
    std::string path = c.Path();
    c.Next();
    using logger::Level;
    auto& log = logger::L();
    int status = c.StatusCode();
    bool has_errors = !c.Errors().empty();
    Level lv = has_errors || status >= 500 ? Level::kError : Level::kDebug;
    // Checked before the address lookup and the field list are built, so a disabled level costs
    // little.
    if (!log.Enabled(lv)) return;
    auto latency = std::chrono::steady_clock::now() - start;
    std::string ip = c.ClientIP();
    if (has_errors) {
      std::string errs;
      for (const auto& e : c.Errors()) {
        if (!errs.empty()) errs += "; ";
        errs += e;
      }
      log.Error("请求错误", {logger::Int("status", status), logger::Str("method", c.Method()),
                          logger::Str("path", path), logger::Dur("latency", latency), logger::Str("ip", ip),
                          logger::Err(errs)});
    } else if (status < 500) {
      log.Debug("请求完成", {logger::Int("status", status), logger::Str("method", c.Method()),
                         logger::Str("path", path), logger::Dur("latency", latency), logger::Str("ip", ip)});
    } else {
      log.Error("服务端错误", {logger::Int("status", status), logger::Str("method", c.Method()),
                            logger::Str("path", path), logger::Dur("latency", latency), logger::Str("ip", ip)});
    }
  };
}

Handler Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      AnswerCrash(c, e.what(), typeid(e).name());
    } catch (...) {
      AnswerCrash(c, "(未知异常)", "unknown");
    }
  };
}

void SetCORSHeaders(Response& r) {
  SetHeader(r, "Access-Control-Allow-Origin", "*");
  SetHeader(r, "Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  SetHeader(r, "Access-Control-Allow-Headers", "Origin, Content-Type, Authorization, X-Requested-With");
  SetHeader(r, "Access-Control-Max-Age", "86400");
}

Handler corsMiddleware() {
  return [](Context& c) {
    SetCORSHeaders(c.MutableResp());
    if (c.Method() == "OPTIONS") {
      // Returning without Next is not enough, because the caller's Next loop would still run the
      // route handler; the abort ends that loop.
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

}  // namespace telvaro::http
