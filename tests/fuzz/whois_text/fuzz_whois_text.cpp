// The WHOIS answer as it arrives: collected read by read within its limit and decoded to
// UTF-8 text; and the query rules over the same bytes.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/utf8.hpp"
#include "fuzz_check.hpp"
#include "whois/lookup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte sets the size of the reads, as a server's segments would.
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 97;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  qf::whois::AnswerBuffer answer;
  for (;;) {
    const std::size_t n = std::min({step, rest.size(), answer.next_read_size()});
    if (!answer.take(rest.first(n))) break;
    rest = rest.subspan(n);
  }
  QF_FUZZ_CHECK(answer.bytes().size() <= qf::whois::AnswerBuffer::kLimit);
  const std::string text = qf::utf8_lossy(answer.bytes());
  // The decoded text is UTF-8 through and through: decoding it again changes nothing.
  QF_FUZZ_CHECK(qf::utf8_lossy(text) == text);
  (void)qf::whois::validate_query(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
