// WebSocket client sessions: the opening handshake over the shared connection layer, then the
// session's pump, which forwards every message and the close to the page's event stream and
// carries out the page's send and close commands. The plain interface of the WebSocket
// networking: callers see no Asio or Beast type.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/host.hpp"
#include "websocket/commands.hpp"
#include "websocket/input.hpp"

namespace boost::asio {
class io_context;
}
namespace qf {
class BlockingPool;
class EventChannel;
}  // namespace qf

namespace qf::websocket {

// How long the agent waits for the server's answer to its close frame.
inline constexpr std::chrono::seconds kCloseWait{5};

struct Environment {
  boost::asio::io_context& context;  // the context (one thread) the session runs on
  BlockingPool& blocking;            // name resolution
  net::TargetCheck check;            // the target policy
};

// An open WebSocket connection; lives on its context's thread.
class Session;

struct Opening {
  OrderedJson event;                 // "open", or "rejected" for an ordinary HTTP answer
  std::shared_ptr<Session> session;  // set with "open"
};

// Connects (resolution under the target policy, proxy tunnel, TLS) and performs the opening
// handshake as a task on `env.context`, within `connect.timeout` ("timeout") and until `cancel`
// fires ("cancelled"). Other failures: the connection's own errors, "network_error" for a
// transport failure during the handshake, "websocket_handshake_failed" for an invalid upgrade.
// `done` is called once, on the context's thread.
void open_session(const Environment& env, PreparedConnect connect, CancelToken cancel,
                  std::function<void(Result<Opening>)> done);

// Runs an opened session's pump on its context until the session ends: messages and the close go
// to `events` (the caller has already queued the "open" event), waiting while it is full so a page
// that stops reading stops the reading of the socket; commands come from `commands`. `cancel` ends
// the session with the agent's close (code 1001); the page going away closes the connection
// without further events. When the session is over, `on_end` is called once on the context's
// thread with the last event (none when the page has gone); the caller then ends the stream.
void run_session(std::shared_ptr<Session> session, std::shared_ptr<EventChannel> events,
                 std::shared_ptr<CommandQueue> commands, CancelToken cancel,
                 std::function<void(std::optional<OrderedJson>)> on_end);

}  // namespace qf::websocket
