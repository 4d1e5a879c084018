#include "util/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

namespace telvaro::util {

namespace {

// Counts forks: a child process seeds every generator again, so the two
// sides of a fork never draw the same sequence.
std::atomic<uint64_t> forks{1};
[[maybe_unused]] const int registered = ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });

// xoshiro256** (Blackman and Vigna): 256 bits of state, period 2^256 - 1.
class Xoshiro256 {
 public:
  void Seed() {
    uint8_t bytes[sizeof(s_)];
    size_t got = 0;
    while (got < sizeof(bytes)) {
      const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    if (got < sizeof(bytes)) {
      // No getrandom (very old kernels): the library's random device.
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<uint8_t>(rd());
    }
    std::memcpy(s_, bytes, sizeof(s_));
    // The all-zero state is the one state the generator never leaves.
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
    seeded_ = forks.load(std::memory_order_relaxed);
  }
  // The next 64 bits; seeds first on a thread's first call and after a fork.
  uint64_t Next() {
    if (seeded_ != forks.load(std::memory_order_relaxed)) Seed();
    const uint64_t out = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return out;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4] = {0, 0, 0, 0};
  uint64_t seeded_ = 0;  // the fork count at seeding; 0: not seeded yet
};

Xoshiro256& generator() {
  thread_local Xoshiro256 gen;
  return gen;
}

// 128 random bits with the version and variant set, high half first (the
// order of the text form).
std::pair<uint64_t, uint64_t> draw() {
  auto& gen = generator();
  uint64_t hi = gen.Next(), lo = gen.Next();
  hi = (hi & ~uint64_t{0xf000}) | 0x4000;                        // version 4 (byte 6, high nibble)
  lo = (lo & ~(uint64_t{0xc0} << 56)) | (uint64_t{0x80} << 56);  // variant 10 (byte 8, top bits)
  return {hi, lo};
}

std::string format(std::pair<uint64_t, uint64_t> v) {
  uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(v.first >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(v.second >> (56 - 8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;  // the dashes stay
    out[pos++] = kHex[b[i] >> 4];
    out[pos++] = kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string NewUUID() { return format(draw()); }

std::vector<std::string> NewSortedUUIDs(size_t n) {
  std::vector<std::pair<uint64_t, uint64_t>> raw(n);
  for (auto& v : raw) v = draw();
  // Fixed-width lower-case hex sorts as the numbers do.
  std::sort(raw.begin(), raw.end());
  std::vector<std::string> out;
  out.reserve(n);
  for (const auto& v : raw) out.push_back(format(v));
  return out;
}

}  // namespace telvaro::util
