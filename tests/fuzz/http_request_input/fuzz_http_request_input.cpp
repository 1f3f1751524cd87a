// The request document of /v1/http/request from hostile bytes: read, then prepared with a small
// secret map, as the handler does. A prepared request must keep the limits it promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "http_client/input.hpp"

using namespace qf;

namespace {

const vault::SecretMap& secret_map() {
  static const vault::SecretMap map{{"token", {"s3cr3t", {"example.com", "*.example.com"}, "2026-01-01T00:00:00Z"}},
                                    {"wide", {std::string(4096, 'w'), {"example.com"}, "2026-01-01T00:00:00Z"}},
                                    {"nested", {"{{secret:token}}", {"127.0.0.1"}, "2026-01-01T00:00:00Z"}}};
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto input = http_client::read_http_request_input(*doc);
  if (!input) return 0;
  const bool needs = http_client::needs_secrets(*input);
  auto prepared = http_client::prepare_request(std::move(*input), needs ? &secret_map() : nullptr, nullptr);
  if (!prepared) return 0;
  QF_FUZZ_CHECK(prepared->body.size() <= http_client::kMaxRequestBody);
  QF_FUZZ_CHECK(prepared->headers.size() <= http_client::kMaxRequestHeaders);
  QF_FUZZ_CHECK(prepared->url.scheme == "http" || prepared->url.scheme == "https");
  QF_FUZZ_CHECK(prepared->timeout.count() >= 1 && prepared->timeout.count() <= http_client::kMaxTimeoutMs);
  QF_FUZZ_CHECK(secrets::secrets_allow_host(prepared->used_secrets, prepared->url));
  for (const auto& h : prepared->headers) {
    QF_FUZZ_CHECK(http_client::is_http_token(h.name));
    for (unsigned char c : h.value) QF_FUZZ_CHECK(c >= 0x20 || c == '\t');
  }
  if (prepared->proxy) (void)http_client::proxy_bypassed(*prepared->proxy, prepared->url);
  return 0;
}
