// Giving memory back to the system after large requests. A parsed request body can take many
// times its size in small allocations; once freed, the allocator keeps those pages unless told
// to release them.
#pragma once

#include <algorithm>
#include <cstddef>

namespace qf::platform {

// Bodies at least this large count as large.
inline constexpr std::size_t kLargeBodyBytes = 256 * 1024;

// Keeps blocks above 1.6 MiB (large bodies, large parsed arrays) in mappings of their own,
// returned to the system when freed, and leaves smaller free memory in the heap for reuse. Call once at start-up,
// before other threads allocate.
void configure_heap();
// Returns free heap to the system when no large request is in progress and enough is free; called
// once a second, it catches memory that the last large request's work freed after it ended.
void trim_heap_when_idle();

// Large buffers backed by huge pages: one page fault per 2 MiB instead of one per 4 KiB, which on a
// virtual machine makes the first write of a 16 MiB buffer tens of times faster.
inline constexpr std::size_t kHugeBufferBytes = 4 * 1024 * 1024;

// The capacity to reserve for `bytes` so that the allocation gets a mapping of its own made of
// whole 2 MiB pages (the system places such mappings on a 2 MiB boundary). `bytes` itself under
// kHugeBufferBytes.
std::size_t huge_buffer_capacity(std::size_t bytes);

// Asks for the 2 MiB pages under [data, data + bytes) to be huge pages: those not yet touched
// become one when first written, and the first one, which the allocator has already written to,
// is made one at once. Only advice: the memory behaves the same either way.
void prefer_huge_pages(void* data, std::size_t bytes);

// Reserves room for at least `bytes` in `buffer` (a std::string or a std::vector of bytes), in huge
// pages when large.
template <class Buffer>
void reserve_buffer(Buffer& buffer, std::size_t bytes) {
  if (bytes < kHugeBufferBytes || bytes <= buffer.capacity()) return buffer.reserve(bytes);
  buffer.reserve(huge_buffer_capacity(bytes));
  prefer_huge_pages(buffer.data(), buffer.capacity());
}

// Makes room for `more` bytes after the end of `buffer`, doubling its capacity as a vector does when
// full, in huge pages when large.
template <class Buffer>
void grow_buffer(Buffer& buffer, std::size_t more) {
  const std::size_t needed = buffer.size() + more;
  if (needed > buffer.capacity()) reserve_buffer(buffer, std::max(needed, 2 * buffer.capacity()));
}

// Held while a request with a large body is in progress. When the last one ends, the free pages
// of every heap arena are returned to the system, so a burst of large requests leaves no lasting
// growth behind (unless little is free).
class LargeBodyScope {
 public:
  LargeBodyScope();
  ~LargeBodyScope();
  LargeBodyScope(const LargeBodyScope&) = delete;
  LargeBodyScope& operator=(const LargeBodyScope&) = delete;
};

}  // namespace qf::platform
