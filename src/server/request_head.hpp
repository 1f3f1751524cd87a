// One HTTP/1.1 request as the frame sees it, the limits a connection reads it with, and the
// framing rules that do not depend on the route.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qf::server {

inline constexpr std::size_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

// A request head: header names in lower case, in received order.
struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header; nullopt when absent.
  std::optional<std::string_view> header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
      if (name == lower_name) return value;
    return std::nullopt;
  }
  std::size_t header_count(std::string_view lower_name) const {
    return std::ranges::count_if(headers, [&](const auto& h) { return h.first == lower_name; });
  }
};

// The head of a parsed HTTP message (any type with method_string(), target() and fields).
template <class Message>
RequestHead head_of(const Message& msg) {
  RequestHead head;
  head.method = std::string(msg.method_string());
  head.target = std::string(msg.target());
  for (const auto& field : msg) {
    std::string name(field.name_string());
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    head.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return head;
}

// A request body is framed by Content-Length or by the chunked coding alone: a
// Transfer-Encoding whose codings are anything but exactly "chunked" leaves the body's end
// unknown, so the request is refused ("invalid_request") and its connection closed.
Result<void> check_transfer_encoding(const RequestHead& head);

// One whole request read from bytes the way a connection reads it: the head within
// kHeaderLimit, the framing rule, then a body of at most kMaxBodyBytes. Malformed or
// incomplete input is "invalid_request", a larger body "request_too_large".
struct ReadRequest {
  RequestHead head;
  std::string body;
  bool keep_alive = false;
  std::size_t consumed = 0;  // bytes of `bytes` that made up this request
};
Result<ReadRequest> read_request(std::string_view bytes);

}  // namespace qf::server
