// What a route handler sees and returns. Free of any networking library: handlers are plain
// functions, and work that must wait (blocking calls, timers) is returned as a Deferred reply
// that the server runs and awaits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/cancel.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "state/capability.hpp"

namespace qf {
class AgentState;
class EventChannel;
}  // namespace qf

namespace qf::server {

// The caller's checked session (routes that need a token).
struct SessionRef {
  Digest digest;       // SHA-256 of the bearer token text; the session's key
  std::string origin;  // the paired origin, equal to the request's Origin header
  CapabilitySet capabilities;
};

struct Request {
  std::string method;
  std::string path;
  std::string origin;  // the request's Origin header, already checked by the gate
  Json body;           // the parsed JSON body; null for routes without a body. A handler may
                       // move it out; it is dropped once the handler has returned.
};

struct JsonReply {
  int status = 200;
  OrderedJson body;
};
// A JSON document already serialised (for values too large to copy into an OrderedJson).
struct RawJsonReply {
  int status = 200;
  std::string body;
};
struct EmptyReply {};  // 204 without a body
struct StreamReply {
  std::shared_ptr<EventChannel> events;  // ndjson: one line per event
  // Instead: the pieces of one JSON document, answered as application/json in chunks on a
  // connection that stays open when the document ends properly.
  bool document = false;
};
struct Reply;
// Work that completes later: `start` is called once on a runtime thread and must call `done`
// exactly once, from any thread. `cancel` is cancelled when the agent shuts down and, with
// `ends_with_client`, when the client closes its connection before the reply (otherwise a client
// that goes away does not cancel it; its reply is then discarded); the work should then finish
// soon.
struct Deferred {
  std::function<void(CancelToken cancel, std::function<void(Reply)> done)> start;
  bool ends_with_client = false;
};

struct Reply {
  std::variant<JsonReply, RawJsonReply, EmptyReply, StreamReply, Deferred, ApiError> value;

  Reply(JsonReply r) : value(std::move(r)) {}
  Reply(OrderedJson body) : value(JsonReply{200, std::move(body)}) {}
  Reply(RawJsonReply r) : value(std::move(r)) {}
  Reply(EmptyReply r) : value(r) {}
  Reply(StreamReply r) : value(std::move(r)) {}
  Reply(Deferred r) : value(std::move(r)) {}
  Reply(ApiError e) : value(e) {}
  Reply(ErrorCode c) : value(ApiError{c}) {}
};

struct Context {
  AgentState& state;
  Request& request;
  std::optional<SessionRef> session;  // set for routes that need a token
};

using Handler = Reply (*)(Context& ctx);

// Runs `work` on the blocking pool and replies with its result; "busy" when the pool cannot
// take it. `work` receives the cancel token of the request (see Deferred: with
// `ends_with_client`, it is also cancelled when the client goes away).
Reply run_blocking(AgentState& state, std::function<Reply(const CancelToken&)> work, bool ends_with_client = false);

}  // namespace qf::server
