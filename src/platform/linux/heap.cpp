#include "platform/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

// Older C library headers lack it; the system refuses it before Linux 6.1, which costs only speed.
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

#include <atomic>

namespace qf::platform {
namespace {

// While requests run, free space at the top of the heap beyond this goes back to the system.
constexpr std::size_t kTrimTopBytes = 8 * 1024 * 1024;

// Free heap beyond this (in any arena, not only at the top) goes back to the system when the last
// large request ends; below it, trimming costs the next large request more than it saves.
constexpr std::size_t kTrimAfterLargeBytes = 16 * 1024 * 1024;
// And beyond this at the once-a-second tick, when no large request is in progress.
constexpr std::size_t kTrimWhenIdleBytes = 2 * 1024 * 1024;

// Blocks at least this large get their own mapping, returned to the system when freed: request
// bodies near the 2 MiB limit and large parsed arrays. Smaller ones (a stored document of up to
// 1.5 MiB on its way through decryption and the answer) are reused from the heap.
constexpr std::size_t kMappedBlockBytes = 1664 * 1024;

std::atomic<int> large_in_progress{0};

}  // namespace

void configure_heap() {
  // Fixed values also turn off the thresholds' growth with the largest block freed so far.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimTopBytes));
}

namespace {

constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
constexpr std::uintptr_t kPage = 4096;
// What the allocator adds to a block of its own mapping, with room to spare.
constexpr std::size_t kBlockOverhead = 64;

}  // namespace

std::size_t huge_buffer_capacity(std::size_t bytes) {
  if (bytes < kHugeBufferBytes) return bytes;
  return (bytes + kBlockOverhead + kHugePage - 1) / kHugePage * kHugePage - kBlockOverhead;
}

void prefer_huge_pages(void* data, std::size_t bytes) {
  if (bytes < kHugeBufferBytes) return;
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const auto last = first + bytes;
  // A buffer that starts or ends within a page of a 2 MiB boundary owns that whole 2 MiB page (the
  // rest of the 4 KiB page is the allocator's header or padding in the same mapping).
  auto start = first & ~(kHugePage - 1);
  const bool owns_first = first - start < kPage;
  if (!owns_first) start += kHugePage;
  auto end = (last + kHugePage - 1) & ~(kHugePage - 1);
  if (end - last >= kPage) end -= kHugePage;
  if (end <= start) return;
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE) != 0) return;
  // The allocator has already written its header there: that page is made a huge one in place.
  if (owns_first) madvise(reinterpret_cast<void*>(start), kHugePage, MADV_COLLAPSE);
}

LargeBodyScope::LargeBodyScope() { large_in_progress.fetch_add(1, std::memory_order_relaxed); }

namespace {

void trim_when_free(std::size_t bytes) {
  if (large_in_progress.load(std::memory_order_acquire) == 0 && mallinfo2().fordblks >= bytes) malloc_trim(0);
}

}  // namespace

void trim_heap_when_idle() { trim_when_free(kTrimWhenIdleBytes); }

LargeBodyScope::~LargeBodyScope() {
  if (large_in_progress.fetch_sub(1, std::memory_order_acq_rel) == 1) trim_when_free(kTrimAfterLargeBytes);
}

}  // namespace qf::platform
