// The request reader of the server frame: Beast's parser with the server's head and body limits,
// the transfer-coding rule, then the strict JSON reader over the body.
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "server/request_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = qf::server::read_request(bytes);
  if (!request) {
    const auto code = request.error().code;
    QF_FUZZ_CHECK(code == qf::ErrorCode::invalid_request || code == qf::ErrorCode::request_too_large);
    return 0;
  }
  QF_FUZZ_CHECK(request->consumed <= size);
  QF_FUZZ_CHECK(request->body.size() <= qf::server::kMaxBodyBytes);
  QF_FUZZ_CHECK(qf::server::check_transfer_encoding(request->head).has_value());
  (void)qf::parse_json_strict(request->body);
  return 0;
}
