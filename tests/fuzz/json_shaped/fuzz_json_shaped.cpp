// The shaped reader against the strict one: the same rules, whatever the shape builds.
//  - built whole, it gives exactly what the strict reader gives;
//  - with every member skipped, it accepts every object the strict reader accepts;
//  - a member kept as text holds text that reads back as the strict reader's value of it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"

namespace {

const qf::JsonShape kWhole{qf::JsonShape::Kind::value};
const qf::JsonShape kSkipAll{qf::JsonShape::Kind::object};
const qf::JsonShape kText{qf::JsonShape::Kind::text};
const qf::JsonShape kDataAsText{qf::JsonShape::Kind::object, {{"data", &kText}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = qf::parse_json_strict(text);

  const auto whole = qf::parse_json_shaped(text, kWhole);
  QF_FUZZ_CHECK(whole.has_value() == strict.has_value());
  if (strict) QF_FUZZ_CHECK(*whole == *strict);
  if (!strict || !strict->is_object()) return 0;

  const auto skipped = qf::parse_json_shaped(text, kSkipAll);
  QF_FUZZ_CHECK(skipped.has_value() && skipped->is_object() && skipped->empty());

  const auto kept = qf::parse_json_shaped(text, kDataAsText);
  QF_FUZZ_CHECK(kept.has_value());
  if (!strict->contains("data")) return 0;
  const qf::Json& value = kept->at("data");
  QF_FUZZ_CHECK(value.is_binary());
  const std::string exact(value.get_binary().begin(), value.get_binary().end());
  const auto reread = qf::parse_json_strict(exact);
  // A number beyond a double is kept as text but refused when read on its own.
  if (reread) QF_FUZZ_CHECK(*reread == strict->at("data"));
  return 0;
}
