#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/heap.hpp"

namespace qf::platform {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

TEST(HugeBuffers, CapacityFillsWholeHugePages) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0},
      {4 * MiB - 1, 4 * MiB - 1},       // small buffers keep their size
      {4 * MiB, 6 * MiB - 64},          // the allocator's header needs room in the mapping
      {16 * MiB - 64, 16 * MiB - 64},
      {16 * MiB - 63, 18 * MiB - 64},
      {16 * MiB, 18 * MiB - 64},
  };
  for (auto [bytes, want] : cases) EXPECT_EQ(huge_buffer_capacity(bytes), want) << bytes;
}

// Kilobytes of huge pages in the mapping that holds `address`, from /proc/self/smaps.
std::size_t huge_kib_at(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
      continue;
    }
    if (inside && line.rfind("AnonHugePages:", 0) == 0) return std::stoul(line.substr(14));
  }
  return 0;
}

bool huge_pages_on_request() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text((std::istreambuf_iterator<char>(mode)), std::istreambuf_iterator<char>());
  return text.find("[always]") != std::string::npos || text.find("[madvise]") != std::string::npos;
}

TEST(HugeBuffers, LargeBufferIsBackedByHugePagesFromItsFirstByte) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator places blocks its own way";
#endif
  if (!huge_pages_on_request()) GTEST_SKIP() << "huge pages are off on this system";
  std::vector<std::uint8_t> body;
  reserve_buffer(body, 16 * MiB);
  ASSERT_GE(body.capacity(), 16 * MiB);
  body.resize(body.capacity(), 0x5a);
  // The whole mapping, the first 2 MiB (with the allocator's header) included.
  EXPECT_EQ(huge_kib_at(body.data()), 18 * 1024u);

  std::string text = "head";
  reserve_buffer(text, 8 * MiB);
  EXPECT_EQ(text, "head");
  text.resize(text.capacity(), 'x');
  EXPECT_EQ(huge_kib_at(text.data()), 10 * 1024u);
}

TEST(HugeBuffers, SmallBuffersAreReservedAsAsked) {
  std::string text;
  reserve_buffer(text, 1000);
  EXPECT_GE(text.capacity(), 1000u);
  EXPECT_LT(text.capacity(), 4 * MiB);
}

}  // namespace
}  // namespace qf::platform
