// libFuzzer target for the record JSON readers: any bytes are parsed as JSON
// and read into every stored record type (and the bundle, which holds them
// all). Nothing may crash; a record that was read writes back to JSON that
// encodes and is read again into an equal JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/records_json.h"
#include "util/json.h"

namespace m = telvaro::model;
using telvaro::util::Json;

#define CHECK(cond) \
  do {              \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

template <class R>
void RoundTrip(const Json& j) {
  R r;
  if (!m::FromJson(j, r).ok()) return;
  const Json out = m::ToJson(r);
  auto text = telvaro::util::Encode(out);
  if (!text.ok()) return;  // a non-finite number cannot be written, only refused
  auto back = telvaro::util::Parse(*text, telvaro::util::kMaxNesting);
  CHECK(back.ok());
  R again;
  CHECK(m::FromJson(*back, again).ok());
  CHECK(telvaro::util::Encode(m::ToJson(again)).value() == *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = telvaro::util::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j.ok()) return 0;
  RoundTrip<m::Station>(*j);
  RoundTrip<m::Scenario>(*j);
  RoundTrip<m::TimeSlot>(*j);
  RoundTrip<m::Schedule>(*j);
  RoundTrip<m::ThresholdItem>(*j);
  RoundTrip<m::ChangeRule>(*j);
  RoundTrip<m::Script>(*j);
  RoundTrip<m::Step>(*j);
  RoundTrip<m::DeviceInstance>(*j);
  RoundTrip<m::DevicePoint>(*j);
  RoundTrip<m::ForwardMapping>(*j);
  RoundTrip<m::Forwarder>(*j);
  RoundTrip<m::DeviceModelCustom>(*j);
  RoundTrip<m::DeviceCounter>(*j);
  RoundTrip<m::SystemConfig>(*j);
  RoundTrip<m::ConfigBundle>(*j);
  RoundTrip<m::ImportResult>(*j);
  return 0;
}
