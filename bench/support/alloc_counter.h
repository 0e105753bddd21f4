#pragma once

namespace zuvo {
namespace bench {

/// Whether this build counts heap allocations (not under sanitizers, which bring their own
/// allocator).
bool countsAllocations();

/// Number of malloc, calloc and realloc calls of the process so far.
long allocationCount();

}  // namespace bench
}  // namespace zuvo
