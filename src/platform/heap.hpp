// Giving memory back to the system after large requests. A parsed request body can take many
// times its size in small allocations; once freed, the allocator keeps those pages unless told
// to release them.
#pragma once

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
