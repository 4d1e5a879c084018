/*
 * Answers a master's requests and builds a station's reports from a table of points sorted by
 * address. OnAsdu lets answer validate a request and hand it to its handler, then classifies the
 * outcome by the first reply that went through send. Interrogations, counter reads, device ticks,
 * interruptions and the cyclic report share report, which packs points into ASDUs by type. Ticks
 * are compared with reported_, which Prime fills so that the first tick sends only changes. Forget
 * has to run before a Link's address can be reused, since selections_ is keyed by it.
 */
#include "forwarder/iec104/station.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "forwarder/iec104/apdu.h"
#include "metrics/slave_traffic.h"

namespace telvaro::forwarder::iec104 {

namespace {

bool isSignal(std::uint8_t type) { return type == M_SP_NA_1 || type == M_DP_NA_1; }

// The scaled value of v (101 7.2.6.7) and whether it had to be clamped.
std::int16_t scaled(double v, bool& overflow) {
  // The range test is written so that NaN fails it and counts as overflow. 40000 goes out as 32767
  // with overflow set, while -32768.4 rounds to -32768 and fits.
  const double r = std::round(v);
  overflow = !(r >= -32768.0 && r <= 32767.0);
  // std::clamp passes NaN through, and casting NaN to an integer is undefined, so it has to leave
  // here.
  if (std::isnan(r)) return 0;
  return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

// Saturates at the 32-bit limits instead of wrapping; unlike scaled it reports no overflow to its
// caller.
std::int32_t counter(double v) {
  const double r = std::round(v);
  if (std::isnan(r)) return 0;
  return static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// One information element of `type` for value v (`seq`: the sequence number
// of an integrated total).
void element(AsduWriter& w, std::uint8_t type, double v, bool invalid, std::uint8_t seq) {
  // For signals this bit shares one octet with the state; measured values carry it in a separate
  // quality octet after the value.
  const std::uint8_t iv = invalid ? kQualityInvalid : 0;
  switch (type) {
    case M_SP_NA_1:
    case M_SP_TB_1:
      w.U8(static_cast<std::uint8_t>((v != 0 ? 1 : 0) | iv));
      break;
    case M_DP_NA_1:
    case M_DP_TB_1:
      w.U8(static_cast<std::uint8_t>((v != 0 ? kDpiOn : kDpiOff) | iv));
      break;
    case M_ME_NB_1:
    case M_ME_TE_1: {
      bool ov = false;
      w.I16(scaled(v, ov));
      w.U8(static_cast<std::uint8_t>(iv | (ov ? kQualityOverflow : 0)));
      break;
    }
    case M_ME_NC_1:
    case M_ME_TF_1: {
      // NaN and infinity go out as 0 marked invalid. A finite value beyond the float range, such
      // as 1e39, is clamped to the largest float and marked as overflow, because narrowing it
      // unclamped would be undefined.
      const bool finite = std::isfinite(v);
      const bool ov = finite && std::fabs(v) > std::numeric_limits<float>::max();
      w.Float(finite ? static_cast<float>(std::clamp(v, -double(std::numeric_limits<float>::max()),
                                                     double(std::numeric_limits<float>::max())))
                     : 0.0f);
      w.U8(static_cast<std::uint8_t>(iv | (ov ? kQualityOverflow : 0) | (finite ? 0 : kQualityInvalid)));
      break;
    }
    default:  // integrated totals: counter, then sequence number and IV
      w.I32(counter(v));
      w.U8(static_cast<std::uint8_t>((seq & kBcrSeqMask) | (invalid ? kBcrInvalid : 0)));
      break;
  }
}

}  // namespace

// The Process is borrowed and has to outlive the station. Every per-point vector is indexed by the
// position in points_, which is fixed here.
Station::Station(std::vector<Point> points, std::uint16_t commonAddr, Process* process)
    : ca_(commonAddr), process_(process) {
  // The stable sort keeps points of equal IOA in their given order, so the duplicate test below
  // keeps the one that was passed first.
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.Ioa < b.Ioa; });
  for (auto& p : points) {
    if (p.Ioa == 0 || p.Ioa > kMaxIoa || byIoa_.contains(p.Ioa)) continue;
    // The size before push_back is the index the point is about to get, so this has to come before
    // the push.
    byIoa_.emplace(p.Ioa, points_.size());
    devices_ = std::max(devices_, p.Device + 1);
    points_.push_back(std::move(p));
  }
  // Sized only now, when the highest device index is known. Devices without points below that
  // index get an empty list.
  byDevice_.resize(devices_);
  for (std::size_t i = 0; i < points_.size(); ++i) byDevice_[points_[i].Device].push_back(i);
  reported_.resize(points_.size());
  totals_.resize(points_.size());
}

void Station::Prime() {
  // Marks every point as known; beyondDeadband lets an unknown point through whatever its value.
  for (std::size_t i = 0; i < points_.size(); ++i) reported_[i] = {served(i, process_->Value(points_[i])), true};
}

void Station::OnStarted(Link& link, bool first) {
  // A link that is stopped and started again gets no second end of initialisation.
  if (!first) return;
  AsduWriter w(M_EI_NA_1, kCotInitialised, 0, ca_);
  w.Object(0);
  w.U8(kCoiLocalPowerOn);
  send(link, w.Take());
}

void Station::Forget(const Link& link) {
  // The pointer serves only as a key and is not dereferenced. A selection left behind could be
  // executed by a later link at the same address.
  std::erase_if(selections_, [&](const auto& kv) { return kv.first.first == &link; });
}

void Station::reply(Link& link, std::span<const std::uint8_t> asdu, std::uint8_t cause, bool negative) {
  Asdu r = Mirror(asdu, cause, negative);
  // A broadcast is answered with the station's own common address.
  r[4] = static_cast<std::uint8_t>(ca_ & 0xFF);
  // Octets 4 and 5 hold the common address, low octet first: 0x0102 is written as 02 01.
  r[5] = static_cast<std::uint8_t>(ca_ >> 8);
  send(link, std::move(r));
}

void Station::send(Link& link, Asdu asdu) {
  // Octet 2 is the cause of transmission. Only the first reply is noted, so the data and
  // termination that follow a confirmation don't change how the request is classified.
  if (!firstReply_ && asdu.size() > 2) firstReply_ = asdu[2];
  link.Send(std::move(asdu));
}

bool Station::OnAsdu(Link& link, std::span<const std::uint8_t> asdu) {
  // OnStarted also sends through send, so a cause noted outside a request has to be cleared before
  // this one is judged.
  firstReply_.reset();
  // False means the ASDU is malformed. A refusal is still true, with the P/N bit set in the reply:
  // cause octet 0x47 becomes kNegative with cause 7.
  const bool ok = answer(link, asdu);
  if (!ok)
    lastAnswer_ = {Answer::kClosed, 0};
  else if (!firstReply_)
    lastAnswer_ = {Answer::kNone, 0};
  else if ((*firstReply_ & kCotNegative) != 0)
    lastAnswer_ = {Answer::kNegative, static_cast<std::uint8_t>(*firstReply_ & kCotMask)};
  else
    lastAnswer_ = {Answer::kPositive, 0};
  if (traffic_ != nullptr) {
    const std::uint8_t type = asdu.empty() ? 0 : asdu[0];
    if (!ok)
      traffic_->Request(type, metrics::Outcome::kClosed);
    else if (!firstReply_)
      traffic_->Request(type, metrics::Outcome::kDropped);
    else if ((*firstReply_ & kCotNegative) != 0)
      traffic_->Request(type, metrics::Outcome::kException, *firstReply_ & kCotMask);
    else
      traffic_->Request(type, metrics::Outcome::kAnswered);
  }
  firstReply_.reset();
  return ok;
}

bool Station::answer(Link& link, std::span<const std::uint8_t> asdu) {
  const auto h = ParseAsduHeader(asdu);
  // Without a readable header there is nothing to mirror, so no negative reply is sent.
  if (!h) return false;
  // Refuses with the request's own common address left in place and returns true, so the link
  // stays up.
  const auto mirror = [&](std::uint8_t cause) {
    Asdu r = Mirror(asdu, cause, true);
    send(link, std::move(r));
    return true;
  };
  const bool system = h->Type == C_IC_NA_1 || h->Type == C_CI_NA_1 || h->Type == C_CS_NA_1;
  const bool command = h->Type == C_SC_NA_1 || h->Type == C_SE_NB_1 || h->Type == C_SE_NC_1;
  // Has to precede the length check, which relies on ElementLength knowing the type.
  if (!system && !command) return mirror(kCotUnknownType);
  // One object, as every command of the control direction carries.
  if (h->Sequence || h->Count != 1 || asdu.size() != kAsduHeaderLength + kIoaLength + ElementLength(h->Type))
    return false;
  const bool activation = h->Cause == kCotActivation;
  // Deactivation is accepted for process commands only; an interrogation that carries it is
  // refused as an unknown cause.
  if (!activation && !(command && h->Cause == kCotDeactivation)) return mirror(kCotUnknownCause);
  // The broadcast address is accepted for system commands only, so a process command has to name
  // this station.
  if (h->CommonAddr != ca_ && !(system && h->CommonAddr == kBroadcastCa)) return mirror(kCotUnknownCa);
  const std::uint32_t ioa = ReadIoa(asdu.data() + kAsduHeaderLength);
  const std::uint8_t* elem = asdu.data() + kAsduHeaderLength + kIoaLength;
  // The local bool hides the method of the same name, hence the explicit this.
  if (command) return this->command(link, asdu, h->Type, h->Cause);
  // System commands address the station as a whole, which is object address 0.
  if (ioa != 0) return mirror(kCotUnknownIoa);
  switch (h->Type) {
    case C_IC_NA_1:
      interrogation(link, asdu, elem[0]);
      break;
    case C_CI_NA_1:
      counters(link, asdu, elem[0]);
      break;
    default: {  // clock synchronisation: confirmed with our time, the clock stays as it is
      // A time that is no time (a field out of range, or marked invalid)
      // is refused: a negative confirmation mirroring the command.
      if (!ReadCp56(elem) || (elem[2] & kQualityInvalid) != 0) {
        send(link, Mirror(asdu, kCotActivationCon, true));
        break;
      }
      Asdu r = Mirror(asdu, kCotActivationCon, false);
      r[4] = static_cast<std::uint8_t>(ca_ & 0xFF);
      r[5] = static_cast<std::uint8_t>(ca_ >> 8);
      // Cuts off the master's time so that the station's own is appended in its place.
      r.resize(kAsduHeaderLength + kIoaLength);
      AppendCp56(r, util::ToLocal(process_->Now()));
      send(link, std::move(r));
      break;
    }
  }
  return true;
}

bool Station::command(Link& link, std::span<const std::uint8_t> asdu, std::uint8_t type, std::uint8_t cause) {
  const std::uint32_t ioa = ReadIoa(asdu.data() + kAsduHeaderLength);
  const std::uint8_t* e = asdu.data() + kAsduHeaderLength + kIoaLength;
  const auto found = byIoa_.find(ioa);
  if (found == byIoa_.end()) {
    send(link, Mirror(asdu, kCotUnknownIoa, true));
    return true;
  }
  const Point& p = points_[found->second];
  const std::uint8_t confirm = cause == kCotActivation ? kCotActivationCon : kCotDeactivationCon;
  // Selections belong to one link and one object, so a master can neither execute nor cancel what
  // another connection selected.
  const auto key = std::make_pair(static_cast<const Link*>(&link), ioa);
  if (!p.Writable || (type == C_SC_NA_1 && !p.OnOff)) {
    send(link, Mirror(asdu, confirm, true));
    return true;
  }
  if (cause == kCotDeactivation) {  // cancels a selection
    // Neither type nor value is compared: any deactivation for the object cancels its selection,
    // and without one the confirmation is negative.
    const bool had = selections_.erase(key) > 0;
    send(link, Mirror(asdu, kCotDeactivationCon, !had));
    return true;
  }
  double value = 0;
  std::uint8_t qualifier = 0;
  switch (type) {
    case C_SC_NA_1:
      value = (e[0] & 0x01) != 0 ? 1 : 0;
      qualifier = e[0];
      break;
    case C_SE_NB_1:
      value = ReadI16(e);
      qualifier = e[2];
      break;
    default:
      value = ReadFloat(e);
      qualifier = e[4];
      break;
  }
  // Only the float set-point can bring NaN or infinity here. The refusal also drops a pending
  // selection, so the master has to select again.
  if (!std::isfinite(value) || process_->Interrupted(p.Device)) {
    selections_.erase(key);
    send(link, Mirror(asdu, kCotActivationCon, true));
    return true;
  }
  if ((qualifier & kSelect) != 0) {
    // A select only records the command and does not reach the device. Selecting again replaces
    // the earlier entry and restarts its time.
    selections_[key] = Selection{type, value, process_->Wall()};
    send(link, Mirror(asdu, kCotActivationCon, false));
    return true;
  }
  // Execute: after a selection it must repeat the selected command, in time.
  if (auto sel = selections_.find(key); sel != selections_.end()) {
    // The value is compared exactly: after selecting 50.0, an execute of 50.1 is refused, as is
    // one arriving after selectTimeout_.
    const bool same = sel->second.Type == type && sel->second.Value == value &&
                      process_->Wall() - sel->second.At <= selectTimeout_;
    // Used up whether or not it matches. With no selection at all, the code goes on to a direct
    // execute.
    selections_.erase(sel);
    if (!same) {
      send(link, Mirror(asdu, kCotActivationCon, true));
      return true;
    }
  }
  if (!process_->Control(p, value).ok()) {
    send(link, Mirror(asdu, kCotActivationCon, true));
    return true;
  }
  // Sent only after Control has accepted the value, so a refusal by the device gives a negative
  // confirmation and no termination.
  send(link, Mirror(asdu, kCotActivationCon, false));
  send(link, Mirror(asdu, kCotActivationTerm, false));
  return true;
}

void Station::interrogation(Link& link, std::span<const std::uint8_t> asdu, std::uint8_t qoi) {
  if (qoi < kQoiStation || qoi > kQoiGroup16) return reply(link, asdu, kCotActivationCon, true);
  reply(link, asdu, kCotActivationCon, false);
  // Qualifier 20 asks for the whole station and 21 to 36 for groups 1 to 16, so 23 gives group 3.
  // Points of group 0 answer only the station request.
  const std::uint8_t group = qoi == kQoiStation ? 0 : static_cast<std::uint8_t>(qoi - kQoiStation);
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < points_.size(); ++i) {
    const Point& p = points_[i];
    if (p.Type == M_IT_NA_1) continue;  // totals answer the counter interrogation
    if (group != 0 && p.Group != group) continue;
    which.push_back(i);
  }
  std::vector<Asdu> out;
  // The qualifier doubles as the cause of transmission, since the standard numbers both alike. The
  // data has to lie between confirmation and termination.
  report(out, which, qoi, nullptr);
  for (auto& a : out) send(link, std::move(a));
  reply(link, asdu, kCotActivationTerm, false);
}

void Station::counters(Link& link, std::span<const std::uint8_t> asdu, std::uint8_t qcc) {
  // The low six bits choose the counters and the top two the action: 0x45 is a general request (5)
  // with freeze and no reset (1).
  const std::uint8_t rqt = qcc & kQccRqtMask;
  const std::uint8_t frz = static_cast<std::uint8_t>(qcc >> kQccFrzShift);
  if (rqt < 1 || rqt > kQccGeneral) return reply(link, asdu, kCotActivationCon, true);
  reply(link, asdu, kCotActivationCon, false);
  // Counters belong to no counter group: a group request reads, freezes
  // and resets nothing.
  std::vector<std::size_t> which;
  if (rqt == kQccGeneral) {
    for (std::size_t i = 0; i < points_.size(); ++i)
      if (points_[i].Type == M_IT_NA_1) which.push_back(i);
  }
  if (frz == kFrzRead) {
    std::vector<double> vals;
    vals.reserve(which.size());
    for (std::size_t i : which) {
      const Total& t = totals_[i];
      // Without a frozen copy the running count since the last reset is read.
      vals.push_back(t.Frozen ? *t.Frozen : served(i, process_->Value(points_[i])));
    }
    std::vector<Asdu> out;
    report(out, which,
           static_cast<std::uint8_t>(rqt == kQccGeneral ? kCotRequestedCounters : kCotRequestedCounters + rqt), nullptr,
           &vals);
    for (auto& a : out) send(link, std::move(a));
  } else {
    for (std::size_t i : which) {
      Total& t = totals_[i];
      const double live = process_->Value(points_[i]);
      if (frz == kFrzReset) {
        t.Base = live;
        // Reads give 0 after a reset until the next freeze, even while the device keeps counting.
        // The sequence number doesn't advance.
        t.Frozen = 0.0;
        continue;
      }
      // Has to be taken before Base moves. With base 1000 and live 1500 the frozen copy is 500; a
      // freeze with reset then sets the base to 1500, and a later freeze at 1520 gives 20.
      t.Frozen = served(i, live);
      t.Seq = static_cast<std::uint8_t>((t.Seq + 1) & kBcrSeqMask);
      if (frz == kFrzFreezeReset) t.Base = live;
    }
  }
  reply(link, asdu, kCotActivationTerm, false);
}

void Station::report(std::vector<Asdu>& out, const std::vector<std::size_t>& which, std::uint8_t cause,
                     const util::Time* tag, const std::vector<double>* values) {
  if (which.empty()) return;
  const bool timeTag = tag != nullptr;
  const util::LocalTime stamp = timeTag ? util::ToLocal(*tag) : util::LocalTime{};
  // Each device is asked once per report, so all its points carry the same validity.
  std::vector<char> interrupted(devices_, 0);
  std::vector<char> asked(devices_, 0);
  // One open ASDU per type, because an ASDU names a single type for all its objects. The map makes
  // the leftovers go out in ascending type order.
  std::map<std::uint8_t, AsduWriter> writers;
  for (std::size_t n = 0; n < which.size(); ++n) {
    const Point& p = points_[which[n]];
    if (!asked[p.Device]) {
      asked[p.Device] = 1;
      interrupted[p.Device] = process_->Interrupted(p.Device) ? 1 : 0;
    }
    const std::uint8_t type = timeTag ? TimeTagged(p.Type) : p.Type;
    auto it = writers.try_emplace(type, type, cause, 0, ca_).first;
    AsduWriter& w = it->second;
    // A full ASDU is emitted first, and the same writer then goes on with the next objects.
    if (!w.Fits(ElementLength(type))) out.push_back(w.Take());
    w.Object(p.Ioa);
    const double v = values ? (*values)[n] : process_->Value(p);
    // Values handed in already have the counter base taken off; subtracting it again would turn
    // 500 over a base of 1000 into -500.
    element(w, type, values ? v : served(which[n], v), interrupted[p.Device] != 0,
            totals_[which[n]].Seq);
    if (timeTag) w.Time(stamp);
  }
  for (auto& [type, w] : writers)
    if (w.Count() > 0) out.push_back(w.Take());
}

// The comparison is strict and relative to the last report: with 200 reported and a deadband of 5,
// 210 stays quiet and 211 is sent. After a reported 0 the threshold is 0, so any nonzero change
// passes.
bool Station::beyondDeadband(const Point& p, const Reported& r, double v) const {
  if (!r.Known) return true;
  // NaN fails every ordinary comparison, so only the change into or out of it is reported.
  if (std::isnan(v) || std::isnan(r.Value)) return std::isnan(v) != std::isnan(r.Value);
  if (isSignal(p.Type)) return (v != 0) != (r.Value != 0);
  if (v == r.Value) return false;
  // A scaled value is sent as a whole number, so 10.2 to 10.4 would repeat the same 10.
  if (p.Type == M_ME_NB_1 && std::round(v) == std::round(r.Value)) return false;
  return std::fabs(v - r.Value) > std::fabs(r.Value) * p.Deadband / 100.0;
}

std::vector<Asdu> Station::DeviceValues(std::uint32_t device, const util::FieldValues& values,
                                        util::Time at) {
  std::vector<Asdu> out;
  if (device >= devices_) return out;
  std::vector<std::size_t> which;
  std::vector<double> vals;
  for (std::size_t i : byDevice_[device]) {
    const auto it = values.find(points_[i].Field);
    if (it == values.end()) continue;
    const double v = served(i, it->second);
    if (!beyondDeadband(points_[i], reported_[i], v)) continue;
    // Moves only when a report is built, so slow drift adds up: at 5 percent from 100, 103 is held
    // back and 106 is sent.
    reported_[i] = {v, true};
    which.push_back(i);
    vals.push_back(v);
  }
  report(out, which, kCotSpontaneous, &at, &vals);
  return out;
}

std::vector<Asdu> Station::DeviceInterruption(std::uint32_t device, util::Time at) {
  std::vector<Asdu> out;
  if (device >= devices_) return out;
  std::vector<double> vals;
  for (std::size_t i : byDevice_[device]) {
    // Recorded as reported, so the next tick doesn't send an unchanged value again. The same
    // numbers go to report, which keeps the record equal to what was sent.
    reported_[i] = {served(i, process_->Value(points_[i])), true};
    vals.push_back(reported_[i].Value);
  }
  report(out, byDevice_[device], kCotSpontaneous, &at, &vals);
  return out;
}

std::vector<Asdu> Station::Cyclic() {
  // Leaves reported_ alone, so cyclic sending doesn't shift the reference for spontaneous reports.
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < points_.size(); ++i)
    if (points_[i].Type == M_ME_NB_1 || points_[i].Type == M_ME_NC_1) which.push_back(i);
  std::vector<Asdu> out;
  report(out, which, kCotPeriodic, nullptr);
  return out;
}

}  // namespace telvaro::forwarder::iec104
