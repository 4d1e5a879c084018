// The action recorder: while a recording runs, every recordable operator
// action (see the action types below) is kept as a Step stamped with the
// simulated seconds since the recording began, so that the sequence can be
// saved as a script and played back.
//
// The App owns one recorder and hands it to the operations layer, which
// captures every recordable action (nothing else does), and to the script
// endpoints and player, which start, stop and ask about recordings.
//
// Thread-safety: every method may be called from any thread; one mutex (a
// leaf lock: nothing else is locked under it) guards all state. Capture
// copies the payload, so callers may reuse their object afterwards.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "simclock/clock.h"
#include "model/records.h"
#include "util/json.h"

namespace telvaro::recorder {

// Action types (the player executes exactly these) and their payload keys.
inline constexpr std::string_view kStartDevice = "start_device";              // device_uuid
inline constexpr std::string_view kStopDevice = "stop_device";                // device_uuid
inline constexpr std::string_view kStartForwarder = "start_forwarder";        // forwarder_id
inline constexpr std::string_view kStopForwarder = "stop_forwarder";          // forwarder_id
inline constexpr std::string_view kSendControl = "send_control";              // device_uuid, field, value
inline constexpr std::string_view kSetDeviceInterrupt = "set_device_interrupt";        // device_uuid, enabled
inline constexpr std::string_view kSetForwarderInterrupt = "set_forwarder_interrupt";  // forwarder_id, enabled
inline constexpr std::string_view kSetSimClock = "set_sim_clock";             // set_time, hour, minute, speed
inline constexpr std::string_view kSetStationEnv = "set_station_env";  // station_id, season, weather, cloud_event
inline constexpr std::string_view kUpdateScenarioParams = "update_scenario_params";  // scenario_id, params
inline constexpr std::string_view kSetForwarderFaults = "set_forwarder_faults";  // forwarder_id, faults

struct RecordStatus {
  bool active = false;
  int64_t count = 0;  // steps in the buffer
};

class Recorder {
 public:
  // Offsets are read from `clock`, which must outlive the recorder; without a
  // clock nothing is ever captured.
  explicit Recorder(const simclock::Clock* clock = nullptr) : clock_(clock) {}
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Begins a recording: drops captured steps, offsets restart at 0 from the
  // clock's now (the wall-clock now when no clock was set).
  void Start();
  // Ends the recording and hands out the steps in capture order (empty when
  // nothing was captured or nothing was recording).
  std::vector<model::Step> Stop();
  RecordStatus Status() const;
  // Keeps one step while recording (and a clock is set); otherwise nothing.
  // The offset is simulated now − start in seconds, 0 when negative. A
  // payload that is not an object is kept as an empty object.
  void Capture(std::string_view type, const util::Json& payload);

 private:
  const simclock::Clock* const clock_;
  // mu_ guards every field below.
  mutable std::mutex mu_;
  bool active_ = false;
  util::Time startSim_ = util::kZeroTime;
  std::vector<model::Step> steps_;
};

}  // namespace telvaro::recorder
