#include "platform/memory.h"

#include <malloc.h>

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

}  // namespace vk::platform
