// Handing freed heap memory back to the operating system.
#pragma once

namespace telvaro::util {

// Sets the allocator up so that freed memory does not stay resident: blocks
// of 128 KiB and more get mappings of their own, unmapped when freed, and a
// heap gives back a free top above 128 KiB. The allocator starts with these
// thresholds but raises them for good each time such a block is freed (up to
// 32 MiB), after which a multi-megabyte answer is carved out of a heap and
// its pages stay there once it is gone. Call once at start, before other
// threads run. Nothing where the allocator has no such settings.
void KeepAllocatorThresholds();

// Returns the free pages of the allocator's heaps to the system, so that the
// resident size follows what is in use after a large transient allocation
// (a bulk creation, an import, an answer about every device) instead of
// keeping its peak. Costs a walk of the heaps (milliseconds for a few hundred
// MiB); call it after such work or now and then, not per ordinary request.
// Nothing where the allocator cannot do it.
void ReleaseFreeMemory();

}  // namespace telvaro::util
