// The WebSocket networking: Beast's WebSocket stream over the connection that the shared
// connection layer opened (plain, TLS, or through a proxy tunnel). The one translation unit with
// the Beast WebSocket templates.
#include "websocket/session.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/event_channel.hpp"
#include "core/utf8.hpp"
#include "http_transport/connection.hpp"
#include "http_transport/hop.hpp"
#include "websocket/events.hpp"

namespace qf::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ht = http_transport;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

constexpr std::size_t kWriteBuffer = 131'072;
constexpr std::size_t kReadPiece = 131'072;
// A message buffer that grew past this is given back after its message.
constexpr std::size_t kKeptReadBuffer = 131'072;

auto redirect(error_code& ec) { return asio::redirect_error(use_awaitable, ec); }

HeaderList header_list(const ws::response_type& response) {
  HeaderList out;
  for (const auto& field : response)
    out.push_back(HeaderEntry{std::string(field.name_string()), std::string(field.value())});
  return out;
}

// The answer to the opening handshake; a refusal's body only up to what the "rejected" event shows.
using Answer = ws::response_type;

constexpr std::size_t kAnswerPiece = 16'384;

// Reads the server's answer to the opening handshake with the limits of any response head (see
// http_transport), and of a refusal's body no more than the event carries, however long it is.
// What follows a 101 head (the first frames) is left in `rest`. Failures: "network_error" when the
// connection fails before the answer is complete, "websocket_handshake_failed" for one that is not
// HTTP or passes the limits.
awaitable<Result<Answer>> read_answer(ht::Stream& stream, std::string& rest) {
  namespace http = beast::http;
  http::response_parser<http::string_body> parser;
  parser.header_limit(ht::kMaxResponseHeadBytes);
  parser.body_limit(boost::none);
  parser.eager(true);
  auto enough = [&] {
    return parser.is_done() || (parser.is_header_done() && parser.get().result_int() != 101 &&
                                parser.get().body().size() >= kRejectedBodyBytes);
  };
  auto piece = std::make_unique_for_overwrite<char[]>(kAnswerPiece);
  while (!enough()) {
    error_code ec;
    const std::size_t n = co_await stream.read_some(asio::buffer(piece.get(), kAnswerPiece), ec);
    rest.append(piece.get(), n);
    while (!rest.empty() && !enough()) {
      error_code parsed;
      const std::size_t used = parser.put(asio::buffer(rest), parsed);
      rest.erase(0, used);
      if (parsed && parsed != http::error::need_more) co_return fail(ErrorCode::websocket_handshake_failed);
      if (parsed || used == 0) break;
    }
    if (ec && !enough()) {
      // Only a body that runs until the end of the stream may end with it.
      const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      if (!eof || !parser.is_header_done() || !parser.need_eof()) co_return fail(ErrorCode::network_error);
      parser.put_eof(ec);
      if (ec) co_return fail(ErrorCode::network_error);
    }
  }
  Answer answer = parser.release();
  if (!ht::check_response_headers(header_list(answer))) co_return fail(ErrorCode::websocket_handshake_failed);
  co_return answer;
}

// The part of a 101 answer that Beast's handshake checks (version, Connection, Upgrade and the
// accept key), as a head of its own.
std::string checked_head(const Answer& answer) {
  std::string out = "HTTP/" + std::to_string(answer.version() / 10) + "." + std::to_string(answer.version() % 10) +
                    " 101 Switching Protocols\r\n";
  for (const auto& field : answer) {
    const auto name = field.name_string();
    if (beast::iequals(name, "connection") || beast::iequals(name, "upgrade") ||
        beast::iequals(name, "sec-websocket-accept"))
      out.append(name.data(), name.size()).append(": ").append(field.value().data(), field.value().size()).append("\r\n");
  }
  return out + "\r\n";
}

// The connection as the next layer of Beast's WebSocket stream. During the opening handshake the
// answer is read by `read_answer` instead of Beast, whose own reading holds a head to 8 KiB and
// reads a refusal's whole body (up to 8 MiB): Beast is shown only `checked_head` of a 101, and an
// error for anything else.
class Layer {
 public:
  using executor_type = asio::any_io_executor;
  explicit Layer(std::unique_ptr<ht::Stream> stream) : stream_(std::move(stream)) {}
  executor_type get_executor() { return stream_->socket().get_executor(); }
  ht::Stream& stream() { return *stream_; }

  // The next read of the stream reads the answer to the handshake.
  void read_answer_next() { answering_ = true; }
  // The answer read; nullopt when none was asked for.
  const std::optional<Result<Answer>>& answer() const { return answer_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (into = *it; into.size() > 0) break;
    if (answering_) {
      answering_ = false;
      asio::co_spawn(get_executor(), answer_into(into),
                     [handler = std::forward<Handler>(handler)](std::exception_ptr,
                                                                std::pair<error_code, std::size_t> read) mutable {
                       std::move(handler)(read.first, read.second);
                     });
    } else if (!pending_.empty()) {
      asio::post(get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}, take_pending(into)));
    } else if (auto* tls = stream_->tls_stream()) {
      tls->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      stream_->socket().async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (auto* tls = stream_->tls_stream())
      tls->async_write_some(buffers, std::forward<Handler>(handler));
    else
      stream_->socket().async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  std::size_t take_pending(asio::mutable_buffer into) {
    const std::size_t n = asio::buffer_copy(into, asio::buffer(pending_));
    pending_.erase(0, n);
    return n;
  }

  awaitable<std::pair<error_code, std::size_t>> answer_into(asio::mutable_buffer into) {
    answer_ = co_await read_answer(*stream_, pending_);
    if (!*answer_ || (**answer_).result_int() != 101) co_return std::pair{error_code(asio::error::operation_aborted), 0};
    pending_.insert(0, checked_head(**answer_));
    co_return std::pair{error_code{}, take_pending(into)};
  }

  std::unique_ptr<ht::Stream> stream_;
  bool answering_ = false;
  std::optional<Result<Answer>> answer_;
  std::string pending_;  // bytes for the next reads before the socket's
};

// Found by Beast through argument-dependent lookup. Once the closing handshake is over the
// connection closes at once, without waiting for the server's end of stream.
[[maybe_unused]] void beast_close_socket(Layer& layer) { layer.stream().close(); }
[[maybe_unused]] void teardown(beast::role_type, Layer& layer, error_code& ec) {
  layer.stream().close();
  ec = {};
}
template <class Handler>
void async_teardown(beast::role_type, Layer& layer, Handler&& handler) {
  layer.stream().close();
  asio::post(layer.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

using WsStream = ws::stream<Layer, false>;

// A wake-up for a coroutine of the session's context.
class Signal {
 public:
  explicit Signal(asio::io_context& context) : timer_(context) {}
  void notify() {
    set_ = true;
    timer_.cancel();
  }
  awaitable<void> wait() {
    while (!set_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      error_code ec;
      co_await timer_.async_wait(redirect(ec));
    }
    set_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

bool transport_error(const error_code& ec) {
  return ec.category() == asio::error::get_system_category() || ec.category() == asio::error::get_misc_category() ||
         ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category() ||
         ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message;
}

// The connection ended without a closing handshake.
bool connection_lost(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == asio::ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& context, std::unique_ptr<ht::Stream> stream, std::vector<secrets::UsedSecret> used)
      : context_(context),
        ws_(Layer(std::move(stream))),
        used_(std::move(used)),
        deadline_(context),
        commands_ready_(context),
        space_(context) {
    ws_.read_message_max(kMaxMessage);
    ws_.write_buffer_bytes(kWriteBuffer);
  }

  WsStream& ws() { return ws_; }
  Layer& layer() { return ws_.next_layer(); }
  ht::Stream& stream() { return ws_.next_layer().stream(); }
  const std::vector<secrets::UsedSecret>& used() const { return used_; }

  void start(std::shared_ptr<EventChannel> events, std::shared_ptr<CommandQueue> commands, const CancelToken& cancel,
             std::function<void(std::optional<OrderedJson>)> on_end) {
    events_ = std::move(events);
    commands_ = std::move(commands);
    on_end_ = std::move(on_end);
    std::weak_ptr<Session> weak = weak_from_this();
    auto& context = context_;
    auto on_context = [&context, weak](void (Session::*what)()) {
      return [&context, weak, what] {
        asio::post(context, [weak, what] {
          if (auto self = weak.lock()) ((*self).*what)();
        });
      };
    };
    events_->set_space_notify(on_context(&Session::room_for_events));
    commands_->set_notify(on_context(&Session::command_arrived));
    cancelled_ = cancel.on_cancel(on_context(&Session::cancelled));
    page_gone_ = events_->consumer_gone().on_cancel(on_context(&Session::page_gone));
    asio::co_spawn(context_, read_loop(), asio::detached);
    asio::co_spawn(context_, command_loop(), asio::detached);
  }

 private:
  void room_for_events() { space_.notify(); }
  void command_arrived() { commands_ready_.notify(); }
  void cancelled() { begin_close(Initiator::agent, ws::close_code::going_away, ""); }
  void page_gone() {
    silent_ = true;
    begin_close(Initiator::agent, ws::close_code::going_away, "");
  }

  Initiator initiator() const { return closing_.value_or(Initiator::server); }

  // Messages into events, waiting for room; the read of the socket waits with them.
  awaitable<void> read_loop() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
      // Whole messages, read in large pieces (the stream's own reads take 512 bytes at a time);
      // the stream refuses a frame that would take a message past the limit.
      error_code ec;
      do {
        const std::size_t n = co_await ws_.async_read_some(buffer.prepare(kReadPiece), redirect(ec));
        buffer.commit(n);
      } while (!ec && !ended_ && !ws_.is_message_done());
      if (ended_) co_return;
      if (ec) co_return read_failed(ec);
      const auto data = buffer.cdata();
      // The stream checks text as it arrives but lets a text message end inside a character when
      // its last fragment is empty: such a message fails the connection here.
      if (ws_.got_text() && !is_valid_utf8({static_cast<const char*>(data.data()), data.size()}))
        co_return finish(error_event(kNetworkError));
      std::string line =
          message_line(ws_.got_text(), {static_cast<const std::uint8_t*>(data.data()), data.size()}, used_);
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
      while (!events_->try_push_line(line)) {
        if (events_->closed()) co_return;  // the page went away: the close is under way
        co_await space_.wait();
        if (ended_) co_return;
      }
    }
  }

  void read_failed(const error_code& ec) {
    if (ec == ws::error::closed) {
      const auto& reason = ws_.reason();
      const int code = reason.code == ws::close_code::none ? kNoStatusCode : static_cast<int>(reason.code);
      return finish(close_event(code, std::string_view(reason.reason.data(), reason.reason.size()), initiator(), used_));
    }
    if (ec == ws::error::message_too_big)
      return finish(error_event(kMessageTooLarge));
    if (connection_lost(ec)) return finish(close_event(kAbnormalCode, "", initiator(), {}));
    finish(error_event(kNetworkError));
  }

  // The page's commands in arrival order.
  awaitable<void> command_loop() {
    auto self = shared_from_this();
    while (!ended_) {
      auto command = commands_->pop();
      if (!command) {
        co_await commands_ready_.wait();
        continue;
      }
      if (command->kind == Command::Kind::close) {
        begin_close(Initiator::client, command->code, command->reason);
        continue;
      }
      if (closing_) continue;  // no data frame may follow a close frame
      ws_.binary(command->binary);
      error_code ec;
      co_await ws_.async_write(asio::buffer(command->payload), redirect(ec));
      if (ended_) co_return;
      if (ec && !closing_) co_return finish(error_event(kNetworkError));
    }
  }

  // Sends a close frame and waits at most kCloseWait for the server's; the first close wins.
  void begin_close(Initiator who, std::uint16_t code, std::string_view reason) {
    if (ended_ || closing_) return;
    closing_ = who;
    deadline_.expires_after(kCloseWait);
    deadline_.async_wait([self = shared_from_this(), who](error_code ec) {
      if (!ec && !self->ended_) self->finish(close_event(kAbnormalCode, "", who, {}));
    });
    asio::co_spawn(context_, close_frame(who, ws::close_reason(static_cast<ws::close_code>(code), reason)), asio::detached);
  }

  awaitable<void> close_frame(Initiator who, ws::close_reason reason) {
    auto self = shared_from_this();
    error_code ec;
    co_await ws_.async_close(reason, redirect(ec));
    if (ended_) co_return;
    if (!ec)
      read_failed(ws::error::closed);  // the server's close frame arrived here
    else
      finish(close_event(who == Initiator::agent ? static_cast<int>(ws::close_code::going_away) : kAbnormalCode, "", who, {}));
  }

  void finish(std::optional<OrderedJson> last) {
    if (ended_) return;
    ended_ = true;
    deadline_.cancel();
    cancelled_.reset();
    page_gone_.reset();
    events_->set_space_notify(nullptr);
    commands_->close();
    commands_ready_.notify();
    space_.notify();
    stream().close();
    if (silent_) last.reset();
    auto on_end = std::move(on_end_);
    on_end(std::move(last));
  }

  asio::io_context& context_;
  WsStream ws_;
  const std::vector<secrets::UsedSecret> used_;
  asio::steady_timer deadline_;
  Signal commands_ready_;
  Signal space_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<CommandQueue> commands_;
  std::function<void(std::optional<OrderedJson>)> on_end_;
  CancelToken::Subscription cancelled_;
  CancelToken::Subscription page_gone_;
  std::optional<Initiator> closing_;
  bool silent_ = false;
  bool ended_ = false;
};

namespace {

// The opening handshake's request: the headers in this order, then the page's own.
void write_handshake_headers(ws::request_type& request, const PreparedConnect& connect) {
  const std::string key(request[beast::http::field::sec_websocket_key]);
  const std::string host(request[beast::http::field::host]);
  request.clear();
  request.insert("Host", host);
  request.insert("Connection", "Upgrade");
  request.insert("Upgrade", "websocket");
  request.insert("Sec-WebSocket-Version", "13");
  request.insert("Sec-WebSocket-Key", key);
  if (!connect.protocols.empty()) {
    std::string offered;
    for (const auto& protocol : connect.protocols) offered += (offered.empty() ? "" : ", ") + protocol;
    request.insert("Sec-WebSocket-Protocol", offered);
  }
  for (const auto& header : connect.headers) request.insert(header.name, header.value);
}

// The subprotocol the server chose: none, or one of those offered.
Result<std::optional<std::string>> chosen_protocol(const Answer& response, const std::vector<std::string>& offered) {
  std::optional<std::string> chosen;
  for (const auto& field : response) {
    if (!beast::iequals(field.name_string(), "sec-websocket-protocol")) continue;
    if (chosen || std::find(offered.begin(), offered.end(), field.value()) == offered.end())
      return fail(ErrorCode::websocket_handshake_failed);
    chosen = std::string(field.value());
  }
  return chosen;
}

awaitable<Result<Opening>> handshake(ht::Operation& op, const Environment& env, const PreparedConnect& connect) {
  ht::ConnectTarget target;
  target.url = connect.url;
  if (connect.proxy && !http_client::proxy_bypassed(*connect.proxy, connect.url)) target.proxy = connect.proxy;
  target.tunnel = true;
  target.verify_tls = connect.verify_tls;
  target.version = tls::HttpVersionPreference::http1;
  target.identity = connect.identity;
  auto conn = co_await ht::open_connection(op, ht::ConnectEnvironment{env.blocking, env.check}, target);
  if (!conn) co_return std::unexpected(conn.error());

  auto session = std::make_shared<Session>(op.context(), std::move(conn->stream), connect.used_secrets);
  op.use(&session->stream());
  session->ws().set_option(ws::stream_base::decorator(
      [&connect](ws::request_type& request) { write_handshake_headers(request, connect); }));
  session->layer().read_answer_next();
  error_code ec;
  co_await session->ws().async_handshake(ht::host_header(connect.url), connect.url.request_target(), redirect(ec));
  op.use(nullptr);
  if (op.ended()) co_return std::unexpected(*op.ended());
  const auto& answer = session->layer().answer();
  if (!answer) co_return fail(transport_error(ec) ? ErrorCode::network_error : ErrorCode::websocket_handshake_failed);
  if (!*answer) co_return std::unexpected(answer->error());
  const Answer& response = **answer;
  const std::vector<secrets::UsedSecret>& used = session->used();
  if (response.result_int() != 101) {
    const std::string& body = response.body();
    co_return Opening{
        rejected_event(response.result_int(), header_list(response),
                       {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, used),
        nullptr};
  }
  if (ec) co_return fail(ErrorCode::websocket_handshake_failed);
  auto protocol = chosen_protocol(response, connect.protocols);
  if (!protocol) co_return std::unexpected(protocol.error());
  OrderedJson event = open_event(header_list(response), *protocol, conn->remote_address, conn->tls, used);
  co_return Opening{std::move(event), std::move(session)};
}

}  // namespace

void open_session(const Environment& env, PreparedConnect connect, CancelToken cancel,
                  std::function<void(Result<Opening>)> done) {
  asio::io_context& context = env.context;
  auto op = std::make_shared<ht::Operation>(context);
  std::weak_ptr<ht::Operation> weak = op;
  auto subscription = std::make_shared<CancelToken::Subscription>(cancel.on_cancel([&context, weak] {
    asio::post(context, [weak] {
      if (auto o = weak.lock()) o->end(ErrorCode::cancelled);
    });
  }));
  auto timer = std::make_shared<asio::steady_timer>(context, connect.timeout);
  timer->async_wait([weak](error_code ec) {
    if (auto o = weak.lock(); o && !ec) o->end(ErrorCode::timeout);
  });
  auto answered = std::make_shared<std::function<void(Result<Opening>)>>(std::move(done));
  auto task = [op, env, connect = std::move(connect), subscription, timer, answered]() -> awaitable<void> {
    auto result = co_await handshake(*op, env, connect);
    if (op->ended() && (!result || result->session)) result = std::unexpected(*op->ended());
    subscription->reset();
    timer->cancel();
    std::exchange(*answered, nullptr)(std::move(result));
  };
  asio::co_spawn(context, std::move(task), [answered](std::exception_ptr error) {
    if (error && *answered) std::exchange(*answered, nullptr)(std::unexpected(ApiError{ErrorCode::network_error}));
  });
}

void run_session(std::shared_ptr<Session> session, std::shared_ptr<EventChannel> events,
                 std::shared_ptr<CommandQueue> commands, CancelToken cancel,
                 std::function<void(std::optional<OrderedJson>)> on_end) {
  session->start(std::move(events), std::move(commands), cancel, std::move(on_end));
}

}  // namespace qf::websocket
