#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace telvaro::util {

// A random version-4 UUID (RFC 4122: version nibble 4, variant bits 10) in
// canonical 36-character lower-case form. Each thread draws from its own
// xoshiro256** generator, seeded once from the system's random source (and
// seeded again in a child process after fork), so a UUID costs no system
// call. Thread-safe.
std::string NewUUID();

// `n` UUIDs drawn as NewUUID draws them, in ascending order. Rows that take
// them in this order append to an index on the column in one sweep instead
// of landing on random pages of it (what makes large batch inserts slow).
std::vector<std::string> NewSortedUUIDs(size_t n);

}  // namespace telvaro::util
