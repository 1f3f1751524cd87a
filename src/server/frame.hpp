// The request frame around every route: the route table, the origin and host gate with its
// preflight rules, CORS headers, the bearer check and the JSON body rules. Pure decisions over
// a request head, so they are tested without a network.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "server/handler.hpp"
#include "server/request_head.hpp"
#include "state/capability.hpp"

namespace qf {
class AgentState;
}

namespace qf::server {

struct Route {
  std::string_view method;  // "GET", "POST" or "DELETE"
  std::string_view path;
  bool needs_token;
  std::optional<Capability> capability;  // with needs_token: the capability required, if any
  bool reads_body;
  Handler handler;
  // With reads_body: a member of the body object that the handler takes as its exact JSON text
  // (ObjectReader::required_verbatim) instead of a parsed value.
  std::string_view verbatim_member = {};
};

// The route table.
std::span<const Route> routes();

// True for bytes 0x20..0x7E and tab.
bool printable_ascii(std::string_view value);

// Outcome of the gate and router for one request head.
struct Admission {
  enum class Kind {
    reject_without_cors,  // 403 "forbidden", no CORS headers
    reject,               // an error with CORS headers (403 gate refusal, 404/405 routing)
    preflight,            // 204 with CORS headers
    route,                // pass to the route
  } kind;
  ApiError error{ErrorCode::forbidden};
  const Route* route = nullptr;
};
Admission admit(const AgentState& state, const RequestHead& head);

// The bearer check of a token route: the caller's session, or its error.
Result<SessionRef> authorize(AgentState& state, const Route& route, const RequestHead& head);

// The content-type rule of JSON bodies.
Result<void> check_json_content_type(const RequestHead& head);

// The CORS and safety headers added to every response that passed the origin check.
std::vector<std::pair<std::string_view, std::string>> cors_headers(std::string_view origin);
// The same fields as lines of an HTTP head ("name: value\r\n" each), appended to `out`.
void append_cors_fields(std::string& out, std::string_view origin);

// The wire body of an error: {"error":{"code":"..."}}.
std::string error_body(const ApiError& error);

}  // namespace qf::server
