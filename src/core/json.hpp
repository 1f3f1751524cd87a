// Strict JSON input: duplicate members are refused, and request records are read member by
// member with unknown, missing and wrong-typed members refused. Parsing takes time linear in the
// text for every shape of input.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace qf {

// Parsed input. Objects are kept by member name (sorted), which keeps parsing O(n log n) even for
// objects with a hundred thousand members; an insertion-ordered object would make it quadratic.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted in input.
inline constexpr int kMaxJsonDepth = 512;

// What parse_json_shaped builds of a JSON text, part by part. A member or element whose shape is
// nullptr is checked by the same rules but takes no memory: neither it nor its name is kept, so a
// name repeated among such members, or inside them, is not looked for.
struct JsonShape {
  enum class Kind {
    value,   // any value, built whole
    scalar,  // a string, number, true, false or null, built; an array or object there is a fault
    object,  // an object: a member named in `members` by the shape given there, any other by
             // `rest`; at most `limit` members in all
    array,   // an array: each element by `rest`, at most `limit` of them
    text,    // any value, kept as its exact text (see parse_json_strict with a verbatim member), at
             // most `limit` bytes; its nesting is counted from the container that holds it
  };
  Kind kind = Kind::value;
  std::vector<std::pair<std::string_view, const JsonShape*>> members = {};
  const JsonShape* rest = nullptr;
  std::size_t limit = SIZE_MAX;
};

// Parses one JSON text (RFC 8259; a leading UTF-8 byte order mark is skipped). Malformed JSON,
// anything after the value (a NUL byte included), a string that is not UTF-8, a number too large
// for a double, a repeated member name in any object, or nesting deeper than kMaxJsonDepth is
// "invalid_request". Never throws.
Result<Json> parse_json_strict(std::string_view text);

// Like parse_json_strict(text), except that when the text is an object with the member
// `verbatim_member`, that member's value is checked by the same rules (its nesting counted from
// the enclosing object) but not built: the result holds its exact text, from its first to its
// last byte, as a binary value (which no JSON text can produce). Read it with
// ObjectReader::required_verbatim. A number too large for a double is accepted there.
Result<Json> parse_json_strict(std::string_view text, std::string_view verbatim_member);

// The same for a text that the caller keeps alive: the member is left null in the result and its
// exact text is stored in `verbatim` as a view into `text` (untouched when the member is absent).
Result<Json> parse_json_strict(std::string_view text, std::string_view verbatim_member,
                               std::optional<std::string_view>& verbatim);

// Parses one JSON text by the rules of parse_json_strict, building only what `shape` asks for. A
// scalar where the shape expects a container is built as it is (the caller checks types); a
// container of another kind than its shape, or past its shape's limit, is "invalid_request". A
// value kept as text is a binary value holding its exact text; nothing else can produce one.
Result<Json> parse_json_shaped(std::string_view text, const JsonShape& shape);

// Reads one JSON object as a record. Each accessor marks its member as known; the first
// problem latches and `finish()` reports it, along with any member no accessor asked for.
//
//   ObjectReader r(body);
//   auto code = r.required<std::string>("code");
//   auto caps = r.required<std::vector<std::string>>("capabilities");
//   if (auto done = r.finish(); !done) return std::unexpected(done.error());
class ObjectReader {
 public:
  // A value that is not an object makes `finish()` fail.
  explicit ObjectReader(const Json& value);

  // A member that must be present and of type T (not null).
  template <class T>
  T required(std::string_view key) {
    const Json* v = member(key);
    if (!v) {
      set_error();
      return T{};
    }
    return convert<T>(*v);
  }

  // A member that may be absent; absent gives `fallback`. null is a wrong type.
  template <class T>
  T optional(std::string_view key, T fallback) {
    const Json* v = member(key);
    if (!v) return fallback;
    return convert<T>(*v);
  }

  // A member that may be absent or null (both give nullopt).
  template <class T>
  std::optional<T> nullable(std::string_view key) {
    const Json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    return convert<T>(*v);
  }

  // A member of any JSON type; nullptr when absent. `required_any` fails when absent.
  const Json* any(std::string_view key) { return member(key); }
  const Json* required_any(std::string_view key) {
    const Json* v = member(key);
    if (!v) set_error();
    return v;
  }

  // The exact text of a member kept verbatim by parse_json_strict; fails when it is absent (or
  // was not parsed that way).
  std::string required_verbatim(std::string_view key);

  // Marks the record invalid (for a rule the caller checks itself).
  void set_error(ErrorCode code = ErrorCode::invalid_request) {
    if (!error_) error_ = code;
  }
  bool ok() const { return !error_; }

  // Success when every member was known, present as required and of the right type.
  Result<void> finish();

 private:
  const Json* member(std::string_view key);
  template <class T>
  T convert(const Json& v);

  const Json* object_;
  std::set<std::string, std::less<>> seen_;
  std::optional<ErrorCode> error_;
};

template <>
std::string ObjectReader::convert<std::string>(const Json& v);
template <>
bool ObjectReader::convert<bool>(const Json& v);
template <>
std::int64_t ObjectReader::convert<std::int64_t>(const Json& v);
template <>
std::uint64_t ObjectReader::convert<std::uint64_t>(const Json& v);
template <>
std::vector<std::string> ObjectReader::convert<std::vector<std::string>>(const Json& v);
template <>
Json ObjectReader::convert<Json>(const Json& v);

// Appends `text`, which must be valid UTF-8, as a JSON string literal escaped as `dump_json` does.
void append_json_string(std::string& out, std::string_view text);

// Compact serialisation; invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
std::string dump_json(const OrderedJson& value);
std::string dump_json(const Json& value);

}  // namespace qf
