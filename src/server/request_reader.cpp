#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/request_head.hpp"

namespace qf::server {
namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

Result<void> check_transfer_encoding(const RequestHead& head) {
  std::size_t codings = 0;
  bool only_chunked = true;
  for (const auto& [name, value] : head.headers) {
    if (name != "transfer-encoding") continue;
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && is_ows(item.front())) item.remove_prefix(1);
      while (!item.empty() && is_ows(item.back())) item.remove_suffix(1);
      if (!item.empty()) {  // the list syntax allows empty elements
        ++codings;
        only_chunked = only_chunked && iequals_ascii(item, "chunked");
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (codings == 0) return fail(ErrorCode::invalid_request);  // a header without any coding
  }
  if (codings > 1 || !only_chunked) return fail(ErrorCode::invalid_request);
  return {};
}

Result<ReadRequest> read_request(std::string_view bytes) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kMaxBodyBytes);
  parser.eager(false);
  boost::system::error_code ec;
  std::size_t used = 0;
  auto feed = [&] {
    while (!ec && used < bytes.size() && !parser.is_done() && !(parser.is_header_done() && !parser.eager())) {
      used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    }
  };
  feed();
  if (ec == http::error::body_limit) return fail(ErrorCode::request_too_large);  // by its declared length
  if (ec || !parser.is_header_done()) return fail(ErrorCode::invalid_request);
  ReadRequest out;
  out.head = head_of(parser.get());
  if (auto framing = check_transfer_encoding(out.head); !framing) return std::unexpected(framing.error());
  parser.eager(true);
  feed();
  if (ec == http::error::body_limit) return fail(ErrorCode::request_too_large);
  if (ec || !parser.is_done()) return fail(ErrorCode::invalid_request);
  out.keep_alive = parser.get().keep_alive();
  out.body = std::move(parser.get().body());
  out.consumed = used;
  return out;
}

}  // namespace qf::server
