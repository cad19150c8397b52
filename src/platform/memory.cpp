#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace vk::platform {

void tune_allocator() {
  ::mallopt(M_ARENA_MAX, kAllocatorPools);
  // A fixed threshold also stops the allocator from raising it to the size of
  // each large block freed, after which such blocks would stay in a pool.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
}

void release_free_memory() {
  ::malloc_trim(0);
}

void prefer_huge_pages(const void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kHugePageFrom) return;
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last <= first) return;
  // Only advice: a system without huge pages refuses it, and nothing changes.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace vk::platform
