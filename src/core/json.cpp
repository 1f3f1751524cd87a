#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qf {

namespace {

// Bytes that stand for themselves inside a string: printable ASCII and DEL, except '"' and '\'.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// Whether all eight bytes of `word` are plain string bytes, tested together: none below 0x20, none
// at or above 0x80, none a quote or a backslash. (Each test sets the high bit of a byte that
// matches, and may also mark bytes after a match; a mark anywhere sends the caller byte by byte.)
constexpr bool all_plain(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (word - 0x20 * ones) & ~word & highs;
  return ((word & highs) | below_space | has_zero(word ^ ('"' * ones)) | has_zero(word ^ ('\\' * ones))) == 0;
}

// The end of the run of plain string bytes that starts at `p`.
const unsigned char* plain_run_end(const unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
  // Sixteen bytes at a time: as signed bytes, those at or above 0x80 compare below 0x20 too.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (_mm_movemask_epi8(stop) != 0) break;
  }
#endif
  for (std::uint64_t word; end - p >= 8; p += 8) {
    std::memcpy(&word, p, 8);
    if (!all_plain(word)) break;
  }
  while (p != end && kPlainStringByte[*p]) ++p;
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent parser turned into a loop over an explicit stack, so that neither the depth
// nor the width of the input costs more than one step per byte. Values are built as their shape
// asks, objects as sorted maps, where a repeated name is found on insertion. A value that is not
// built is a region: one kept as text has the names of its objects collected per object and
// checked when it closes; one that is only checked keeps nothing.
class StrictParser {
 public:
  // `copy_text`: a value kept as text is stored in its slot as a binary value; otherwise its slot
  // stays null and only its view is recorded.
  StrictParser(std::string_view text, const JsonShape& shape, bool copy_text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        shape_(shape),
        copy_text_(copy_text) {}

  // Parses the whole text into `root`; false on any fault.
  bool parse(Json& root) {
    static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
    if (end_ - p_ >= 3 && std::equal(kBom, kBom + 3, p_)) p_ += 3;
    skip_whitespace();
    Target next{&root, &shape_};  // where the next value goes and how
    for (;;) {
      if (p_ == end_) return false;
      if (!region_ && (!next.shape || next.shape->kind == JsonShape::Kind::text)) begin_region(next);
      if (*p_ == '{' || *p_ == '[') {
        if (!open(next)) return false;
        if (!stack_.back().empty) {
          if (!item(next)) return false;
          continue;
        }
        if (!close()) return false;
      } else if (!scalar(next.slot)) {
        return false;
      }
      // A value has ended: close containers until one continues with another value.
      bool more = false;
      while (!more) {
        if (region_ && stack_.size() == region_->level && !end_region()) return false;
        if (stack_.empty()) {
          skip_whitespace();
          return p_ == end_;
        }
        skip_whitespace();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          skip_whitespace();
          if (!item(next)) return false;
          more = true;
        } else if (*p_ == (stack_.back().object ? '}' : ']')) {
          ++p_;
          if (!close()) return false;
        } else {
          return false;
        }
      }
    }
  }

  // The values kept as text, in text order (when they are not copied into the result).
  const std::vector<std::string_view>& texts() const { return texts_; }

 private:
  using Kind = JsonShape::Kind;

  struct Target {
    Json* slot;               // nullptr inside a region
    const JsonShape* shape;   // nullptr: checked only
  };

  struct Level {
    Json* node;               // nullptr inside a region
    const JsonShape* shape;
    bool object;
    bool empty;               // "{}" or "[]"
    std::size_t names_mark;   // start of this object's names in `names_` (text regions only)
    std::size_t count;        // members or elements so far (built containers only)
  };

  // A value that is not built: kept as text, or only checked.
  struct Region {
    bool text;
    std::size_t level;        // stack depth of the container that holds it
    const unsigned char* start;
    std::size_t limit;        // bytes, for text
    Json* slot;               // where a copy of the text goes; nullptr for none
  };

  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  void begin_region(Target& next) {
    const bool text = next.shape != nullptr;
    region_ = Region{text, stack_.size(), p_, text ? next.shape->limit : SIZE_MAX, next.slot};
    // A text's nesting counts from the container that holds it.
    if (text && !stack_.empty()) depth_base_ = stack_.size() - 1;
    next = {nullptr, nullptr};
  }

  bool end_region() {
    const Region region = *region_;
    region_.reset();
    depth_base_ = 0;
    if (!region.text) return true;
    const std::string_view text(reinterpret_cast<const char*>(region.start), static_cast<std::size_t>(p_ - region.start));
    if (text.size() > region.limit) return false;
    if (!copy_text_) {
      texts_.push_back(text);
    } else if (region.slot) {
      *region.slot = Json::binary(Json::binary_t::container_type(text.begin(), text.end()));
    }
    return true;
  }

  // Opens the container at `p_` in the target's slot.
  bool open(const Target& target) {
    if (stack_.size() - depth_base_ >= static_cast<std::size_t>(kMaxJsonDepth)) return false;
    const bool object = *p_++ == '{';
    if (target.slot) {
      const Kind kind = target.shape->kind;
      if (kind == Kind::scalar || (kind == Kind::object && !object) || (kind == Kind::array && object)) return false;
      *target.slot = object ? Json(Json::value_t::object) : Json(Json::value_t::array);
    }
    skip_whitespace();
    const bool empty = p_ != end_ && *p_ == (object ? '}' : ']');
    if (empty) ++p_;
    stack_.push_back(Level{target.slot, target.shape, object, empty, names_.size(), 0});
    return true;
  }

  // Closes the innermost container; an object of a text must not repeat a name.
  bool close() {
    Level& top = stack_.back();
    if (top.object && !top.node && names_.size() - top.names_mark > 1) {
      auto first = names_.begin() + static_cast<std::ptrdiff_t>(top.names_mark);
      std::sort(first, names_.end());
      if (std::adjacent_find(first, names_.end()) != names_.end()) return false;
    }
    names_.resize(top.names_mark);
    stack_.pop_back();
    return true;
  }

  // Sets `next` for the next member or element of the innermost container; false on a fault.
  bool item(Target& next) {
    next = {nullptr, nullptr};
    Level& top = stack_.back();
    if (top.object) return member(top, next);
    if (!top.node) return true;
    if (++top.count > top.shape->limit) return false;
    const JsonShape* shape = top.shape->kind == Kind::value ? top.shape : top.shape->rest;
    if (shape) next = {&top.node->emplace_back(), shape};
    return true;
  }

  // Reads `"name" :` and sets `next` for its value.
  bool member(Level& top, Target& next) {
    const bool keep_name = top.node || region_->text;
    std::string name;
    if (p_ == end_ || *p_ != '"' || !string(keep_name ? &name : nullptr)) return false;
    skip_whitespace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_whitespace();
    if (!top.node) {
      if (keep_name) {
        // The names kept for the check grow with the text, so the text's limit bounds them.
        if (static_cast<std::size_t>(p_ - region_->start) > region_->limit) return false;
        names_.push_back(std::move(name));
      }
      return true;
    }
    if (++top.count > top.shape->limit) return false;
    const JsonShape* shape = member_shape(*top.shape, name);
    if (!shape) return true;
    auto [it, inserted] = top.node->get_ref<Json::object_t&>().emplace(std::move(name), nullptr);
    if (!inserted) return false;
    next = {&it->second, shape};
    return true;
  }

  static const JsonShape* member_shape(const JsonShape& shape, std::string_view name) {
    if (shape.kind == Kind::value) return &shape;
    for (const auto& [known, member] : shape.members)
      if (known == name) return member;
    return shape.rest;
  }

  bool scalar(Json* slot) {
    switch (*p_) {
      case '"': {
        if (!slot) return string(nullptr);
        std::string text;
        if (!string(&text)) return false;
        *slot = std::move(text);
        return true;
      }
      case 't':
        return literal("true", slot, Json(true));
      case 'f':
        return literal("false", slot, Json(false));
      case 'n':
        return literal("null", slot, Json(nullptr));
      default:
        return number(slot);
    }
  }

  bool literal(std::string_view word, Json* slot, Json value) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || !std::equal(word.begin(), word.end(), p_)) return false;
    p_ += word.size();
    if (slot) *slot = std::move(value);
    return true;
  }

  // Reads the string at `p_` (its opening quote); decodes it into `out` unless that is nullptr.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const unsigned char* run = p_;
      p_ = plain_run_end(p_, end_);
      if (out) out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return false;
      } else {
        const std::size_t length =
            utf8_sequence_length(std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_)));
        if (length == 0) return false;
        if (out) out->append(reinterpret_cast<const char*>(p_), length);
        p_ += length;
      }
    }
  }

  // Reads one escape sequence at `p_` (its backslash).
  bool escape(std::string* out) {
    if (end_ - p_ < 2) return false;
    const char kind = static_cast<char>(p_[1]);
    p_ += 2;
    char simple;
    switch (kind) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': {
        int unit = hex4();
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        char32_t code_point = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low surrogate.
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          const int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          code_point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        }
        if (out) append_utf8(*out, code_point);
        return true;
      }
      default:
        return false;
    }
    if (out) out->push_back(simple);
    return true;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(static_cast<char>(p_[i]));
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    p_ += 4;
    return value;
  }

  std::size_t digits() {
    const unsigned char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return static_cast<std::size_t>(p_ - start);
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?  Integers that fit are kept as integers
  // (unsigned when not negative); everything else as a double.
  bool number(Json* slot) {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    const unsigned char* int_start = p_;
    const std::size_t int_digits = *p_ == '0' ? (++p_, 1) : digits();
    const unsigned char* fraction = nullptr;
    std::size_t fraction_digits = 0;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      fraction = p_;
      fraction_digits = digits();
      if (fraction_digits == 0) return false;
    }
    bool has_exponent = false;
    bool exponent_negative = false;
    const unsigned char* exponent = nullptr;
    std::size_t exponent_digits = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      has_exponent = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
      exponent = p_;
      exponent_digits = digits();
      if (exponent_digits == 0) return false;
    }
    if (!slot) return true;

    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (!fraction && !has_exponent) {
      if (negative) {
        std::int64_t value;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          *slot = value;
          return true;
        }
      } else {
        std::uint64_t value;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          *slot = value;
          return true;
        }
      }
    }
    double value;
    const auto parsed = std::from_chars(first, last, value);
    if (parsed.ec == std::errc()) {
      *slot = value;
      return true;
    }
    if (parsed.ec != std::errc::result_out_of_range) return false;
    // Out of range: a magnitude below the smallest double reads as zero; one above the largest is
    // refused. The decimal exponent of the leading digit tells them apart.
    long long scale = 0;
    bool huge_exponent = false;
    for (std::size_t i = 0; i < exponent_digits; ++i) {
      scale = scale * 10 + (exponent[i] - '0');
      if (scale > 1'000'000'000) {
        huge_exponent = true;
        break;
      }
    }
    if (exponent_negative) scale = -scale;
    if (!huge_exponent) {
      if (*int_start != '0') {
        scale += static_cast<long long>(int_digits);
      } else {
        std::size_t zeros = 0;
        while (zeros < fraction_digits && fraction[zeros] == '0') ++zeros;
        scale -= static_cast<long long>(std::min<std::size_t>(zeros, 1'000'000'000));
      }
    }
    if (scale > 0) return false;
    *slot = negative ? -0.0 : 0.0;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  const JsonShape& shape_;
  const bool copy_text_;
  std::vector<Level> stack_;
  std::vector<std::string> names_;  // names of the open objects of a text
  std::optional<Region> region_;
  std::size_t depth_base_ = 0;      // levels not counted against the nesting limit (inside a text)
  std::vector<std::string_view> texts_;
};

// Any value, built whole.
const JsonShape kWhole{};

Result<Json> parse(std::string_view text, const JsonShape& shape, bool copy_text,
                   std::vector<std::string_view>* texts = nullptr) {
  StrictParser parser(text, shape, copy_text);
  Json out;
  if (!parser.parse(out)) return fail(ErrorCode::invalid_request);
  if (texts) *texts = parser.texts();
  return out;
}

// Whether the text's value is an object (after a byte order mark and whitespace).
bool is_object_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto at = text.find_first_not_of(" \n\r\t");
  return at != std::string_view::npos && text[at] == '{';
}

// Parses `text`, keeping the member `verbatim_member` of an object as text.
Result<Json> parse_with_verbatim(std::string_view text, std::string_view verbatim_member, bool copy_text,
                                 std::vector<std::string_view>* texts) {
  const JsonShape kept{JsonShape::Kind::text};
  const JsonShape object{JsonShape::Kind::object, {{verbatim_member, &kept}}, &kWhole};
  return parse(text, !verbatim_member.empty() && is_object_text(text) ? object : kWhole, copy_text, texts);
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text, std::string_view verbatim_member,
                               std::optional<std::string_view>& verbatim) {
  std::vector<std::string_view> texts;
  auto out = parse_with_verbatim(text, verbatim_member, false, &texts);
  if (out && !texts.empty()) verbatim = texts.front();
  return out;
}

Result<Json> parse_json_strict(std::string_view text) { return parse(text, kWhole, false); }

Result<Json> parse_json_strict(std::string_view text, std::string_view verbatim_member) {
  return parse_with_verbatim(text, verbatim_member, true, nullptr);
}

Result<Json> parse_json_shaped(std::string_view text, const JsonShape& shape) { return parse(text, shape, true); }

ObjectReader::ObjectReader(const Json& value) : object_(&value) {
  if (!value.is_object()) error_ = ErrorCode::invalid_request;
}

const Json* ObjectReader::member(std::string_view key) {
  seen_.emplace(key);
  if (!object_->is_object()) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Result<void> ObjectReader::finish() {
  if (!error_ && object_->is_object()) {
    for (auto it = object_->begin(); it != object_->end(); ++it) {
      if (!seen_.contains(it.key())) {
        error_ = ErrorCode::invalid_request;
        break;
      }
    }
  }
  if (error_) return fail(*error_);
  return {};
}

std::string ObjectReader::required_verbatim(std::string_view key) {
  const Json* v = member(key);
  if (!v || !v->is_binary()) {
    set_error();
    return {};
  }
  const auto& bytes = v->get_binary();
  return std::string(bytes.begin(), bytes.end());
}

template <>
std::string ObjectReader::convert<std::string>(const Json& v) {
  if (!v.is_string()) {
    set_error();
    return {};
  }
  return v.get<std::string>();
}

template <>
bool ObjectReader::convert<bool>(const Json& v) {
  if (!v.is_boolean()) {
    set_error();
    return false;
  }
  return v.get<bool>();
}

template <>
std::int64_t ObjectReader::convert<std::int64_t>(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      set_error();
      return 0;
    }
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_number_integer()) {
    set_error();
    return 0;
  }
  return v.get<std::int64_t>();
}

template <>
std::uint64_t ObjectReader::convert<std::uint64_t>(const Json& v) {
  if (!v.is_number_unsigned()) {
    set_error();
    return 0;
  }
  return v.get<std::uint64_t>();
}

template <>
std::vector<std::string> ObjectReader::convert<std::vector<std::string>>(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) {
    set_error();
    return out;
  }
  for (const auto& item : v) {
    if (!item.is_string()) {
      set_error();
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <>
Json ObjectReader::convert<Json>(const Json& v) {
  return v;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text, plain, std::string_view::npos);
  out += '"';
}

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace qf
