// A compact ring of one value per simulated minute for a few fields: what
// the history keeps of every running device (and of the plant) over the
// retention.
//
// Storage: per field one 16-bit mantissa per minute, and per block of 60
// minutes one shared 8-bit exponent (block floating point: a value is
// mantissa × 2^exponent). A block's exponent grows when a larger value
// arrives (the block's mantissas are shifted right, losing their low bits)
// and is lowered again, without loss, when the ring comes round to the
// block; so every value keeps at least 14 significant bits against the
// largest value its block holds (a relative error below 1e-4 of that
// value). With 24 h a block is one hour of the (UTC) day, holding that hour
// of today and what is left of it from yesterday. 24 h of one field take
// 2,880 + 24 bytes. Zero is exact; a missing
// minute (not running, interrupted, not a finite number) is its own mark.
//
// Minutes are counted since the epoch (simulated time / 60 s, floored).
// The ring holds the minutes (Last() - Minutes(), Last()], and only those
// written since the last Clear: First() is the oldest minute it holds.
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace telvaro::history {

class MinuteSeries {
 public:
  static constexpr std::size_t kBlock = 60;  // minutes sharing one exponent
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

  // `minutes` is rounded up to a multiple of kBlock (at least one block).
  MinuteSeries(std::size_t fields, std::size_t minutes);
  MinuteSeries(MinuteSeries&&) noexcept = default;
  MinuteSeries& operator=(MinuteSeries&&) noexcept = default;

  std::size_t Fields() const { return fields_; }
  std::size_t Minutes() const { return minutes_; }
  // The newest minute written, kNone before the first write.
  int64_t Last() const { return last_; }
  // The oldest minute held, kNone when empty.
  int64_t First() const;

  // Writes `values` (one per field; shorter spans leave the other fields
  // missing) as minute `minute`. The minutes between Last() and `minute`
  // get the values of Last() when `holdGap` (the device kept them: it was
  // sampled at Last() and the simulated time ran on without a jump), else
  // they are missing. A minute before Last() clears the ring first (the
  // simulated clock went back). Null `values`: the minute is missing.
  void Put(int64_t minute, std::span<const double> values, bool holdGap);
  // A field's value at `minute`: NaN when missing or not held.
  double Get(std::size_t field, int64_t minute) const;
  // Adds a field, missing at every minute held so far.
  void AddField();
  // Changes the retention, keeping the newest minutes that fit.
  void Resize(std::size_t minutes);
  void Clear();
  // Heap bytes of the ring (the object itself not counted).
  std::size_t Bytes() const;

 private:
  static constexpr int16_t kMissing = std::numeric_limits<int16_t>::min();
  std::size_t slotOf(int64_t minute) const;
  // Stores `v` at `slot` of field `f`, rescaling its block when needed.
  void store(std::size_t f, std::size_t slot, double v);
  double load(std::size_t f, std::size_t slot) const;
  // Lowers the block's exponent as far as its mantissas allow (lossless).
  void renormalize(std::size_t f, std::size_t block);
  void allocate();

  uint32_t fields_ = 0;
  uint32_t minutes_ = 0;
  int64_t last_ = kNone;
  int64_t first_ = kNone;  // the oldest minute written since the last Clear
  std::unique_ptr<int16_t[]> mant_;  // fields_ × minutes_, field-major
  std::unique_ptr<int8_t[]> exp_;    // fields_ × minutes_ / kBlock
};

}  // namespace telvaro::history
