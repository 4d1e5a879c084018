/*
 * Packs per-minute samples into a ring of 16-bit mantissas, with one exponent per field and block.
 * Put drives the writes: it clears the ring on a step back, fills skipped minutes in order and, on
 * entering a block, has renormalize refit the exponent before store adds the value. store may
 * raise that exponent and then rescales the whole block, since mantissas and exponent only mean
 * something together. Get checks the window before load turns the pair back into a double.
 */
#include "history/minute_series.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace telvaro::history {

namespace {

// A mantissa stays below 2^15 in magnitude; a new value is placed below 2^14
// so that the rounding of a later rescale cannot overflow it.
constexpr int kMantBits = 14;
constexpr int kMinExp = std::numeric_limits<int8_t>::min();
constexpr int kMaxExp = std::numeric_limits<int8_t>::max();

}  // namespace

// Whole blocks are needed because exp_ has one entry per block: 100 minutes become (100 + 59) / 60
// = 2 blocks, so 120, and 0 becomes 60.
MinuteSeries::MinuteSeries(std::size_t fields, std::size_t minutes)
    : fields_(static_cast<uint32_t>(fields)),
      minutes_(static_cast<uint32_t>(std::max<std::size_t>(1, (minutes + kBlock - 1) / kBlock) * kBlock)) {
  allocate();
}

void MinuteSeries::allocate() {
  const std::size_t n = static_cast<std::size_t>(fields_) * minutes_;
  mant_ = std::make_unique<int16_t[]>(n);
  // make_unique zeroes the array, and a zero mantissa would read as a real 0, so each slot is
  // marked missing.
  std::fill_n(mant_.get(), n, kMissing);
  const std::size_t nb = static_cast<std::size_t>(fields_) * (minutes_ / kBlock);
  exp_ = std::make_unique<int8_t[]>(nb);
  std::fill_n(exp_.get(), nb, static_cast<int8_t>(kMinExp));
}

int64_t MinuteSeries::First() const {
  if (last_ == kNone) return kNone;
  // first_ stays put after the ring has wrapped: with first_ 0, last_ 2000 and 1440 minutes the
  // oldest minute held is 561.
  return std::max(first_, last_ - static_cast<int64_t>(minutes_) + 1);
}

std::size_t MinuteSeries::slotOf(int64_t minute) const {
  const int64_t n = minutes_;
  // A C++ remainder takes the sign of the dividend, so minutes before the epoch need the second
  // step: -1 in a ring of 1440 gives slot 1439.
  return static_cast<std::size_t>(((minute % n) + n) % n);
}

void MinuteSeries::renormalize(std::size_t f, std::size_t block) {
  int16_t* m = mant_.get() + f * minutes_ + block * kBlock;
  int8_t& e = exp_[f * (minutes_ / kBlock) + block];
  int maxAbs = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    if (m[i] != kMissing) maxAbs = std::max(maxAbs, std::abs(static_cast<int>(m[i])));
  if (maxAbs == 0) {
    e = static_cast<int8_t>(kMinExp);
    return;
  }
  // A largest mantissa of 3000 allows a shift of 2 (12000), as 24000 would pass 16384; the
  // exponent drops by the same 2, so the values stay equal.
  int shift = 0;
  while ((maxAbs << (shift + 1)) < (1 << kMantBits) && e - (shift + 1) >= kMinExp) ++shift;
  if (shift == 0) return;
  for (std::size_t i = 0; i < kBlock; ++i)
    if (m[i] != kMissing) m[i] = static_cast<int16_t>(m[i] * (1 << shift));
  e = static_cast<int8_t>(e - shift);
}

void MinuteSeries::store(std::size_t f, std::size_t slot, double v) {
  int16_t* m = mant_.get() + f * minutes_;
  if (!std::isfinite(v)) {
    m[slot] = kMissing;
    return;
  }
  if (v == 0) {
    m[slot] = 0;
    return;
  }
  const std::size_t block = slot / kBlock;
  int8_t& e = exp_[f * (minutes_ / kBlock) + block];
  int ex = 0;
  std::frexp(v, &ex);  // |v| < 2^ex
  // 230.5 gives ex 8 and need -6, so its mantissa is 230.5 × 64 = 14752. If 1000 follows in the
  // block, need is -4: the old mantissa becomes 3688, still 230.5, and 1000 is stored as 16000.
  const int need = ex - kMantBits;
  if (need > kMaxExp) {  // beyond any physical value: not kept
    m[slot] = kMissing;
    return;
  }
  if (need > e) {
    const int shift = need - e;
    int16_t* b = m + block * kBlock;
    for (std::size_t i = 0; i < kBlock; ++i) {
      if (b[i] == kMissing || b[i] == 0) continue;
      b[i] = shift >= 16 ? 0 : static_cast<int16_t>(std::lround(std::ldexp(b[i], -shift)));
    }
    e = static_cast<int8_t>(need);
  }
  const long q = std::lround(std::ldexp(v, -e));
  // The range stops at -32767 because -32768 is kMissing.
  m[slot] = static_cast<int16_t>(std::clamp<long>(q, -32767, 32767));
}

double MinuteSeries::load(std::size_t f, std::size_t slot) const {
  const int16_t q = mant_[f * minutes_ + slot];
  if (q == kMissing) return std::numeric_limits<double>::quiet_NaN();
  return std::ldexp(static_cast<double>(q), exp_[f * (minutes_ / kBlock) + slot / kBlock]);
}

void MinuteSeries::Put(int64_t minute, std::span<const double> values, bool holdGap) {
  if (last_ != kNone && minute < last_) Clear();
  const auto write = [&](int64_t at, std::span<const double> vals) {
    const std::size_t slot = slotOf(at);
    for (std::size_t f = 0; f < fields_; ++f) {
      if (slot % kBlock == 0 && at != last_) {
        // The ring comes round to this block: the minute's old mantissa
        // goes, and the block's exponent fits what is left of it.
        mant_[f * minutes_ + slot] = kMissing;
        renormalize(f, slot / kBlock);
      }
      store(f, slot, f < vals.size() ? vals[f] : std::numeric_limits<double>::quiet_NaN());
    }
  };
  if (last_ == kNone) {
    first_ = minute;
  } else if (minute > last_) {
    const int64_t gap = minute - last_ - 1;
    if (gap >= static_cast<int64_t>(minutes_)) {
      Clear();
      first_ = minute;
    } else if (gap > 0) {
      std::vector<double> held(fields_, std::numeric_limits<double>::quiet_NaN());
      if (holdGap)
        for (std::size_t f = 0; f < fields_; ++f) held[f] = load(f, slotOf(last_));
      // Skipped minutes are written one by one, even when missing, so that old values in their
      // slots are erased and each block start on the way is refitted.
      for (int64_t at = last_ + 1; at < minute; ++at) {
        write(at, held);
        last_ = at;
      }
    }
  }
  write(minute, values);
  last_ = minute;
}

double MinuteSeries::Get(std::size_t field, int64_t minute) const {
  // A minute outside the window shares its slot with one inside: in a ring of 1440, minute 0 would
  // otherwise return the value of minute 1440.
  if (field >= fields_ || last_ == kNone || minute > last_ || minute < First())
    return std::numeric_limits<double>::quiet_NaN();
  return load(field, slotOf(minute));
}

void MinuteSeries::AddField() {
  MinuteSeries grown(fields_ + 1, minutes_);
  const std::size_t n = static_cast<std::size_t>(fields_) * minutes_;
  // The arrays are field-major, so the old contents are a prefix of the new ones and the added
  // field stays missing behind them.
  std::copy_n(mant_.get(), n, grown.mant_.get());
  std::copy_n(exp_.get(), static_cast<std::size_t>(fields_) * (minutes_ / kBlock), grown.exp_.get());
  grown.last_ = last_;
  grown.first_ = first_;
  *this = std::move(grown);
}

void MinuteSeries::Resize(std::size_t minutes) {
  MinuteSeries next(fields_, minutes);
  if (next.minutes_ == minutes_) return;
  if (last_ != kNone) {
    // Slots depend on the ring's length, so the minutes are put again one by one instead of
    // copied. With last_ 2000 and a new length of 600, copying starts at 1401 or at First() if
    // that is later.
    const int64_t from = std::max(First(), last_ - static_cast<int64_t>(next.minutes_) + 1);
    std::vector<double> vals(fields_);
    for (int64_t at = from; at <= last_; ++at) {
      for (std::size_t f = 0; f < fields_; ++f) vals[f] = Get(f, at);
      next.Put(at, vals, false);
    }
  }
  *this = std::move(next);
}

void MinuteSeries::Clear() {
  const std::size_t n = static_cast<std::size_t>(fields_) * minutes_;
  std::fill_n(mant_.get(), n, kMissing);
  std::fill_n(exp_.get(), static_cast<std::size_t>(fields_) * (minutes_ / kBlock), static_cast<int8_t>(kMinExp));
  last_ = kNone;
  first_ = kNone;
}

std::size_t MinuteSeries::Bytes() const {
  return static_cast<std::size_t>(fields_) * minutes_ * sizeof(int16_t) +
         static_cast<std::size_t>(fields_) * (minutes_ / kBlock);
}

}  // namespace telvaro::history
