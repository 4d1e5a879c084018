// How an action reports a store failure while reading what it acts on: the
// cause goes to the log at error level, the caller gets "查询失败" — never
// the record's absence, which would send the operator looking for a record
// that is there.
#pragma once

#include "logger/logger.h"
#include "util/result.h"

namespace telvaro::ops {

inline Error ReadFailure(const Error& cause) {
  logger::L().Error("数据库读取失败", {logger::Err(cause)});
  return Error("查询失败", ErrCode::kIO);
}

}  // namespace telvaro::ops
