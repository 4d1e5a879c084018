// xoshiro256** (Blackman and Vigna): a fast 64-bit pseudo-random generator
// with 32 bytes of state and period 2^256 - 1. Not for secrets. It meets the
// standard's uniform random bit generator requirements, so the library's
// distributions take it.
//
// Seeding: seed(s) fills the state from one 64-bit value through SplitMix64,
// as the generator's authors advise, so that nearby seeds give unrelated
// sequences; SetState takes 256 bits from elsewhere (a system random
// source). The all-zero state, the one the generator never leaves, is
// replaced by a non-zero one.
#pragma once

#include <cstdint>

namespace telvaro::util {

class Xoshiro256 {
 public:
  using result_type = std::uint64_t;

  Xoshiro256() { seed(0); }
  explicit Xoshiro256(std::uint64_t s) { seed(s); }

  void seed(std::uint64_t s) {
    for (auto& w : s_) {
      s += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = s;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  void SetState(const std::uint64_t (&s)[4]) {
    for (int i = 0; i < 4; ++i) s_[i] = s[i];
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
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

}  // namespace telvaro::util
