#include "http_transport/hop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "http_client/input.hpp"

namespace qf::http_transport {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HeaderEntry& h) { return h.name == name; });
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

}  // namespace

Result<std::optional<url::Url>> redirect_location(int status, const HeaderList& headers, const url::Url& current) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  auto it = std::find_if(headers.begin(), headers.end(), [](const HeaderEntry& h) { return h.name == "location"; });
  if (it == headers.end()) return std::nullopt;
  const std::string& location = it->value;
  if (!visible_ascii(location)) return fail(ErrorCode::network_error);
  auto target = http_client::parse_request_url(location, &current);
  if (!target) return fail(ErrorCode::network_error);
  return std::optional<url::Url>(std::move(*target));
}

Result<bool> follows_redirect(int followed, const url::Url& current, const url::Url& next, bool secrets_allowed) {
  if (followed >= kMaxRedirects) return fail(ErrorCode::network_error);
  if (!secrets_allowed) return false;
  if (current.scheme == "https" && next.scheme == "http") return fail(ErrorCode::target_denied);
  return true;
}

void follow_redirect(int status, const url::Url& from, const url::Url& to, std::string& method, Bytes& body,
                     HeaderList& headers) {
  if (!same_origin(from, to)) {
    std::erase_if(headers, [](const HeaderEntry& h) {
      return h.name != "accept" && h.name != "content-type" && h.name != "accept-language" &&
             h.name != "content-encoding";
    });
  }
  const bool to_get = ((status == 301 || status == 302) && method == "POST") || (status == 303 && method != "HEAD");
  if (to_get) {
    method = "GET";
    body.clear();
    std::erase_if(headers, [](const HeaderEntry& h) { return h.name == "content-type" || h.name == "content-encoding"; });
  }
}

std::string host_header(const url::Url& url) {
  std::string host = url.host;
  if (url.port && url.port != url::default_port(url.scheme)) host += ":" + std::to_string(*url.port);
  return host;
}

HeaderList sent_headers(const HeaderList& headers, const std::optional<std::string>& proxy_authorization) {
  HeaderList out = headers;
  if (!has_header(out, "user-agent")) out.push_back({"user-agent", std::string(kUserAgent)});
  if (!has_header(out, "accept")) out.push_back({"accept", "*/*"});
  if (proxy_authorization) out.push_back({"proxy-authorization", *proxy_authorization});
  return out;
}

bool sends_length(std::string_view method, std::size_t body_size) {
  return body_size > 0 || method == "POST" || method == "PUT" || method == "PATCH";
}

std::string http1_head(std::string_view method, std::string_view target, const url::Url& url,
                       const HeaderList& headers, std::size_t body_size) {
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: ").append(host_header(url)).append("\r\n");
  for (const auto& h : headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
  if (sends_length(method, body_size)) head.append("content-length: ").append(std::to_string(body_size)).append("\r\n");
  head.append("\r\n");
  return head;
}

std::string connect_request(const url::Url& target, const std::optional<std::string>& authorization) {
  const std::string authority = target.host + ":" + std::to_string(target.effective_port());
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (authorization) out += "Proxy-Authorization: " + *authorization + "\r\n";
  out += "\r\n";
  return out;
}

Result<void> connect_answer(std::string_view head) {
  // "HTTP/1.x SSS"
  if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') return fail(ErrorCode::proxy_failed);
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return fail(ErrorCode::proxy_failed);
    status = status * 10 + (head[i] - '0');
  }
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return fail(ErrorCode::proxy_failed);
  if (status >= 200 && status <= 299) return {};
  if (status == 407) return fail(ErrorCode::proxy_auth_required);
  return fail(ErrorCode::proxy_failed);
}

double round_ms(std::chrono::nanoseconds elapsed) {
  return std::round(static_cast<double>(elapsed.count()) / 10000.0) / 100.0;
}

std::string format_endpoint(const IpAddress& address, std::uint16_t port) {
  const std::string text = address.to_string();
  return (address.v6 ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

std::string_view reason_phrase(int status) {
  static constexpr std::array<std::pair<int, std::string_view>, 63> kPhrases = {{
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}, {0, ""},
  }};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return "";
}

Result<void> check_response_headers(const HeaderList& headers) {
  if (headers.size() > kMaxResponseHeaders) return fail(ErrorCode::response_too_large);
  std::size_t bytes = 0;
  for (const auto& h : headers) bytes += h.name.size() + h.value.size();
  if (bytes > kMaxResponseHeaderBytes) return fail(ErrorCode::response_too_large);
  return {};
}

namespace {

// A Content-Length value as a number; nullopt when it is not decimal digits (after one optional
// "+"), and the cap plus one for anything larger than the cap.
std::optional<std::size_t> length_value(std::string_view v) {
  v = trim(v);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
  if (v.size() > 9) return kMaxResponseBody + 1;
  return std::min<std::size_t>(std::stoull(std::string(v)), kMaxResponseBody + 1);
}

}  // namespace

bool has_body(std::string_view method, int status) {
  return method != "HEAD" && status / 100 != 1 && status != 204 && status != 304;
}

bool declares_oversized_body(const HeaderList& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const HeaderEntry& h) {
    return h.name == "content-length" && length_value(h.value).value_or(0) > kMaxResponseBody;
  });
}

std::optional<std::size_t> declared_length(const HeaderList& headers) {
  auto it = std::find_if(headers.begin(), headers.end(), [](const HeaderEntry& h) { return h.name == "content-length"; });
  if (it == headers.end()) return std::nullopt;
  auto length = length_value(it->value);
  if (!length || *length > kMaxResponseBody) return std::nullopt;
  return length;
}

bool is_event_stream(int status, const HeaderList& headers) {
  if (status < 200 || status > 299) return false;
  auto it = std::find_if(headers.begin(), headers.end(), [](const HeaderEntry& h) { return h.name == "content-type"; });
  if (it == headers.end() || !visible_ascii(it->value)) return false;
  std::string_view media = it->value;
  media = trim(media.substr(0, media.find(';')));
  return iequals(media, "text/event-stream");
}

}  // namespace qf::http_transport
