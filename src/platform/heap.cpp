#include "platform/heap.hpp"

#include <malloc.h>

#include <atomic>

namespace qf::platform {
namespace {

std::atomic<int> large_in_progress{0};

}  // namespace

void configure_heap() {
  // Setting the threshold also turns off its dynamic growth (and that of the trim threshold).
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBodyBytes));
}

LargeBodyScope::LargeBodyScope() { large_in_progress.fetch_add(1, std::memory_order_relaxed); }

LargeBodyScope::~LargeBodyScope() {
  if (large_in_progress.fetch_sub(1, std::memory_order_acq_rel) == 1) malloc_trim(0);
}

}  // namespace qf::platform
