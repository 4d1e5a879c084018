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

#include "util/xoshiro.h"

namespace telvaro::util {

namespace {

// Counts forks: a child process seeds every generator again, so the two
// sides of a fork never draw the same sequence.
std::atomic<uint64_t> forks{1};
[[maybe_unused]] const int registered = ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });

// A thread's generator of UUID bits: xoshiro256** seeded from the system's
// random source on the thread's first draw and again after a fork.
class Generator {
 public:
  void Seed() {
    uint64_t words[4] = {0, 0, 0, 0};
    auto* bytes = reinterpret_cast<uint8_t*>(words);
    size_t got = 0;
    while (got < sizeof(words)) {
      const ssize_t n = ::getrandom(bytes + got, sizeof(words) - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    if (got < sizeof(words)) {
      // No getrandom (very old kernels): the library's random device.
      std::random_device rd;
      for (size_t i = 0; i < sizeof(words); ++i) bytes[i] = static_cast<uint8_t>(rd());
    }
    gen_.SetState(words);
    seeded_ = forks.load(std::memory_order_relaxed);
  }
  // The next 64 bits; seeds first on a thread's first call and after a fork.
  uint64_t Next() {
    if (seeded_ != forks.load(std::memory_order_relaxed)) Seed();
    return gen_();
  }

 private:
  Xoshiro256 gen_;
  uint64_t seeded_ = 0;  // the fork count at seeding; 0: not seeded yet
};

Generator& generator() {
  thread_local Generator gen;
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
