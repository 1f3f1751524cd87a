// The HTTP/1.1 server over Boost.Beast with C++20 coroutines. The only translation unit that
// instantiates the server's networking templates; decisions live in frame.cpp and the routes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/runtime_context.hpp"
#include "server/event_channel.hpp"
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

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr auto kHeaderTimeout = std::chrono::seconds(15);
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kShutdownGrace = std::chrono::seconds(2);
constexpr std::size_t kMaxConnections = 1024;

// Shared by the accept loop, the connections and the shutdown path.
struct ServerShared {
  AgentState& state;
  CancelToken shutdown;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  // Connections waiting for their next request; closed at shutdown.
  std::list<std::weak_ptr<beast::tcp_stream>> idle;
  std::atomic<std::size_t> connections{0};
  // Called when the last connection ends after stopping began.
  std::function<void()> on_drained;
};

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

RequestHead to_head(const http::request_parser<http::string_body>& parser) {
  const auto& msg = parser.get();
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

using Response = http::response<http::string_body>;

Response make_response(int status, unsigned version) {
  Response res{static_cast<http::status>(status), version};
  return res;
}

void add_cors(Response& res, std::string_view origin) {
  for (auto& [name, value] : cors_headers(origin)) res.set(name, value);
}

Response error_response(const ApiError& error, unsigned version) {
  Response res = make_response(error.status(), version);
  res.set(http::field::content_type, "application/json");
  res.body() = error_body(error);
  res.prepare_payload();
  return res;
}

// Awaits a deferred reply; the work runs elsewhere and wakes this coroutine when done.
awaitable<Reply> await_deferred(Deferred deferred, const CancelToken& cancel) {
  auto ex = co_await net::this_coro::executor;
  auto signal = std::make_shared<Signal>(ex);
  auto slot = std::make_shared<std::pair<std::mutex, std::optional<Reply>>>();
  deferred.start(cancel, [signal, slot](Reply reply) {
    {
      std::lock_guard lock(slot->first);
      slot->second.emplace(std::move(reply));
    }
    signal->fire();
  });
  for (;;) {
    {
      std::lock_guard lock(slot->first);
      if (slot->second) {
        Reply out = std::move(*slot->second);
        co_return out;
      }
    }
    co_await signal->wait();
  }
}

// Writes an ndjson stream: one chunk per event, flushed as it arrives.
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
  auto ex = co_await net::this_coro::executor;
  auto signal = std::make_shared<Signal>(ex);
  events->set_notify([signal] { signal->fire(); });
  // The page sends nothing after its request: the socket turning readable means it went away
  // (or broke the protocol), and the producer is told at once instead of at its next event.
  stream.socket().async_wait(net::socket_base::wait_read,
                             [shared_stream, events, signal](const boost::system::error_code& error) {
                               if (error) return;
                               events->close();
                               signal->fire();
                             });
  for (;;) {
    auto item = events->pop();
    if (item.line) {
      stream.expires_after(kWriteTimeout);
      co_await net::async_write(stream, http::make_chunk(net::buffer(*item.line)),
                                net::redirect_error(use_awaitable, ec));
      if (ec) break;
      continue;
    }
    if (item.finished) {
      co_await net::async_write(stream, http::make_chunk_last(), net::redirect_error(use_awaitable, ec));
      break;
    }
    if (events->closed()) break;
    co_await signal->wait();
  }
  events->close();
  co_return false;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerShared& shared, tcp::socket socket)
      : shared_(shared), stream_(std::make_shared<beast::tcp_stream>(std::move(socket))) {}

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
      unmark_idle(idle_entry);
      if (ec) {
        if (ec != http::error::end_of_stream && ec != net::error::operation_aborted &&
            ec != beast::error::timeout && buffer.size() > 0 && !shared_.stopping) {
          // A malformed head: answer once without CORS (the gate could not run) and close.
          co_await write(error_response(ApiError{ErrorCode::invalid_request}, 11), false);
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
  std::list<std::weak_ptr<beast::tcp_stream>>::iterator mark_idle() {
    std::lock_guard lock(shared_.mu);
    return shared_.idle.insert(shared_.idle.end(), stream_);
  }
  void unmark_idle(std::list<std::weak_ptr<beast::tcp_stream>>::iterator it) {
    std::lock_guard lock(shared_.mu);
    shared_.idle.erase(it);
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

  awaitable<bool> write(Response res, bool keep_alive) {
    res.keep_alive(keep_alive);
    boost::system::error_code ec;
    stream_->expires_after(kWriteTimeout);
    co_await http::async_write(*stream_, res, net::redirect_error(use_awaitable, ec));
    co_return keep_alive && !ec;
  }

  // Handles one request whose head has been read; returns whether to keep the connection.
  awaitable<bool> handle(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer) {
    const unsigned version = parser.get().version();
    const RequestHead head = to_head(parser);
    const bool has_body = parser.get().has_content_length() ? parser.content_length().value_or(0) > 0
                                                             : parser.get().chunked();
    // Unless the body is read, the connection cannot be reused after answering.
    bool keep_alive = parser.get().keep_alive() && !has_body;
    unread_body_ = has_body;

    Admission admission = admit(shared_.state, head);
    if (admission.kind == Admission::Kind::reject_without_cors)
      co_return co_await write(error_response(admission.error, version), keep_alive);

    const std::string origin(*head.header("origin"));
    auto with_cors = [&](Response res) {
      add_cors(res, origin);
      return res;
    };
    if (admission.kind == Admission::Kind::reject)
      co_return co_await write(with_cors(error_response(admission.error, version)), keep_alive);
    if (admission.kind == Admission::Kind::preflight) {
      Response res = make_response(204, version);
      co_return co_await write(with_cors(std::move(res)), keep_alive);
    }

    const Route& route = *admission.route;
    std::optional<SessionRef> session;
    if (route.needs_token) {
      auto authorized = authorize(shared_.state, route, head);
      if (!authorized) co_return co_await write(with_cors(error_response(authorized.error(), version)), keep_alive);
      session = std::move(*authorized);
    }

    Request request{head.method, head.target, origin, Json()};
    if (route.reads_body) {
      if (auto typed = check_json_content_type(head); !typed)
        co_return co_await write(with_cors(error_response(typed.error(), version)), keep_alive);
      if (parser.content_length() && *parser.content_length() > kMaxBodyBytes)
        co_return co_await write(with_cors(error_response(ApiError{ErrorCode::request_too_large}, version)), false);
      if (auto expect = head.header("expect"); expect && beast::iequals(*expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        boost::system::error_code ec;
        co_await http::async_write(*stream_, cont, net::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
      }
      boost::system::error_code ec;
      parser.body_limit(kMaxBodyBytes);
      stream_->expires_after(kBodyTimeout);
      co_await http::async_read(*stream_, buffer, parser, net::redirect_error(use_awaitable, ec));
      unread_body_ = !parser.is_done();
      if (ec == http::error::body_limit)
        co_return co_await write(with_cors(error_response(ApiError{ErrorCode::request_too_large}, version)), false);
      if (ec) co_return false;
      keep_alive = parser.get().keep_alive();
      auto body = parse_json_strict(parser.get().body());
      if (!body) co_return co_await write(with_cors(error_response(body.error(), version)), keep_alive);
      request.body = std::move(*body);
    }

    Context ctx{shared_.state, request, std::move(session)};
    Reply reply = route.handler(ctx);
    if (auto* deferred = std::get_if<Deferred>(&reply.value)) {
      reply = co_await await_deferred(std::move(*deferred), shared_.shutdown.child());
    }

    if (auto* json = std::get_if<JsonReply>(&reply.value)) {
      Response res = make_response(json->status, version);
      res.set(http::field::content_type, "application/json");
      res.body() = dump_json(json->body);
      res.prepare_payload();
      co_return co_await write(with_cors(std::move(res)), keep_alive);
    }
    if (auto* raw = std::get_if<RawJsonReply>(&reply.value)) {
      Response res = make_response(raw->status, version);
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(raw->body);
      res.prepare_payload();
      co_return co_await write(with_cors(std::move(res)), keep_alive);
    }
    if (std::holds_alternative<EmptyReply>(reply.value)) {
      co_return co_await write(with_cors(make_response(204, version)), keep_alive);
    }
    if (auto* stream = std::get_if<StreamReply>(&reply.value)) {
      co_return co_await write_stream(stream_, stream->events, with_cors(make_response(200, version)));
    }
    if (auto* error = std::get_if<ApiError>(&reply.value))
      co_return co_await write(with_cors(error_response(*error, version)), keep_alive);
    // A deferred reply that itself deferred: a programming error, answered as busy.
    co_return co_await write(with_cors(error_response(ApiError{ErrorCode::busy}, version)), false);
  }

  ServerShared& shared_;
  std::shared_ptr<beast::tcp_stream> stream_;
  bool unread_body_ = false;
};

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
      // Out of descriptors or a connection reset before accept: keep serving.
      if (ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
          ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
        continue;
      }
      failure = ec.message();
      co_return;
    }
    if (shared.connections.load() >= kMaxConnections) continue;  // dropped at once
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
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
  }
}

}  // namespace

std::expected<Listener, std::string> Listener::bind_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected(error);
  }
  return Listener(fd);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

ServeOutcome serve(AgentState& state, Listener listener, const CancelToken& shutdown, unsigned threads) {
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

  auto begin_stop = [&] {
    // Runs once, on the main context.
    if (shared.stopping.exchange(true)) return;
    state.revoke_all();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    {
      std::lock_guard lock(shared.mu);
      for (auto& weak : shared.idle)
        if (auto s = weak.lock()) net::post(s->get_executor(), [s] { s->socket().cancel(); });
    }
    // Ends the run when the last connection has gone, at the latest after the grace period.
    deadline.expires_after(kShutdownGrace);
    deadline.async_wait([&](boost::system::error_code) { stop_all(); });
    if (shared.connections.load() == 0) deadline.cancel();
    work.clear();
  };

  auto on_shutdown = shutdown.on_cancel([&] { net::post(main_context, begin_stop); });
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
