// The plant figures: what the whole plant and each station run and produce,
// for the console (the push hub's summary frames, GET /api/monitor and the
// metrics). One place computes them, from the engine's table of running
// instances: a device counts while the engine runs it (a stopped device
// keeps its last values in the live cache, but no longer counts), and adds
// to each plant figure of its kind (kinds::FigureSpec) the value it last
// published.
//
// Owner: the App. The engine must outlive it. Thread-safe: every method may
// be called from any thread; each takes the engine's lock shared for one
// walk of its table (no copies of the devices, no cache reads).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace telvaro::engine {

class Engine;

struct PlantFigures {
  struct Totals {
    std::size_t Running = 0;
    // Sums[i] is the sum of Keys[i] (its mean over the devices that add to
    // it when the key's figure is an "average" one).
    std::vector<double> Sums;
  };
  // The keys of every kind's plant figures (kinds::FigureKeys()).
  std::vector<std::string> Keys;
  // Running devices per kind name; only kinds with a running device.
  std::map<std::string, std::size_t> RunningByKind;
  Totals Plant;
  // Per station ID ("" for devices without a station), ascending; only
  // stations with a running device.
  std::map<std::string, Totals> Stations;
};

class Plant {
 public:
  explicit Plant(const Engine& engine) : engine_(engine) {}

  PlantFigures Figures() const;
  // Running devices per kind name, every kind of the registry listed (0
  // without a running device).
  std::map<std::string, std::size_t> RunningByKind() const;
  // Running devices.
  std::size_t Running() const;

 private:
  const Engine& engine_;
};

}  // namespace telvaro::engine
