// The strict JSON reader and the record reader over what it parsed.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qf::parse_json_strict(text);
  if (!parsed) return 0;

  qf::ObjectReader reader(*parsed);
  (void)reader.required<std::string>("code");
  (void)reader.optional<std::vector<std::string>>("capabilities", {});
  (void)reader.optional<std::int64_t>("baseRevision", 0);
  (void)reader.optional<std::uint64_t>("port", 0);
  (void)reader.nullable<bool>("followRedirects");
  (void)reader.any("data");
  (void)reader.finish();

  // What was accepted serialises to JSON that is accepted again.
  const std::string dumped = qf::dump_json(*parsed);
  QF_FUZZ_CHECK(qf::parse_json_strict(dumped).has_value());
  return 0;
}
