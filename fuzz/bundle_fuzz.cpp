// libFuzzer target for the bundle validator: any bytes are parsed as JSON,
// read as a configuration bundle the way the import reads one, and checked.
// Nothing may crash, and the check must be a pure function of the bundle:
// the same bundle gives the same verdict and message twice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/records_json.h"
#include "store/bundle.h"
#include "util/json.h"

#define CHECK(cond) \
  do {              \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = telvaro::util::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j.ok()) return 0;
  const telvaro::util::Json& in = j->is_object() && j->contains("bundle") ? (*j)["bundle"] : *j;
  telvaro::model::ConfigBundle b;
  if (!telvaro::model::FromJson(in, b).ok()) return 0;
  const telvaro::Status first = telvaro::store::ValidateBundle(b);
  const telvaro::Status second = telvaro::store::ValidateBundle(b);
  CHECK(first.ok() == second.ok());
  if (!first.ok()) CHECK(first.error().message() == second.error().message() && !first.error().message().empty());
  return 0;
}
