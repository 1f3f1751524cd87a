// Parse time must grow linearly with the body. The input is a fragment; it is repeated into
// bodies of about 512 KiB of several shapes (array items, object members, items of a request
// record), each parsed once, and the thread's CPU time per byte is checked against a generous
// bound that any linear parser meets even under the sanitizers, while a parser that revisits
// earlier siblings takes many times longer.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::size_t kBodyBytes = 512 * 1024;
// Per byte, plus a fixed allowance. Measured here: linear parsers take 0.05-0.3 us per byte
// under ASan and UBSan; the quadratic reader of objects took over 20.
constexpr double kMaxNanosPerByte = 2000;
constexpr double kFixedNanos = 50e6;

double thread_cpu_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void check_linear(const std::string& body) {
  const double started = thread_cpu_nanos();
  (void)qf::parse_json_strict(body);
  const double spent = thread_cpu_nanos() - started;
  if (spent > kFixedNanos + kMaxNanosPerByte * static_cast<double>(body.size())) {
    std::fprintf(stderr, "parsing %zu bytes took %.0f ms: %.60s...\n", body.size(), spent / 1e6, body.c_str());
    QF_FUZZ_CHECK(!"parse time is linear in the body");
  }
}

// `open` + repeat(unit(i) + ",") + `last` + `close`, about kBodyBytes long.
template <class Unit>
std::string repeated(std::string_view open, Unit unit, std::string_view last, std::string_view close) {
  std::string body(open);
  for (std::size_t i = 0; body.size() < kBodyBytes; ++i) {
    body += unit(i);
    body += ',';
  }
  body += last;
  body += close;
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 64) return 0;
  const std::string fragment(reinterpret_cast<const char*>(data), size);
  auto item = [&](std::size_t) { return fragment; };
  auto member = [&](std::size_t i) { return "\"m" + std::to_string(i) + "\":" + fragment; };
  check_linear(repeated("[", item, "0", "]"));
  check_linear(repeated("{", member, "\"z\":0", "}"));
  check_linear(repeated(R"({"code":"x","capabilities":[)", item, "0", "]}"));
  check_linear(repeated(R"({"name":"n","baseRevision":0,"data":{)", member, "\"z\":0", "}}"));
  return 0;
}
