// The application layer of a forwarder's IEC 60870-5-104 slave (the
// controlled station): answers the master's ASDUs (interrogation, counter
// interrogation with freeze and reset, clock synchronisation, commands with
// select-before-operate or direct execute, negative confirmations) and builds the monitor-direction
// reports (end of initialisation, spontaneous changes beyond the deadband,
// interruption of a device, cyclic values). Pure: values, interruption,
// commands and time come from a Process; replies go to the Link that asked,
// reports are returned for the caller to send on every started link.
//
// Not thread-safe: one owner (the slave's strand) calls everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "forwarder/iec104/link.h"
#include "util/field_values.h"
#include "util/result.h"
#include "util/timeutil.h"

namespace telvaro::metrics {
class SlaveTraffic;
}

namespace telvaro::forwarder::iec104 {

// One information object: a device point at an IOA.
struct Point {
  std::uint32_t Ioa = 0;
  std::uint8_t Type = M_ME_NC_1;  // 1, 3, 11, 13 or 15
  std::uint8_t Group = 0;         // interrogation group 1..16, 0 none
  double Deadband = 0;            // percent of the last reported value
  bool Writable = false;          // set-point commands accepted
  bool OnOff = false;             // single commands accepted as well
  std::uint32_t Device = 0;       // index into the device list
  std::string Field;              // value key of the device
  std::uint32_t Key = 0;          // the owner's index of the point (what Process reads)
};

// The devices behind the points.
class Process {
 public:
  virtual ~Process() = default;
  // The point's current value (0 when none is known).
  virtual double Value(const Point& p) const = 0;
  virtual bool Interrupted(std::uint32_t device) const = 0;
  // Hands a command's value to the point's device; an error refuses it.
  virtual Status Control(const Point& p, double value) = 0;
  // The simulated time of time tags and clock-synchronisation replies.
  virtual util::Time Now() const = 0;
  // The time selections age by (protocol timing is wall time).
  virtual std::chrono::steady_clock::time_point Wall() const { return std::chrono::steady_clock::now(); }
};

// How long a selection (select-before-operate) waits for its execute.
inline constexpr std::chrono::seconds kDefaultSelectTimeout{30};

using Asdu = std::vector<std::uint8_t>;

class Station : public Application {
 public:
  // Points with IOA 0 or a repeated IOA are left out (the first one wins).
  Station(std::vector<Point> points, std::uint16_t commonAddr, Process* process);

  bool OnAsdu(Link& link, std::span<const std::uint8_t> asdu) override;
  // Counts every ASDU of the control direction in `traffic` (may be null;
  // must outlive the station) under its type identification: "answered"
  // when the first reply is positive, "exception_<cause>" when it is a
  // negative confirmation (P/N set; the code is its cause of transmission,
  // 2C unknown type, 2D unknown cause, 2E unknown common address, 2F unknown
  // IOA, 07 a refused command), "closed" when the ASDU broke the rules and
  // the link is closed, "dropped" when nothing was answered.
  void CountWith(metrics::SlaveTraffic* traffic) { traffic_ = traffic; }
  // How the last ASDU given to OnAsdu was answered (the same classes as
  // CountWith's): kNone when nothing was answered, kNegative with the cause
  // of its negative confirmation.
  struct Answer {
    enum Kind : std::uint8_t { kPositive, kNegative, kNone, kClosed };
    Kind kind = kNone;
    std::uint8_t cause = 0;
  };
  Answer LastAnswer() const { return lastAnswer_; }
  void OnStarted(Link& link, bool first) override;
  // Drops the link's selections (it is closing).
  void Forget(const Link& link);
  // How long a selection stays valid: an execute that comes later is
  // confirmed negatively, as is one that comes with no selection left.
  void SetSelectTimeout(std::chrono::steady_clock::duration t) { selectTimeout_ = t; }

  // Takes the current values as the last reported ones (no reports).
  void Prime();
  // One device tick: spontaneous time-tagged reports of the device's points
  // whose value moved beyond their deadband since the last report. `values`
  // maps value keys to values; keys without a point are ignored.
  std::vector<Asdu> DeviceValues(std::uint32_t device, const util::FieldValues& values,
                                 util::Time at);
  // The device went into (or out of) communication interruption: every
  // point of it, spontaneous and time-tagged, with IV as the Process now
  // says (set while interrupted, clear after).
  std::vector<Asdu> DeviceInterruption(std::uint32_t device, util::Time at);
  // Cyclic report (cause 1) of the measured values (types 11 and 13).
  std::vector<Asdu> Cyclic();

  std::size_t Points() const { return points_.size(); }
  std::uint32_t Devices() const { return devices_; }

 private:
  struct Selection {
    std::uint8_t Type;
    double Value;
    std::chrono::steady_clock::time_point At;  // when it was selected
  };
  // What the forwarder reports of an integrated total. The device's own
  // total is never changed by a master: a reset moves Base (the total at the
  // reset), and the point then counts from there; Frozen is the copy a
  // freeze took, which reads return until the next freeze or reset.
  struct Total {
    double Base = 0;
    std::optional<double> Frozen;
    std::uint8_t Seq = 0;  // BCR sequence number, one more per freeze
  };
  struct Reported {
    double Value = 0;
    bool Known = false;
  };

  // OnAsdu without the counting.
  bool answer(Link& link, std::span<const std::uint8_t> asdu);
  // Every ASDU goes out through here: notes the first reply to a request.
  void send(Link& link, Asdu asdu);
  bool command(Link& link, std::span<const std::uint8_t> asdu, std::uint8_t type, std::uint8_t cause);
  void interrogation(Link& link, std::span<const std::uint8_t> asdu, std::uint8_t qoi);
  void counters(Link& link, std::span<const std::uint8_t> asdu, std::uint8_t qcc);
  // What point i reports for the device value `live`: an integrated total
  // counts from its base.
  double served(std::size_t i, double live) const {
    return points_[i].Type == M_IT_NA_1 ? live - totals_[i].Base : live;
  }
  void reply(Link& link, std::span<const std::uint8_t> asdu, std::uint8_t cause, bool negative);
  // Appends the points (by index) as ASDUs of `cause`, one type per ASDU.
  // With `tag`, in the time-tagged form stamped with it; `values` (one per
  // point of `which`) replace the Process's current values.
  void report(std::vector<Asdu>& out, const std::vector<std::size_t>& which, std::uint8_t cause,
              const util::Time* tag, const std::vector<double>* values = nullptr);
  bool beyondDeadband(const Point& p, const Reported& r, double v) const;

  std::vector<Point> points_;  // by IOA
  std::unordered_map<std::uint32_t, std::size_t> byIoa_;
  std::vector<std::vector<std::size_t>> byDevice_;
  std::vector<Reported> reported_;
  std::vector<Total> totals_;  // by point, used for integrated totals only
  std::uint32_t devices_ = 0;
  const std::uint16_t ca_;
  Process* const process_;
  std::map<std::pair<const Link*, std::uint32_t>, Selection> selections_;
  std::chrono::steady_clock::duration selectTimeout_ = kDefaultSelectTimeout;
  metrics::SlaveTraffic* traffic_ = nullptr;
  // The cause octet (with P/N) of the first reply to the request being
  // answered; nothing before one went out.
  std::optional<std::uint8_t> firstReply_;
  Answer lastAnswer_;
};

}  // namespace telvaro::forwarder::iec104
