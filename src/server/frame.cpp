#include "server/frame.hpp"

#include <algorithm>

#include "server/routes.hpp"
#include "state/state.hpp"

namespace qf::server {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

const Route* find_route(std::string_view path) {
  for (const auto& r : routes())
    if (r.path == path) return &r;
  return nullptr;
}

// The preflight rules: a known route, its exact method, and only the two allowed headers.
bool preflight_allowed(const RequestHead& head, const Route* route) {
  if (!route) return false;
  auto method = head.header("access-control-request-method");
  if (!method || *method != route->method) return false;
  auto requested = head.header("access-control-request-headers");
  if (!requested) return true;
  if (!printable_ascii(*requested)) return false;
  std::string_view rest = *requested;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view item = trim_spaces(rest.substr(0, comma));
    if (!iequals(item, "content-type") && !iequals(item, "authorization")) return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

bool printable_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

Admission admit(const AgentState& state, const RequestHead& head) {
  auto origin = head.header("origin");
  // A browser sends one Origin; two of them leave the caller ambiguous, so they are refused too.
  if (!origin || head.header_count("origin") != 1 || !printable_ascii(*origin) || !state.origin_allowed(*origin))
    return {Admission::Kind::reject_without_cors};

  auto host = head.header("host");
  bool refused = !host || head.header_count("host") != 1 || *host != state.expected_host();
  const Route* route = find_route(head.target);
  if (head.method == "OPTIONS") {
    if (refused || !preflight_allowed(head, route)) return {Admission::Kind::reject};
    return {Admission::Kind::preflight};
  }
  if (refused) return {Admission::Kind::reject};
  if (!route) return {Admission::Kind::reject, ApiError{ErrorCode::invalid_request, 404}};
  if (head.method != route->method) return {Admission::Kind::reject, ApiError{ErrorCode::invalid_request, 405}};
  return {Admission::Kind::route, ApiError{ErrorCode::forbidden}, route};
}

Result<SessionRef> authorize(AgentState& state, const Route& route, const RequestHead& head) {
  auto origin = head.header("origin");
  if (!origin || !printable_ascii(*origin)) return fail(ErrorCode::invalid_request);
  auto authorization = head.header("authorization");
  if (authorization && !printable_ascii(*authorization)) return fail(ErrorCode::invalid_request);
  if (!authorization) return fail(ErrorCode::unauthorized);
  auto checked = state.check_bearer(*authorization, *origin, route.capability);
  if (!checked) return std::unexpected(checked.error());
  return SessionRef{checked->key, std::move(checked->origin), checked->capabilities};
}

Result<void> check_json_content_type(const RequestHead& head) {
  auto type = head.header("content-type");
  if (!type || !printable_ascii(*type)) return fail(ErrorCode::invalid_request);
  std::string_view media = trim_spaces(type->substr(0, type->find(';')));
  if (!iequals(media, "application/json")) return fail(ErrorCode::invalid_request);
  return {};
}

namespace {

// The CORS and safety fields after access-control-allow-origin, in the order they are sent.
constexpr std::pair<std::string_view, std::string_view> kCorsFields[] = {
    {"access-control-allow-methods", "GET, POST, DELETE, OPTIONS"},
    {"access-control-allow-headers", "Authorization, Content-Type"},
    {"access-control-allow-private-network", "true"},
    {"access-control-max-age", "600"},
    {"vary", "Origin"},
    {"cache-control", "no-store"},
    {"x-content-type-options", "nosniff"},
};

}  // namespace

std::vector<std::pair<std::string_view, std::string>> cors_headers(std::string_view origin) {
  std::vector<std::pair<std::string_view, std::string>> out{{"access-control-allow-origin", std::string(origin)}};
  for (const auto& [name, value] : kCorsFields) out.emplace_back(name, std::string(value));
  return out;
}

void append_cors_fields(std::string& out, std::string_view origin) {
  out += "access-control-allow-origin: ";
  out += origin;
  out += "\r\n";
  for (const auto& [name, value] : kCorsFields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
}

std::string error_body(const ApiError& error) {
  std::string body = R"({"error":{"code":")";
  body += error.text();
  body += R"("}})";
  return body;
}

}  // namespace qf::server
