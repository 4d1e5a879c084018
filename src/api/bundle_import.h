// How an imported bundle is read, the same for the import endpoint and the
// command line's --import: every text of its records within the limits of
// the routes that create them, then the records themselves.
//
// Pure: no I/O; callable from any thread.
#pragma once

#include "model/records.h"
#include "util/json.h"
#include "util/result.h"

namespace telvaro::api {

// The bundle in `doc` (the endpoint's "bundle" member, or a plant file's
// document). Errors: the first text over its route's limit, as "<list>:
// 名称不能超过 64 个字符" (ErrCode::kConflict, a readable bundle that is
// refused); a document that is no bundle, with the reader's text
// (ErrCode::kInvalid).
Result<model::ConfigBundle> ReadImportBundle(util::Json doc);

}  // namespace telvaro::api
