#include "core/json.hpp"

namespace qf {

Result<Json> parse_json_strict(std::string_view text) {
  // One set of member names per open object; a repeated name aborts the parse.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  bool too_deep = false;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        [[fallthrough]];
      case Json::parse_event_t::array_start:
        // Serialising and copying values recurse once per level: bound the nesting so that a
        // hostile document cannot exhaust a thread's stack.
        if (depth >= kMaxJsonDepth) too_deep = true;
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  Json out = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (out.is_discarded() || duplicate || too_deep) return fail(ErrorCode::invalid_request);
  return out;
}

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

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace qf
