/*
 * Steps collect in one buffer under the mutex: Start empties it and sets the zero point, Capture
 * appends while the flag is up, and Stop lowers the flag and moves the buffer out.
 */
#include "recorder/recorder.h"

#include <string>

namespace telvaro::recorder {

void Recorder::Start() {
  std::lock_guard lock(mu_);
  active_ = true;
  steps_.clear();
  startSim_ = clock_ != nullptr ? clock_->Now() : util::WallNow();
}

std::vector<model::Step> Recorder::Stop() {
  std::lock_guard lock(mu_);
  active_ = false;
  std::vector<model::Step> out;
  out.swap(steps_);
  return out;
}

RecordStatus Recorder::Status() const {
  std::lock_guard lock(mu_);
  return {active_, static_cast<int64_t>(steps_.size())};
}

void Recorder::Capture(std::string_view type, const util::Json& payload) {
  std::lock_guard lock(mu_);
  if (!active_ || clock_ == nullptr) return;
  const int64_t ns = (clock_->Now() - startSim_).count();
  model::Step step;
  // Whole seconds and remainder are converted apart to keep precision: 2'500'000'000 ns gives 2 +
  // 0.5 = 2.5.
  step.OffsetSeconds = ns > 0 ? static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9 : 0;
  step.Type = std::string(type);
  step.Payload = payload.is_object() ? payload : util::Json::object();
  steps_.push_back(std::move(step));
}

}  // namespace telvaro::recorder
