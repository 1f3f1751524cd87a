// The heap on Windows: the C runtime's heap returns memory on its own; nothing to tune.
#include "platform/heap.hpp"

namespace qf::platform {

void configure_heap() {}

void trim_heap_when_idle() {}

std::size_t huge_buffer_capacity(std::size_t bytes) { return bytes; }

void prefer_huge_pages(void*, std::size_t) {}

LargeBodyScope::LargeBodyScope() = default;

LargeBodyScope::~LargeBodyScope() = default;

}  // namespace qf::platform
