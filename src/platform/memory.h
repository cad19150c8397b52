// The memory allocator's policy for this program, and handing freed memory back
// to the system once a large piece of work is over.
//
// A run over a large account allocates and frees many small records on several
// threads. The C library's allocator keeps what was freed for reuse, spread over
// one pool per thread that allocated it, so the resident size after a run grows
// with the account and with every further run although the memory in use stays
// the same. The program therefore sets the policy once at start-up and hands the
// free memory back when a run ends.
#pragma once

#include <cstddef>

namespace vk::platform {

// Once, at the start of the program, before any other thread starts:
// - at most kAllocatorPools pools, shared by all threads (the main loop, the
//   run, its checking and download workers, the command tasks). Those threads
//   spend their time in the file system and on the network, not in the
//   allocator; a pool per thread only multiplies what is kept free after a run.
// - blocks of kLargeBlock bytes or more are mapped on their own, so a large
//   reply or event text goes back to the system as soon as it is freed.
void tune_allocator();
inline constexpr int kAllocatorPools = 2;
inline constexpr std::size_t kLargeBlock = 256 * 1024;

// Hands the memory the allocator keeps free in every pool back to the system.
// Takes a few milliseconds for hundreds of megabytes; called when a run ends.
void release_free_memory();

// Asks the system to back a large buffer that is not yet written (pixels,
// compressed textures, a picture file being read) with huge pages: its first
// writes then fault once per 2 MiB instead of once per 4 KiB page. On some
// systems those faults are most of the time it takes to fill a fresh buffer
// of tens of megabytes, and they hardly spread over threads. Only the whole
// 2 MiB extents inside the buffer are advised, so nothing outside it changes;
// buffers below kHugePageFrom are left alone. Does nothing where the system
// offers no huge pages.
void prefer_huge_pages(const void* data, std::size_t bytes);
inline constexpr std::size_t kHugePageFrom = std::size_t(4) << 20;

// Gives an empty vector or string `n` value-initialised elements, on huge
// pages where it is that large (prefer_huge_pages before the first write).
template <class Buffer>
void size_fresh_buffer(Buffer& buffer, std::size_t n) {
  buffer.reserve(n);
  prefer_huge_pages(buffer.data(), n * sizeof(typename Buffer::value_type));
  buffer.resize(n);
}

}  // namespace vk::platform
