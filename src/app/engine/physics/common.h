// Shared vocabulary of the device models: the per-device random source, the
// value map a model returns and the simulated-time step between ticks.
// Everything here is pure: no I/O, no locks, no global state.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>

#include "util/field_values.h"
#include "util/timeutil.h"

namespace telvaro::engine::physics {

// A device's own pseudo-random source; seeded from the device id by the
// engine, so a device draws the same sequence in every run. xoshiro256**
// (Blackman and Vigna): 32 bytes of state, where a Mersenne twister holds
// 2.5 KB per device, which a fleet of 100,000 devices pays in full; its
// statistical quality is ample for measurement noise. The state is filled
// from the seed by SplitMix64, as its authors advise, so that nearby seeds
// give unrelated sequences and no seed gives the all-zero state.
class Rand {
 public:
  using result_type = std::uint64_t;
  Rand() { seed(0); }
  explicit Rand(std::uint64_t s) { seed(s); }
  void seed(std::uint64_t s) {
    for (auto& w : s_) {
      s += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = s;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~std::uint64_t{0}; }
  result_type operator()() {
    const std::uint64_t out = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return out;
  }
  // Skips `n` draws.
  void discard(unsigned long long n) {
    while (n-- > 0) (*this)();
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

// One uniform draw in [0, 1) with 53 random bits, from any 64-bit source.
template <typename Gen>
inline double Uniform(Gen& r) {
  return static_cast<double>(r() >> 11) * 0x1.0p-53;
}

// Point field -> value in engineering units.
using Values = util::FieldValues;

// Hours of simulated time from `last` to `now`: 0 when `last` is the zero
// instant (first tick) or when the clock was set back.
inline double HoursSince(util::Time last, util::Time now) {
  if (util::IsZero(last) || now <= last) return 0;
  return static_cast<double>((now - last).count()) / 3.6e12;
}

// Smoothing factor as the models use it: not positive -> 0.1, above 1 -> 1.
inline double SmoothingFactor(double k) {
  if (k <= 0) return 0.1;
  return k > 1 ? 1 : k;
}

}  // namespace telvaro::engine::physics
