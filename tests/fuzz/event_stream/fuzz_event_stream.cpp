// The event-stream parser from hostile bytes: the first byte chooses where the rest is cut into
// chunks, and the events (and any error) must be those of the whole stream parsed at once.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "sse/parser.hpp"

using namespace qf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned step = data[0] % 16 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  sse::EventStreamParser whole;
  std::vector<sse::Event> expected;
  const bool whole_ok = whole.feed(stream, expected);

  sse::EventStreamParser chunked;
  std::vector<sse::Event> events;
  bool ok = true;
  for (std::size_t at = 0, n = 0; at < stream.size() && ok; at += n) {
    n = std::min<std::size_t>(stream.size() - at, step + at % 3);
    ok = chunked.feed(stream.substr(at, n), events);
  }
  QF_FUZZ_CHECK(ok == whole_ok);
  QF_FUZZ_CHECK(events == expected);
  for (const auto& event : events) {
    QF_FUZZ_CHECK(event.data.size() <= sse::kMaxDataBytes);
    (void)dump_json(sse::event_json(event));
  }
  return 0;
}
