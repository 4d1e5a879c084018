#pragma once

#include <string>

namespace telvaro::util {

// A random version-4 UUID in canonical 36-character lower-case form.
// Thread-safe (one generator per thread).
std::string NewUUID();

}  // namespace telvaro::util
