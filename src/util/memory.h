// Handing freed heap memory back to the operating system.
#pragma once

namespace telvaro::util {

// Returns the free pages of the allocator's heaps to the system, so that the
// resident size follows what is in use after a large transient allocation
// (a bulk creation, an import) instead of keeping its peak. Costs a walk of
// the heaps (milliseconds for a few hundred MiB); call it after such work or
// now and then, not per request. Nothing where the allocator cannot do it.
void ReleaseFreeMemory();

}  // namespace telvaro::util
