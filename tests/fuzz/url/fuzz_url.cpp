// The URL parser, alone and against a base, and the exact-origin check.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const qf::url::Url base = *qf::url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f");
  for (const qf::url::Url* against : {static_cast<const qf::url::Url*>(nullptr), &base}) {
    auto url = qf::url::parse(input, against);
    if (!url) continue;
    // A serialised URL parses back to itself.
    const std::string href = url->href();
    auto again = qf::url::parse(href);
    QF_FUZZ_CHECK(again && again->href() == href);
    (void)url->origin();
    (void)url->hostname();
    (void)url->request_target();
  }
  (void)qf::url::exact_origin_error(input);
  return 0;
}
