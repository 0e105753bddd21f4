// Counts heap allocations of the process by interposing malloc and friends (Eigen allocates
// with malloc, the standard library with operator new, which ends in malloc too). Sanitizer
// builds keep their own allocator and report no count.
#include "bench/support/alloc_counter.h"

#include <atomic>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZUVO_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZUVO_SANITIZED_ALLOCATOR 1
#endif
#if !defined(ZUVO_SANITIZED_ALLOCATOR) && defined(__GLIBC__)
#define ZUVO_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

#ifdef ZUVO_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

void* malloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}
#endif

namespace zuvo {
namespace bench {

bool countsAllocations() {
#ifdef ZUVO_COUNT_ALLOCATIONS
  return true;
#else
  return false;
#endif
}

long allocationCount() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace bench
}  // namespace zuvo
