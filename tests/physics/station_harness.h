// A station of devices ticking in rounds on the simulated clock the way the
// engine runs them, without the engine: every device is a member of the
// station's roster, reads what the others published on their own last tick
// (a device later in the round sees this round's values of those before
// it), and the commands one gives another reach it after the round, before
// its next tick. A device without a state ("fixed") publishes what the test
// puts in its values.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/kinds/kind.h"
#include "engine/kinds/registry.h"
#include "util/json.h"

namespace telvaro::engine::kinds::testing {

class StationHarness {
 public:
  struct Dev {
    StationMember member;
    model::DeviceModel model;
    model::DeviceInstance record;
    std::unique_ptr<State> state;  // null: fixed values
    Params params;
    Values values;  // what it published last
    bool live = false;
    Rand rng{7};
  };
  struct Command {
    std::string uuid, field;
    double value;
  };

  // Adds a device of kind `type` (rated power in W) ticking with `params`;
  // with `fixed`, a device whose values the test sets.
  Dev& Add(const std::string& type, double ratedW, const std::string& params = "{}",
           model::DeviceSettings settings = {}, bool fixed = false) {
    auto d = std::make_unique<Dev>();
    const std::string uuid = type + "-" + std::to_string(devs_.size() + 1);
    d->model.ID = type;
    d->model.Type = type;
    d->model.RatedPower = static_cast<int64_t>(ratedW);
    d->record.UUID = uuid;
    d->record.StationID = "s1";
    d->record.Settings = settings;
    d->member = StationMember{uuid, type, ratedW, settings, devs_.size() + 1};
    d->params = *util::Parse(params);
    if (!fixed) d->state = Find(type)->NewState(d->model, d->record);
    devs_.push_back(std::move(d));
    members_.reset();
    ++version_;
    return *devs_.back();
  }
  // Sets the published values of a fixed device.
  void Publish(Dev& d, const std::vector<std::pair<std::string, double>>& values) {
    d.values = Values();
    for (const auto& [f, v] : values) d.values.Append(f, v);
    d.live = true;
  }

  // One round at `t`: every device with a state ticks in the order added,
  // then the round's commands are applied.
  void Round(util::Time t, double smoothing = 0.1) {
    for (auto& d : devs_) {
      if (!d->state) continue;
      DevHost host(*this, *d);
      d->values = d->state->Tick(TickInput{d->params, t, d->rng, nullptr, smoothing}, host);
      d->state->EvaluateAlarms(d->values, t, host);
      d->live = true;
    }
    for (const Command& c : pending_) {
      sent.push_back(c);
      for (auto& d : devs_)
        if (d->record.UUID == c.uuid && d->state) d->state->ApplyControl(c.field, c.value, t);
    }
    pending_.clear();
  }

  double Value(const Dev& d, const std::string& field) const {
    const auto it = d.values.find(field);
    return it == d.values.end() ? 0 : it->second;
  }

  std::vector<Command> sent;  // every command applied, in order
  std::vector<Alarm> alarms;

 private:
  class FieldWatch final : public Watch {
   public:
    FieldWatch(const Dev& d, std::vector<std::string> fields) : d_(d), fields_(std::move(fields)) {}
    bool Read(std::span<double> out) const override {
      if (!d_.live) return false;
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        const auto it = d_.values.find(fields_[i]);
        out[i] = it == d_.values.end() ? 0 : it->second;
      }
      return true;
    }

   private:
    const Dev& d_;
    std::vector<std::string> fields_;
  };

  class DevHost final : public Host {
   public:
    DevHost(StationHarness& s, Dev& d) : s_(s), d_(d) {}
    bool AlarmsOn() const override { return true; }
    void Raise(Alarm a, util::Time) override { s_.alarms.push_back(std::move(a)); }
    std::optional<double> Published(const std::string& field) const override {
      const auto it = d_.values.find(field);
      if (!d_.live || it == d_.values.end()) return std::nullopt;
      return it->second;
    }
    uint64_t StationVersion() const override { return s_.version_; }
    std::shared_ptr<const StationMembers> StationDevices() override {
      if (!s_.members_) {
        auto m = std::make_shared<StationMembers>();
        for (const auto& d : s_.devs_) m->push_back(d->member);
        s_.members_ = m;
      }
      return s_.members_;
    }
    std::unique_ptr<Watch> WatchDevice(const std::string& uuid, const std::vector<std::string>& fields) override {
      for (const auto& d : s_.devs_)
        if (d->record.UUID == uuid) return std::make_unique<FieldWatch>(*d, fields);
      return nullptr;
    }
    void Command(const std::string& uuid, const std::string& field, double value) override {
      s_.pending_.push_back({uuid, field, value});
    }

   private:
    StationHarness& s_;
    Dev& d_;
  };

  std::vector<std::unique_ptr<Dev>> devs_;
  std::shared_ptr<const StationMembers> members_;
  uint64_t version_ = 1;
  std::vector<Command> pending_;
};

}  // namespace telvaro::engine::kinds::testing
