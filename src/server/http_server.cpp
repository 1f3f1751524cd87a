// The HTTP/1.1 server over Boost.Beast with C++20 coroutines. The only translation unit with
// the server's networking templates; decisions live in frame.cpp, request_reader.cpp and the routes.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/blocking_pool.hpp"
#include "core/event_channel.hpp"
#include "core/runtime_context.hpp"
#include "platform/heap.hpp"
#include "platform/listener.hpp"
#include "server/frame.hpp"
#include "server/server.hpp"
#include "state/state.hpp"

namespace qf::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

constexpr auto kHeaderTimeout = std::chrono::seconds(15);
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Connections left this long after the shutdown token fired are dropped; the margin to the
// 2 s within which the agent ends covers joining the workers and leaving the process.
constexpr auto kShutdownGrace = std::chrono::milliseconds(1500);
constexpr std::size_t kMaxConnections = 1024;

class Signal;

// Large request bodies read at the same time; further ones wait for a turn before their first byte
// is read, which bounds the memory that bodies take.
constexpr std::size_t kLargeBodiesAtOnce = 4;
// Documents parsed from large bodies that exist at the same time, from the start of their parse
// until their handler has returned. A parsed document costs up to 30 times its text (an array of
// empty objects), so this bounds the memory that a burst of hostile bodies can take.
constexpr std::size_t kLargeDocumentsAtOnce = 2;

// Turns handed out in order of asking, at most `limit` at a time (under ServerShared::mu).
struct TurnQueue {
  std::size_t limit;
  std::size_t taken = 0;
  std::deque<std::shared_ptr<Signal>> waiters;
};

// Shared by the accept loop, the connections and the shutdown path.
struct ServerShared {
  AgentState& state;
  CancelToken shutdown;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  // Connections waiting for a complete request head, longest waiting first; closed at shutdown,
  // and the first of them closed when the connection cap or the descriptor limit is reached.
  struct Waiting {
    std::weak_ptr<beast::tcp_stream> stream;
    bool evicted = false;
  };
  std::list<Waiting> idle;
  std::atomic<std::size_t> connections{0};
  // Called when the last connection ends after stopping began.
  std::function<void()> on_drained;
  // Large request bodies are parsed here, two at a time, so a long parse never holds up the
  // other connections of a worker thread. Like the contexts, the pool outlives the run on purpose:
  // shutdown does not wait for a parse still in progress, and the process ends soon after.
  BlockingPool& parsers = *new BlockingPool(2, std::chrono::seconds(10), 1024);
  // Turns to read a large body, and to hold the document parsed from one.
  TurnQueue large_bodies{kLargeBodiesAtOnce};
  TurnQueue large_documents{kLargeDocumentsAtOnce};
};

// Bodies at least this long are parsed off the worker thread.
constexpr std::size_t kParseElsewhereBytes = 64 * 1024;
// Bodies larger than this are read in pieces of this size.
constexpr std::size_t kBodyReadBytes = 64 * 1024;

// A one-shot wake-up for a coroutine on its context: `wait` returns once `fire` has been called
// (from any thread), even if `fire` came first. Always owned by a shared_ptr: a fire that is
// still on its way keeps it alive.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  explicit Signal(const net::any_io_executor& ex) : timer_(ex, net::steady_timer::time_point::max()) {}
  void fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    net::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }
  awaitable<void> wait() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (fired_) {
          fired_ = false;
          co_return;
        }
      }
      boost::system::error_code ec;
      co_await timer_.async_wait(net::redirect_error(use_awaitable, ec));
    }
  }

 private:
  net::steady_timer timer_;
  std::mutex mu_;
  bool fired_ = false;
};

using Response = http::response<http::string_body>;

Response make_response(int status, unsigned version) {
  Response res{static_cast<http::status>(status), version};
  return res;
}

void add_cors(Response& res, std::string_view origin) {
  for (auto& [name, value] : cors_headers(origin)) res.set(name, value);
}

// The head of an answer, byte for byte as Beast's serializer writes the same message: the status
// line; `framing` (the body's fields, "" without a body); the CORS fields when the origin passed
// the gate; the Connection field that keep-alive calls for; the blank line. `room` more bytes are
// reserved for what follows.
std::string answer_head(int status, unsigned version, std::string_view framing, const std::string* origin,
                        bool keep_alive, std::size_t room) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string out;
  out.reserve(512 + room);
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  out += framing;
  if (origin) append_cors_fields(out, *origin);
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Bodies up to this long are copied behind the head, so that the answer is one buffer; longer ones
// are written from where they are, behind it in the same write.
constexpr std::size_t kCopiedBodyBytes = 16 * 1024;

// Writes `buffers` whole: at once when the socket takes them all (as it does for an answer to a
// page that reads), else the rest asynchronously within kWriteTimeout. Writing at once spares the
// round through the event loop and the timer that an asynchronous write costs. The page's socket
// is in non-blocking mode (see Connection), so the attempt never waits.
template <class Buffers>
awaitable<void> write_out(beast::tcp_stream& stream, const Buffers& buffers, boost::system::error_code& ec) {
  ec = {};
  boost::system::error_code now;
  std::size_t written = stream.socket().write_some(buffers, now);
  if (!now && written == net::buffer_size(buffers)) co_return;
  if (now == net::error::would_block || now == net::error::try_again) {
    written = 0;
  } else if (now) {
    ec = now;
    co_return;
  }
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  stream.expires_after(kWriteTimeout);
  co_await net::async_write(stream, rest, net::redirect_error(use_awaitable, ec));
}

// Awaits a value produced elsewhere: `start` receives the function that delivers it (once, from
// any thread), and this coroutine wakes when it has been delivered.
template <class T>
awaitable<T> await_elsewhere(const std::function<void(std::function<void(T)>)>& start) {
  auto ex = co_await net::this_coro::executor;
  auto signal = std::make_shared<Signal>(ex);
  auto slot = std::make_shared<std::pair<std::mutex, std::optional<T>>>();
  start([signal, slot](T value) {
    {
      std::lock_guard lock(slot->first);
      slot->second.emplace(std::move(value));
    }
    signal->fire();
  });
  for (;;) {
    {
      std::lock_guard lock(slot->first);
      if (slot->second) {
        T out = std::move(*slot->second);
        co_return out;
      }
    }
    co_await signal->wait();
  }
}

// Awaits a deferred reply; the work runs elsewhere and wakes this coroutine when done.
awaitable<Reply> await_deferred(Deferred deferred, const CancelToken& cancel) {
  co_return co_await await_elsewhere<Reply>(
      [&](std::function<void(Reply)> done) { deferred.start(cancel, std::move(done)); });
}

// Cancels `cancel` when the client closes the connection (or it breaks) while its answer is
// prepared. Bytes that arrive meanwhile (a pipelined request) end the watch without cancelling.
// Once the answer is there, the caller ends the watch by cancelling the socket's pending wait.
void cancel_on_hangup(const std::shared_ptr<beast::tcp_stream>& stream, CancelToken cancel) {
  stream->socket().async_wait(net::socket_base::wait_read,
                              [stream, cancel](const boost::system::error_code& error) {
                                if (error) return;
                                boost::system::error_code ec;
                                if (stream->socket().available(ec) == 0 || ec) cancel.cancel();
                              });
}

// A turn taken from a TurnQueue; handed to the next waiter when released.
class Turn {
 public:
  Turn(ServerShared& shared, TurnQueue& queue) : shared_(shared), queue_(queue) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    std::shared_ptr<Signal> next;
    {
      std::lock_guard lock(shared_.mu);
      if (queue_.waiters.empty()) {
        --queue_.taken;
        return;
      }
      next = std::move(queue_.waiters.front());
      queue_.waiters.pop_front();
    }
    next->fire();
  }

 private:
  ServerShared& shared_;
  TurnQueue& queue_;
};

// Waits for a turn from `queue`; the caller then owns it as a Turn.
awaitable<void> wait_for_turn(ServerShared& shared, TurnQueue& queue) {
  auto signal = std::make_shared<Signal>(co_await net::this_coro::executor);
  {
    std::lock_guard lock(shared.mu);
    if (queue.taken < queue.limit) {
      ++queue.taken;
      co_return;
    }
    queue.waiters.push_back(signal);
  }
  co_await signal->wait();
}

// Parses a request body; a large one on the parser threads. "busy" when they are all taken.
awaitable<Result<Json>> parse_body(BlockingPool& parsers, std::string text, std::string_view verbatim_member) {
  if (text.size() < kParseElsewhereBytes) co_return parse_json_strict(text, verbatim_member);
  auto shared_text = std::make_shared<std::string>(std::move(text));
  co_return co_await await_elsewhere<Result<Json>>([&](std::function<void(Result<Json>)> done) {
    auto shared_done = std::make_shared<std::function<void(Result<Json>)>>(std::move(done));
    bool queued = parsers.submit([shared_text, verbatim_member, shared_done] {
      auto parsed = parse_json_strict(*shared_text, verbatim_member);
      std::string().swap(*shared_text);
      (*shared_done)(std::move(parsed));
    });
    if (!queued) (*shared_done)(std::unexpected(ApiError{ErrorCode::busy}));
  });
}

// Writes the items of `events` as they arrive, each as one chunk (or as it is, unless `chunked`),
// then the last chunk when the producer finishes. Returns whether the stream ended properly.
// The socket turning readable while the stream runs means the page went away, unless
// `next_request_may_follow` and bytes are waiting there (a request sent after this one).
awaitable<bool> write_events(std::shared_ptr<beast::tcp_stream> shared_stream, std::shared_ptr<EventChannel> events,
                             bool chunked, bool next_request_may_follow) {
  beast::tcp_stream& stream = *shared_stream;
  boost::system::error_code ec;
  auto ex = co_await net::this_coro::executor;
  auto signal = std::make_shared<Signal>(ex);
  events->set_notify([signal] { signal->fire(); });
  // The producer is told at once instead of at its next event.
  stream.socket().async_wait(net::socket_base::wait_read, [shared_stream, events, signal, next_request_may_follow](
                                                              const boost::system::error_code& error) {
    if (error) return;
    boost::system::error_code ec;
    if (next_request_may_follow && shared_stream->socket().available(ec) > 0 && !ec) return;
    events->close();
    signal->fire();
  });
  bool ended = false;
  for (;;) {
    auto item = events->pop();
    if (item.line) {
      if (chunked)
        co_await write_out(stream, http::make_chunk(net::buffer(*item.line)), ec);
      else
        co_await write_out(stream, net::buffer(*item.line), ec);
      if (ec) break;
      continue;
    }
    if (item.finished) {
      if (chunked) co_await write_out(stream, http::make_chunk_last(), ec);
      ended = !ec;
      break;
    }
    if (events->closed()) break;
    co_await signal->wait();
  }
  events->close();
  boost::system::error_code ignored;
  stream.socket().cancel(ignored);  // ends the watch for the page going away
  co_return ended;
}

// Writes an ndjson stream: one chunk per event, flushed as it arrives; the connection ends with it.
awaitable<bool> write_stream(std::shared_ptr<beast::tcp_stream> shared_stream, std::shared_ptr<EventChannel> events,
                             Response head) {
  beast::tcp_stream& stream = *shared_stream;
  http::response<http::empty_body> res{http::status::ok, head.version()};
  for (const auto& field : head) res.set(field.name_string(), field.value());
  res.set(http::field::content_type, "application/x-ndjson");
  res.set(http::field::cache_control, "no-store");
  res.chunked(true);
  res.keep_alive(false);
  http::response_serializer<http::empty_body> sr{res};
  boost::system::error_code ec;
  stream.expires_after(kWriteTimeout);
  co_await http::async_write_header(stream, sr, net::redirect_error(use_awaitable, ec));
  if (ec) {
    events->close();
    co_return false;
  }
  co_await write_events(shared_stream, events, true, false);
  co_return false;
}

// Writes a JSON document produced in pieces: in chunks over HTTP/1.1, where the connection
// stays open once the document has ended properly; until the connection closes over HTTP/1.0.
// A producer that fails after the start ends the connection without the last chunk.
awaitable<bool> write_document(std::shared_ptr<beast::tcp_stream> shared_stream, std::shared_ptr<EventChannel> events,
                               unsigned version, const std::string& origin, bool keep_alive) {
  const bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  const std::string head =
      answer_head(200, version,
                  chunked ? "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                          : "Content-Type: application/json\r\n",
                  &origin, keep_alive, 0);
  boost::system::error_code ec;
  co_await write_out(*shared_stream, net::buffer(head), ec);
  if (ec) {
    events->close();
    co_return false;
  }
  const bool ended = co_await write_events(shared_stream, events, chunked, keep_alive);
  co_return ended && keep_alive;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerShared& shared, tcp::socket socket)
      : shared_(shared), stream_(std::make_shared<beast::tcp_stream>(std::move(socket))) {
    // Writes are tried at once (write_out); reads go through the event loop as before.
    boost::system::error_code ignored;
    stream_->socket().non_blocking(true, ignored);
  }

  awaitable<void> run() {
    beast::flat_buffer buffer;
    for (;;) {
      if (shared_.stopping) break;
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      // The body limit is applied once the route is known to read a body (a declared length is
      // checked by hand then, so the answer can carry the route's CORS headers).
      parser.body_limit(boost::none);
      boost::system::error_code ec;
      auto idle_entry = mark_idle();
      stream_->expires_after(kHeaderTimeout);
      co_await http::async_read_header(*stream_, buffer, parser, net::redirect_error(use_awaitable, ec));
      if (unmark_idle(idle_entry)) break;  // closed to make room for a newer connection
      if (ec) {
        if (ec != http::error::end_of_stream && ec != net::error::operation_aborted &&
            ec != beast::error::timeout && buffer.size() > 0 && !shared_.stopping) {
          // A malformed head: answer once without CORS (the gate could not run) and close.
          co_await send_error(ApiError{ErrorCode::invalid_request}, 11, nullptr, false);
        }
        break;
      }
      bool keep_alive = co_await handle(parser, buffer);
      if (!keep_alive || shared_.stopping) break;
    }
    boost::system::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (unread_body_) co_await drain();
    stream_->close();
  }

 private:
  std::list<ServerShared::Waiting>::iterator mark_idle() {
    std::lock_guard lock(shared_.mu);
    return shared_.idle.insert(shared_.idle.end(), {stream_});
  }
  // Returns whether the connection was chosen for eviction while it waited.
  bool unmark_idle(std::list<ServerShared::Waiting>::iterator it) {
    std::lock_guard lock(shared_.mu);
    const bool evicted = it->evicted;
    shared_.idle.erase(it);
    return evicted;
  }

  // After answering a request whose body was not read, keeps reading (and dropping) for a
  // moment, so the client can finish sending and then read the answer instead of a reset.
  awaitable<void> drain() {
    constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
    std::array<char, 16384> sink;
    std::size_t drained = 0;
    stream_->expires_after(std::chrono::seconds(2));
    while (drained < kDrainLimit && !shared_.stopping) {
      boost::system::error_code ec;
      drained += co_await stream_->async_read_some(net::buffer(sink), net::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
  }

  // Sends an answer, with a JSON body when `body` is given, in one write; returns whether the
  // connection may carry another request.
  awaitable<bool> send(int status, unsigned version, const std::string* body, const std::string* origin,
                       bool keep_alive) {
    std::string framing;
    if (body) framing = "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    const bool copied = body && body->size() <= kCopiedBodyBytes;
    std::string head = answer_head(status, version, framing, origin, keep_alive, copied ? body->size() : 0);
    if (copied) head += *body;
    std::array<net::const_buffer, 2> buffers{net::buffer(head), net::const_buffer()};
    if (body && !copied) buffers[1] = net::buffer(*body);
    boost::system::error_code ec;
    co_await write_out(*stream_, buffers, ec);
    co_return keep_alive && !ec;
  }
  awaitable<bool> send_error(const ApiError& error, unsigned version, const std::string* origin, bool keep_alive) {
    const std::string body = error_body(error);
    co_return co_await send(error.status(), version, &body, origin, keep_alive);
  }

  // Handles one request whose head has been read; returns whether to keep the connection.
  awaitable<bool> handle(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer) {
    const unsigned version = parser.get().version();
    const RequestHead head = head_of(parser.get());
    const bool has_body = parser.get().has_content_length() ? parser.content_length().value_or(0) > 0
                                                             : parser.get().chunked();
    // Unless the body is read, the connection cannot be reused after answering.
    bool keep_alive = parser.get().keep_alive() && !has_body;
    unread_body_ = has_body;
    if (auto framing = check_transfer_encoding(head); !framing) {
      // The body's end is unknown: answer once, without CORS as for a malformed head, and close.
      unread_body_ = true;
      co_return co_await send_error(framing.error(), version, nullptr, false);
    }

    Admission admission = admit(shared_.state, head);
    if (admission.kind == Admission::Kind::reject_without_cors)
      co_return co_await send_error(admission.error, version, nullptr, keep_alive);

    const std::string origin(*head.header("origin"));
    if (admission.kind == Admission::Kind::reject)
      co_return co_await send_error(admission.error, version, &origin, keep_alive);
    if (admission.kind == Admission::Kind::preflight)
      co_return co_await send(204, version, nullptr, &origin, keep_alive);

    const Route& route = *admission.route;
    std::optional<SessionRef> session;
    if (route.needs_token) {
      auto authorized = authorize(shared_.state, route, head);
      if (!authorized) co_return co_await send_error(authorized.error(), version, &origin, keep_alive);
      session = std::move(*authorized);
    }

    Request request{head.method, head.target, origin, Json()};
    std::optional<platform::LargeBodyScope> large_body;
    std::optional<Turn> document_turn;
    if (route.reads_body) {
      if (auto typed = check_json_content_type(head); !typed)
        co_return co_await send_error(typed.error(), version, &origin, keep_alive);
      if (parser.content_length() && *parser.content_length() > kMaxBodyBytes)
        co_return co_await send_error(ApiError{ErrorCode::request_too_large}, version, &origin, false);
      if (auto expect = head.header("expect"); expect && beast::iequals(*expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        boost::system::error_code ec;
        co_await http::async_write(*stream_, cont, net::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
      }
      std::optional<Turn> turn;
      if (!parser.content_length() || *parser.content_length() >= kParseElsewhereBytes) {
        co_await wait_for_turn(shared_, shared_.large_bodies);
        turn.emplace(shared_, shared_.large_bodies);
      }
      boost::system::error_code ec;
      parser.body_limit(kMaxBodyBytes);
      stream_->expires_after(kBodyTimeout);
      // Room for large reads (the parser otherwise reads what fits the buffer, 512 bytes), given
      // back once the body is in.
      const bool large = !parser.content_length() || *parser.content_length() > kBodyReadBytes;
      if (large) buffer.reserve(kBodyReadBytes);
      co_await http::async_read(*stream_, buffer, parser, net::redirect_error(use_awaitable, ec));
      if (large) buffer.shrink_to_fit();
      unread_body_ = !parser.is_done();
      if (ec == http::error::body_limit)
        co_return co_await send_error(ApiError{ErrorCode::request_too_large}, version, &origin, false);
      if (ec) co_return false;
      keep_alive = parser.get().keep_alive();
      // The text is dropped once parsed: what a waiting handler needs, it takes from the parsed body.
      std::string text = std::move(parser.get().body());
      if (text.size() >= platform::kLargeBodyBytes) large_body.emplace();
      if (text.size() >= kParseElsewhereBytes) {
        co_await wait_for_turn(shared_, shared_.large_documents);
        document_turn.emplace(shared_, shared_.large_documents);
      }
      auto body = co_await parse_body(shared_.parsers, std::move(text), route.verbatim_member);
      text = std::string();
      if (!body) co_return co_await send_error(body.error(), version, &origin, keep_alive);
      request.body = std::move(*body);
    }

    Context ctx{shared_.state, request, std::move(session)};
    Reply reply = route.handler(ctx);
    request.body = Json();
    document_turn.reset();
    if (auto* deferred = std::get_if<Deferred>(&reply.value)) {
      const CancelToken cancel = shared_.shutdown.child();
      const bool watch = deferred->ends_with_client;
      if (watch) cancel_on_hangup(stream_, cancel);
      reply = co_await await_deferred(std::move(*deferred), cancel);
      if (watch) {
        boost::system::error_code ignored;
        stream_->socket().cancel(ignored);
      }
    }

    if (auto* json = std::get_if<JsonReply>(&reply.value)) {
      const std::string body = dump_json(json->body);
      co_return co_await send(json->status, version, &body, &origin, keep_alive);
    }
    if (auto* raw = std::get_if<RawJsonReply>(&reply.value))
      co_return co_await send(raw->status, version, &raw->body, &origin, keep_alive);
    if (std::holds_alternative<EmptyReply>(reply.value))
      co_return co_await send(204, version, nullptr, &origin, keep_alive);
    if (auto* stream = std::get_if<StreamReply>(&reply.value)) {
      if (stream->document) co_return co_await write_document(stream_, stream->events, version, origin, keep_alive);
      Response head = make_response(200, version);
      add_cors(head, origin);
      co_return co_await write_stream(stream_, stream->events, std::move(head));
    }
    if (auto* error = std::get_if<ApiError>(&reply.value))
      co_return co_await send_error(*error, version, &origin, keep_alive);
    // A deferred reply that itself deferred: a programming error, answered as busy.
    co_return co_await send_error(ApiError{ErrorCode::busy}, version, &origin, false);
  }

  ServerShared& shared_;
  std::shared_ptr<beast::tcp_stream> stream_;
  bool unread_body_ = false;
};

// Closes the connection that has waited longest for a complete request head; false when every
// connection is busy with a request.
bool evict_longest_waiting(ServerShared& shared) {
  std::lock_guard lock(shared.mu);
  for (auto& waiting : shared.idle) {
    if (waiting.evicted) continue;
    auto stream = waiting.stream.lock();
    if (!stream) continue;
    waiting.evicted = true;
    net::post(stream->get_executor(), [stream] {
      boost::system::error_code ignored;
      stream->socket().cancel(ignored);
    });
    return true;
  }
  return false;
}

// Accepts connections and hands them to the worker contexts in turn; a connection stays on its
// context (one thread) for its whole life, so its steps need no strand and no cross-thread wake-up.
awaitable<void> accept_loop(ServerShared& shared, tcp::acceptor& acceptor,
                            std::vector<std::unique_ptr<net::io_context>>& contexts, std::string& failure) {
  std::size_t next = 0;
  for (;;) {
    boost::system::error_code ec;
    net::io_context& target = *contexts[next++ % contexts.size()];
    tcp::socket socket(target);
    co_await acceptor.async_accept(socket, net::redirect_error(use_awaitable, ec));
    if (ec) {
      if (shared.stopping) co_return;
      // Out of descriptors, memory, or a connection reset before accept: keep serving. Without
      // descriptors, the longest-waiting connection makes room (it closes during the pause).
      if (ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
          ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        const bool evicted = ec == net::error::no_descriptors && evict_longest_waiting(shared);
        net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(evicted ? 5 : 50));
        co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
        continue;
      }
      failure = ec.message();
      co_return;
    }
    // Answers and stream events go out as they are written: each is one write already, and the
    // page's acknowledgement of the previous one must not hold it back.
    socket.set_option(tcp::no_delay(true), ec);
    // At the cap, a connection still waiting for its request head makes room; if every
    // connection is busy with a request, the new one is dropped at once.
    if (shared.connections.load() >= kMaxConnections && !evict_longest_waiting(shared))
      continue;
    auto ex = socket.get_executor();
    auto conn = std::make_shared<Connection>(shared, std::move(socket));
    ++shared.connections;
    net::co_spawn(ex, [conn]() { return conn->run(); },
                  [&shared, conn](std::exception_ptr) {
                    if (--shared.connections == 0 && shared.stopping) shared.on_drained();
                  });
  }
}

awaitable<void> maintenance(AgentState& state, const CancelToken& shutdown) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (!shutdown.cancelled()) {
    state.maintenance_tick();
    platform::trim_heap_when_idle();
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
  }
}

}  // namespace

std::expected<Listener, std::string> Listener::bind_loopback(std::uint16_t port) {
  auto socket = platform::listen_loopback(port);
  if (!socket) return std::unexpected(socket.error());
  return Listener(*socket);
}

Listener::~Listener() {
  if (fd_ != qf::net::kNoSocket) platform::close_listener(fd_);
}

ServeOutcome serve(AgentState& state, Listener listener, const CancelToken& shutdown, unsigned threads) {
  platform::configure_heap();
  // One single-threaded context per worker thread; the first also runs the acceptor, the
  // maintenance task and the shutdown sequence.
  // The contexts outlive this call on purpose: blocking jobs still finishing after shutdown post
  // their wake-ups to them, which must land in a stopped context rather than a destroyed one. The
  // process ends soon after serve returns.
  auto& contexts = *new std::vector<std::unique_ptr<net::io_context>>();
  for (unsigned i = 0; i < std::max(1u, threads); ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  net::io_context& main_context = *contexts.front();
  auto stop_all = [&] {
    for (auto& c : contexts) c->stop();
  };

  ServerShared shared{state, shutdown};
  tcp::acceptor acceptor(main_context);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), listener.release(), ec);
  if (ec) return {ServeOutcome::Kind::failed, ec.message()};

  std::string failure;
  net::steady_timer deadline(main_context);
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  for (auto& c : contexts) work.push_back(net::make_work_guard(*c));
  shared.on_drained = [&] { net::post(main_context, [&] { deadline.cancel(); }); };

  // The grace period counts from the token, not from when the busy main context gets to it.
  std::chrono::steady_clock::time_point stop_requested{};
  auto begin_stop = [&] {
    // Runs once, on the main context.
    if (shared.stopping.exchange(true)) return;
    state.revoke_all();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    {
      std::lock_guard lock(shared.mu);
      for (auto& waiting : shared.idle)
        if (auto s = waiting.stream.lock())
          net::post(s->get_executor(), [s] {
            boost::system::error_code ignored;
            s->socket().cancel(ignored);
          });
    }
    // Ends the run when the last connection has gone, at the latest after the grace period.
    deadline.expires_at(stop_requested + kShutdownGrace);
    deadline.async_wait([&](boost::system::error_code) { stop_all(); });
    if (shared.connections.load() == 0) deadline.cancel();
    work.clear();
  };

  auto on_shutdown = shutdown.on_cancel([&] {
    stop_requested = std::chrono::steady_clock::now();
    net::post(main_context, begin_stop);
  });
  net::co_spawn(main_context, accept_loop(shared, acceptor, contexts, failure), [&](std::exception_ptr) {
    if (!shared.stopping) {
      // The listener failed on its own: end the whole run.
      shared.stopping = true;
      stop_all();
    }
  });
  net::co_spawn(main_context, maintenance(state, shutdown), net::detached);

  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < contexts.size(); ++i)
    workers.emplace_back([&, i] {
      set_current_io_context(contexts[i].get());
      contexts[i]->run();
    });
  set_current_io_context(&main_context);
  main_context.run();
  set_current_io_context(nullptr);
  stop_all();
  for (auto& t : workers) t.join();
  on_shutdown.reset();

  if (shutdown.cancelled()) return {ServeOutcome::Kind::shutdown, {}};
  if (!failure.empty()) return {ServeOutcome::Kind::failed, failure};
  return {ServeOutcome::Kind::stopped, {}};
}

}  // namespace qf::server
