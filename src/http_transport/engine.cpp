// The networking of outgoing HTTP requests: connections, HTTP/1.1 over Beast's parser, HTTP/2 over
// an nghttp2 client session fed from our own stream, the redirect loop and handed-over bodies.
// The one translation unit of the client that instantiates Asio templates.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/blocking_pool.hpp"
#include "http_transport/connection.hpp"
#include "http_transport/hop.hpp"
#include "platform/address_lookup.hpp"
#include "platform/heap.hpp"

namespace qf::http_transport {
namespace {

namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;

constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr std::size_t kMaxResolved = 16;
constexpr std::size_t kMaxProxyAnswer = 16384;
constexpr std::size_t kReadSize = 65536;

auto redirect(error_code& ec) { return asio::redirect_error(use_awaitable, ec); }

std::unexpected<ApiError> failure(const Operation& op, ErrorCode otherwise) {
  return std::unexpected(op.ended() ? *op.ended() : ApiError{otherwise});
}

// ---- resolution ----

struct Resolved {
  bool done = false;
  std::vector<IpAddress> addresses;
};

// The system resolver on the blocking pool; distinct addresses in the order returned.
awaitable<Result<std::vector<IpAddress>>> resolve(Operation& op, BlockingPool& pool, const std::string& host) {
  if (auto literal = IpAddress::parse(host)) co_return std::vector<IpAddress>{*literal};
  auto slot = std::make_shared<Resolved>();
  std::weak_ptr<Operation> weak = op.weak_from_this();
  asio::io_context& context = op.context();
  const bool queued = pool.submit([slot, weak, host, &context] {
    std::vector<IpAddress> found = platform::lookup_addresses(host);
    asio::post(context, [slot, weak, found = std::move(found)]() mutable {
      slot->addresses = std::move(found);
      slot->done = true;
      if (auto o = weak.lock()) o->poke();
    });
  });
  if (!queued) co_return std::unexpected(ApiError{ErrorCode::busy});
  co_await op.wait_until([&] { return slot->done; });
  if (op.ended()) co_return std::unexpected(*op.ended());
  if (slot->addresses.empty()) co_return std::unexpected(ApiError{ErrorCode::network_error});
  co_return std::move(slot->addresses);
}

// ---- HTTP/1.1 response parsing ----

// Collects the head and hands body bytes to `sink`, enforcing the body cap.
class ResponseParser : public http::basic_parser<false> {
 public:
  int status = 0;
  int version = 11;
  std::string reason;
  HeaderList headers;
  Bytes body;              // bytes received and not yet taken
  Bytes* sink = nullptr;   // when set, body bytes go here instead
  std::size_t total = 0;   // body bytes received so far
  std::size_t cap = kMaxResponseBody;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, boost::beast::string_view text, int v, error_code&) override {
    status = code;
    reason.assign(text.data(), text.size());
    version = v;
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value, error_code&) override {
    std::string lower(name.data(), name.size());
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    headers.push_back({std::move(lower), std::string(value.data(), value.size())});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, error_code& ec) override {
    return take(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(boost::beast::string_view data, error_code& ec) {
    if (total + data.size() > cap) {
      ec = http::error::body_limit;
      return 0;
    }
    total += data.size();
    Bytes& to = sink ? *sink : body;
    platform::grow_buffer(to, data.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    to.insert(to.end(), bytes, bytes + data.size());  // same element type: one block copy
    return data.size();
  }
};

// ---- responses ----

class Response {
 public:
  virtual ~Response() = default;
  virtual awaitable<Result<void>> read_head(Operation& op) = 0;
  // The next piece of the body; nullopt at its end.
  virtual awaitable<Result<std::optional<Bytes>>> next_chunk(Operation& op) = 0;
  // Lifts the cap on the body's total: a handed-over stream is read a chunk at a time, so its
  // reader never holds more than a chunk however long it runs.
  virtual void uncap() = 0;
  // Appends the rest of the body to `out`.
  virtual awaitable<Result<void>> read_rest(Operation& op, Bytes& out) {
    for (;;) {
      auto chunk = co_await next_chunk(op);
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) co_return Result<void>{};
      if (out.size() + (*chunk)->size() > kMaxResponseBody) co_return std::unexpected(ApiError{ErrorCode::response_too_large});
      platform::grow_buffer(out, (*chunk)->size());
      out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
    }
  }

  Stream& stream() { return *stream_; }
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string http_version;

 protected:
  explicit Response(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  std::unique_ptr<Stream> stream_;
};

class Http1Response : public Response {
 public:
  Http1Response(std::unique_ptr<Stream> stream, bool head_request)
      : Response(std::move(stream)), head_request_(head_request) {
    new_parser();
  }

  awaitable<Result<void>> send(Operation& op, std::string head, const Bytes& body) {
    error_code ec;
    head.append(reinterpret_cast<const char*>(body.data()), body.size());
    co_await stream_->write_all(asio::buffer(head), ec);
    if (ec) co_return failure(op, ErrorCode::network_error);
    co_return Result<void>{};
  }

  awaitable<Result<void>> read_head(Operation& op) override {
    for (;;) {
      if (auto fed = co_await feed(op, [&] { return parser_->is_header_done(); }); !fed) co_return fed;
      // Interim answers (100 Continue, 103 Early Hints) are skipped.
      if (parser_->status >= 100 && parser_->status < 200 && parser_->status != 101) {
        new_parser();
        continue;
      }
      break;
    }
    status = parser_->status;
    reason = parser_->reason;
    headers = std::move(parser_->headers);
    http_version = parser_->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    parser_->eager(true);
    co_return Result<void>{};
  }

  awaitable<Result<void>> read_rest(Operation& op, Bytes& out) override {
    out.insert(out.end(), parser_->body.begin(), parser_->body.end());
    parser_->body.clear();
    parser_->sink = &out;
    auto direct = co_await read_declared_rest(op, out);
    Result<void> fed = direct ? Result<void>{} : Result<void>(std::unexpected(direct.error()));
    if (direct && !*direct) fed = co_await feed(op, [&] { return parser_->is_done(); });
    parser_->sink = nullptr;
    co_return fed;
  }

  void uncap() override { parser_->cap = std::numeric_limits<std::size_t>::max(); }

  awaitable<Result<std::optional<Bytes>>> next_chunk(Operation& op) override {
    if (parser_->body.empty() && !parser_->is_done()) {
      auto fed = co_await feed(op, [&] { return !parser_->body.empty() || parser_->is_done(); });
      if (!fed) co_return std::unexpected(fed.error());
    }
    if (parser_->body.empty()) co_return std::nullopt;
    Bytes out = std::move(parser_->body);
    parser_->body.clear();
    co_return std::optional<Bytes>(std::move(out));
  }

 private:
  void new_parser() {
    parser_.emplace();
    parser_->header_limit(kMaxResponseHeadBytes);
    parser_->body_limit(boost::none);
    if (head_request_) parser_->skip(true);
  }

  static ApiError parse_error(const error_code& ec) {
    if (ec == http::error::body_limit || ec == http::error::header_limit) return {ErrorCode::response_too_large};
    return {ErrorCode::network_error};
  }

  // Once what is buffered has gone through the parser, the rest of a body of declared length is
  // read straight into its place in `out`, in pieces as large as the socket gives. True when it
  // was; false when the body has another framing and is left to the parser.
  awaitable<Result<bool>> read_declared_rest(Operation& op, Bytes& out) {
    std::string_view buffered(buffer_);
    auto never = [] { return false; };
    auto parsed = parse(buffered, never);
    buffer_.erase(0, buffer_.size() - buffered.size());
    if (!parsed) co_return std::unexpected(parsed.error());
    const auto rest = parser_->is_done() || parser_->chunked() ? boost::none : parser_->content_length_remaining();
    if (!rest || *rest == 0 || !buffer_.empty()) co_return false;
    if (parser_->total + *rest > kMaxResponseBody) co_return std::unexpected(ApiError{ErrorCode::response_too_large});
    std::size_t filled = out.size();
    out.resize(filled + *rest);
    while (filled < out.size()) {
      error_code ec;
      const std::size_t n = co_await stream_->read_some(asio::buffer(out.data() + filled, out.size() - filled), ec);
      if (op.ended()) co_return std::unexpected(*op.ended());
      filled += n;
      if (ec && filled < out.size()) co_return failure(op, ErrorCode::network_error);
    }
    co_return true;
  }

  // Parses from the front of `view` until `enough` holds or more input is needed.
  template <class Enough>
  Result<void> parse(std::string_view& view, Enough& enough) {
    while (!view.empty() && !parser_->is_done()) {
      error_code ec;
      const std::size_t used = parser_->put(asio::buffer(view.data(), view.size()), ec);
      view.remove_prefix(used);
      if (ec == http::error::need_more) break;
      if (ec) return std::unexpected(parse_error(ec));
      if (used == 0 || enough()) break;
    }
    return {};
  }

  // Parses buffered bytes and reads more until `enough` holds. Fresh input is parsed where it
  // was read; only what the parser leaves is kept.
  template <class Enough>
  awaitable<Result<void>> feed(Operation& op, Enough enough) {
    for (;;) {
      std::string_view buffered(buffer_);
      auto parsed = parse(buffered, enough);
      buffer_.erase(0, buffer_.size() - buffered.size());
      if (!parsed) co_return parsed;
      if (enough()) co_return Result<void>{};
      error_code ec;
      const std::size_t n = co_await stream_->read_some(asio::buffer(chunk_.get(), kReadSize), ec);
      if (op.ended()) co_return std::unexpected(*op.ended());
      if (n > 0) {
        std::string_view fresh(chunk_.get(), n);
        if (buffer_.empty()) {
          auto direct = parse(fresh, enough);
          if (!direct) co_return direct;
        }
        buffer_.append(fresh);
        continue;
      }
      if (ec) {
        const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        if (eof && parser_->is_header_done() && parser_->need_eof()) {
          error_code ignored;
          parser_->put_eof(ignored);
          co_return Result<void>{};
        }
        co_return failure(op, ErrorCode::network_error);
      }
    }
  }

  const bool head_request_;
  std::optional<ResponseParser> parser_;
  std::string buffer_;
  std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(kReadSize);  // not zeroed
};

// One HTTP/2 stream on its own session.
class Http2Response : public Response {
 public:
  explicit Http2Response(std::unique_ptr<Stream> stream) : Response(std::move(stream)) {
    http_version = "HTTP/2";
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Response::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Response::on_frame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Response::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Response::on_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
  }
  ~Http2Response() override { nghttp2_session_del(session_); }

  awaitable<Result<void>> send(Operation& op, const std::string& method, const url::Url& url, const HeaderList& hs,
                               Bytes body) {
    body_ = std::move(body);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    const std::string authority = host_header(url);
    const std::string path = url.request_target();
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string_view name, std::string_view value) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    add(":method", method);
    add(":scheme", url.scheme);
    add(":authority", authority);
    add(":path", path);
    for (const auto& h : hs) add(h.name, h.value);
    const std::string length = std::to_string(body_.size());
    if (sends_length(method, body_.size())) add("content-length", length);
    nghttp2_data_provider provider{};
    provider.read_callback = &Http2Response::read_body;
    stream_id_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        body_.empty() ? nullptr : &provider, nullptr);
    if (stream_id_ < 0) co_return std::unexpected(ApiError{ErrorCode::invalid_request});
    co_return co_await flush(op);
  }

  awaitable<Result<void>> read_head(Operation& op) override {
    while (!head_done_) {
      if (auto stepped = co_await step(op); !stepped) co_return stepped;
      if (closed_ && !head_done_) co_return failure(op, ErrorCode::network_error);
    }
    co_return Result<void>{};
  }

  void uncap() override { cap_ = std::numeric_limits<std::size_t>::max(); }

  awaitable<Result<std::optional<Bytes>>> next_chunk(Operation& op) override {
    while (pending_.empty() && !closed_) {
      if (auto stepped = co_await step(op); !stepped) co_return std::unexpected(stepped.error());
    }
    if (!pending_.empty()) {
      Bytes out = std::move(pending_);
      pending_.clear();
      co_return std::optional<Bytes>(std::move(out));
    }
    if (too_large_) co_return std::unexpected(ApiError{ErrorCode::response_too_large});
    if (close_error_ != 0) co_return std::unexpected(ApiError{ErrorCode::network_error});
    co_return std::nullopt;
  }

 private:
  awaitable<Result<void>> flush(Operation& op) {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return std::unexpected(ApiError{ErrorCode::network_error});
      if (n == 0) co_return Result<void>{};
      error_code ec;
      co_await stream_->write_all(asio::buffer(data, static_cast<std::size_t>(n)), ec);
      if (ec) co_return failure(op, settings_seen_ ? ErrorCode::network_error : ErrorCode::http2_unsupported);
    }
  }

  // Sends what is due, then reads and processes one piece of input.
  awaitable<Result<void>> step(Operation& op) {
    if (auto flushed = co_await flush(op); !flushed) co_return flushed;
    if (closed_) co_return Result<void>{};
    error_code ec;
    const std::size_t n = co_await stream_->read_some(asio::buffer(input_), ec);
    if (op.ended()) co_return std::unexpected(*op.ended());
    const ErrorCode broken = settings_seen_ ? ErrorCode::network_error : ErrorCode::http2_unsupported;
    if (n == 0 && ec) co_return std::unexpected(ApiError{broken});
    const ssize_t used = nghttp2_session_mem_recv(session_, input_.data(), n);
    if (used < 0) co_return std::unexpected(ApiError{broken});
    if (too_large_ && !head_done_) co_return std::unexpected(ApiError{ErrorCode::response_too_large});
    co_return co_await flush(op);
  }

  static Http2Response& self(void* user) { return *static_cast<Http2Response*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& me = self(user);
    if (frame->hd.stream_id != me.stream_id_ || me.head_done_) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      me.status = 0;
      for (char c : v) me.status = me.status * 10 + (c - '0');
      me.headers.clear();
      me.header_bytes_ = 0;
      return 0;
    }
    if (n.starts_with(':')) return 0;
    me.header_bytes_ += n.size() + v.size();
    if (me.headers.size() >= kMaxResponseHeaders * 4 || me.header_bytes_ > kMaxResponseHeadBytes) {
      me.too_large_ = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    me.headers.push_back({std::string(n), std::string(v)});
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& me = self(user);
    if (frame->hd.type == NGHTTP2_SETTINGS) me.settings_seen_ = true;
    if (frame->hd.stream_id != me.stream_id_) return 0;
    // The final head follows any interim (1xx) heads.
    if (frame->hd.type == NGHTTP2_HEADERS && me.status >= 200) me.head_done_ = true;
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto& me = self(user);
    if (stream_id != me.stream_id_) return 0;
    if (me.received_ + len > me.cap_) {
      me.too_large_ = true;
      me.closed_ = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    me.received_ += len;
    me.pending_.insert(me.pending_.end(), data, data + len);
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    auto& me = self(user);
    if (stream_id != me.stream_id_) return 0;
    me.closed_ = true;
    me.close_error_ = error_code;
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    auto& me = self(user);
    const std::size_t n = std::min(length, me.body_.size() - me.body_sent_);
    std::memcpy(buf, me.body_.data() + me.body_sent_, n);
    me.body_sent_ += n;
    if (me.body_sent_ == me.body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* session_ = nullptr;
  int32_t stream_id_ = -1;
  Bytes body_;
  std::size_t body_sent_ = 0;
  bool settings_seen_ = false;
  bool head_done_ = false;
  bool closed_ = false;
  bool too_large_ = false;
  std::uint32_t close_error_ = 0;
  std::size_t header_bytes_ = 0;
  std::size_t received_ = 0;
  std::size_t cap_ = kMaxResponseBody;
  Bytes pending_;
  Bytes input_ = Bytes(kReadSize);
};

// Sends the request on `conn` with the protocol it supports and returns the response whose head
// has been read.
awaitable<Result<std::unique_ptr<Response>>> send(Operation& op, Connection& conn, HttpVersionPreference preference,
                                                  const std::string& method, const url::Url& url,
                                                  const HeaderList& headers, const Bytes& body,
                                                  const std::optional<ProxyConfig>& proxy, Timings& timings) {
  bool h2 = false;
  if (conn.stream->secure()) {
    h2 = conn.alpn == "h2";
    if (!h2 && preference == HttpVersionPreference::http2)
      co_return std::unexpected(ApiError{ErrorCode::http2_unsupported});
  } else {
    h2 = preference == HttpVersionPreference::http2 && !proxy;
  }
  const std::string host = host_header(url);
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    co_return std::unexpected(ApiError{ErrorCode::invalid_request});

  const auto asked = std::chrono::steady_clock::now();
  std::unique_ptr<Response> response;
  if (h2) {
    auto r = std::make_unique<Http2Response>(std::move(conn.stream));
    op.use(&r->stream());
    if (auto sent = co_await r->send(op, method, url, sent_headers(headers, std::nullopt), body); !sent)
      co_return std::unexpected(sent.error());
    response = std::move(r);
  } else {
    const bool absolute = conn.via_plain_proxy;
    const std::string target = absolute ? url.origin() + url.request_target() : url.request_target();
    const auto proxy_auth = absolute && proxy ? proxy->authorization : std::nullopt;
    auto r = std::make_unique<Http1Response>(std::move(conn.stream), method == "HEAD");
    op.use(&r->stream());
    if (auto sent =
            co_await r->send(op, http1_head(method, target, url, sent_headers(headers, proxy_auth), body.size()), body);
        !sent)
      co_return std::unexpected(sent.error());
    response = std::move(r);
  }
  if (auto head = co_await response->read_head(op); !head) co_return std::unexpected(head.error());
  timings.first_byte_ms = round_ms(std::chrono::steady_clock::now() - asked);
  co_return response;
}

}  // namespace

// ---- Stream ----

void Stream::begin_tls(ssl_st* ssl) {
  tls_.emplace(std::move(*plain_), ssl);
  plain_.reset();
}

awaitable<void> Stream::handshake(error_code& ec) {
  co_await tls_->async_handshake(asio::ssl::stream_base::client, redirect(ec));
}

awaitable<std::size_t> Stream::read_some(asio::mutable_buffer buffer, error_code& ec) {
  if (tls_) co_return co_await tls_->async_read_some(buffer, redirect(ec));
  co_return co_await plain_->async_read_some(buffer, redirect(ec));
}

awaitable<void> Stream::write_all(asio::const_buffer buffer, error_code& ec) {
  if (tls_)
    co_await asio::async_write(*tls_, buffer, redirect(ec));
  else
    co_await asio::async_write(*plain_, buffer, redirect(ec));
}

void Stream::close() {
  error_code ignored;
  socket().close(ignored);
}

// ---- Operation ----

void Operation::end(ErrorCode why) {
  if (ended_) return;
  ended_ = ApiError{why};
  if (current_) current_->close();
  wake_.cancel();
}

awaitable<void> Operation::wait_until(const std::function<bool()>& ready) {
  while (!ready() && !ended_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await wake_.async_wait(redirect(ec));
  }
}

// ---- open_connection ----

awaitable<Result<Connection>> open_connection(Operation& op, const ConnectEnvironment& env,
                                              const ConnectTarget& target) {
  using clock = std::chrono::steady_clock;
  const url::Url& url = target.url;
  if (url.host.empty()) co_return std::unexpected(ApiError{ErrorCode::invalid_request});
  const std::uint16_t port = url.effective_port();
  if (port == 0) co_return std::unexpected(ApiError{ErrorCode::invalid_request});

  Connection conn;
  const auto started = clock::now();
  std::string connect_host = url.hostname();
  std::uint16_t connect_port = port;
  if (target.proxy) {
    // The proxy resolves a name itself; an address literal is judged here.
    if (auto literal = IpAddress::parse(connect_host))
      if (auto allowed = env.check(*literal, port); !allowed) co_return std::unexpected(allowed.error());
    connect_host = target.proxy->host;
    if (connect_host.starts_with('[') && connect_host.ends_with(']'))
      connect_host = connect_host.substr(1, connect_host.size() - 2);
    connect_port = target.proxy->port;
  }
  auto addresses = co_await resolve(op, env.blocking, connect_host);
  if (!addresses) co_return std::unexpected(addresses.error());
  if (addresses->size() > kMaxResolved) co_return std::unexpected(ApiError{ErrorCode::target_denied});
  for (const auto& address : *addresses)
    if (auto allowed = env.check(address, connect_port); !allowed) co_return std::unexpected(allowed.error());
  conn.timings.dns_ms = round_ms(clock::now() - started);

  // TCP: the first address that accepts, all within the connect limit.
  const auto connect_start = clock::now();
  asio::steady_timer limit(op.context(), kConnectLimit);
  limit.async_wait([weak = op.weak_from_this()](error_code ec) {
    if (auto o = weak.lock(); o && !ec) o->end(ErrorCode::timeout);
  });
  std::unique_ptr<Stream> stream;
  for (const auto& address : *addresses) {
    tcp::endpoint endpoint(address.v6 ? tcp::v6() : tcp::v4(), connect_port);
    if (address.v6) {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(address.bytes.begin(), 16, b.begin());
      endpoint.address(asio::ip::address_v6(b, address.scope_id));
    } else {
      endpoint.address(asio::ip::address_v4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]}));
    }
    auto candidate = std::make_unique<Stream>(tcp::socket(op.context()));
    op.use(candidate.get());
    error_code ec;
    co_await candidate->socket().async_connect(endpoint, redirect(ec));
    op.use(nullptr);
    if (op.ended()) co_return std::unexpected(*op.ended());
    if (!ec) {
      candidate->socket().set_option(tcp::no_delay(true), ec);
      conn.remote_address = format_endpoint(address, connect_port);
      stream = std::move(candidate);
      break;
    }
  }
  if (!stream) co_return std::unexpected(ApiError{ErrorCode::network_error});
  op.use(stream.get());

  const bool tls = url.is_secure();
  if (target.proxy && (tls || target.tunnel)) {
    const std::string request = connect_request(url, target.proxy->authorization);
    error_code ec;
    co_await stream->write_all(asio::buffer(request), ec);
    if (op.ended()) co_return std::unexpected(*op.ended());
    if (ec) co_return std::unexpected(ApiError{ErrorCode::proxy_failed});
    std::string answer;
    while (!answer.ends_with("\r\n\r\n")) {
      if (answer.size() >= kMaxProxyAnswer) co_return std::unexpected(ApiError{ErrorCode::proxy_failed});
      char c = 0;
      const std::size_t n = co_await stream->read_some(asio::buffer(&c, 1), ec);
      if (op.ended()) co_return std::unexpected(*op.ended());
      if (ec || n == 0) co_return std::unexpected(ApiError{ErrorCode::proxy_failed});
      answer.push_back(c);
    }
    if (auto opened = connect_answer(answer); !opened) co_return std::unexpected(opened.error());
  } else if (target.proxy) {
    conn.via_plain_proxy = true;
  }
  limit.cancel();
  conn.timings.connect_ms = round_ms(clock::now() - connect_start);

  if (tls) {
    auto config = tls::tls_client_config(target.verify_tls, target.version, target.identity);
    if (!config) co_return std::unexpected(config.error());
    SSL* ssl = SSL_new(config->context());
    if (!ssl) co_return std::unexpected(ApiError{ErrorCode::tls_handshake_failed});
    if (auto prepared = tls::prepare_client(ssl, url.hostname(), target.verify_tls); !prepared) {
      SSL_free(ssl);
      co_return std::unexpected(prepared.error());
    }
    stream->begin_tls(ssl);
    op.use(stream.get());
    const auto tls_start = clock::now();
    error_code ec;
    co_await stream->handshake(ec);
    if (op.ended()) co_return std::unexpected(*op.ended());
    if (ec) {
      if (target.verify_tls && tls::verification_failed(stream->ssl()))
        co_return std::unexpected(ApiError{ErrorCode::tls_certificate_invalid});
      const bool tls_error = ec.category() == asio::error::get_ssl_category() ||
                             ec.category() == asio::ssl::error::get_stream_category();
      // A server that speaks no protocol we offered may refuse the handshake rather than pick none.
      if (target.version == tls::HttpVersionPreference::http2 && ec.category() == asio::error::get_ssl_category() &&
          ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL)
        co_return std::unexpected(ApiError{ErrorCode::http2_unsupported});
      co_return std::unexpected(ApiError{tls_error ? ErrorCode::tls_handshake_failed : ErrorCode::network_error});
    }
    conn.timings.tls_ms = round_ms(clock::now() - tls_start);
    const auto facts = tls::handshake_facts(stream->ssl());
    conn.alpn = facts.alpn;
    conn.tls = TlsSummary{facts.protocol, facts.cipher, target.verify_tls};
  }
  op.use(nullptr);
  conn.stream = std::move(stream);
  co_return conn;
}

// ---- handed-over bodies ----

class OpenBody {
 public:
  OpenBody(asio::io_context& context, std::unique_ptr<Response> response)
      : context_(context), response_(std::move(response)) {}
  ~OpenBody() {
    // The connection belongs to its context's thread; close it there.
    asio::post(context_, [r = std::shared_ptr<Response>(std::move(response_))] {});
  }
  asio::io_context& context() { return context_; }
  Response& response() { return *response_; }

 private:
  asio::io_context& context_;
  std::unique_ptr<Response> response_;
};

// ---- execute ----

namespace {

struct Ending {
  std::function<void(Result<Exchange>)> done;
  bool called = false;
  void operator()(Result<Exchange> result) {
    if (called) return;
    called = true;
    done(std::move(result));
  }
};

// Starts an operation on `context` with its cancel and timeout watchers.
struct Watch {
  std::shared_ptr<Operation> op;
  CancelToken::Subscription subscription;
  std::optional<asio::steady_timer> timer;

  Watch(asio::io_context& context, const CancelToken& cancel, std::optional<std::chrono::milliseconds> timeout)
      : op(std::make_shared<Operation>(context)) {
    subscription = cancel.on_cancel([&context, weak = std::weak_ptr<Operation>(op)] {
      asio::post(context, [weak] {
        if (auto o = weak.lock()) o->end(ErrorCode::cancelled);
      });
    });
    if (timeout) {
      timer.emplace(context, *timeout);
      timer->async_wait([weak = std::weak_ptr<Operation>(op)](error_code ec) {
        if (auto o = weak.lock(); o && !ec) o->end(ErrorCode::timeout);
      });
    }
  }
};

awaitable<Result<Exchange>> perform(Operation& op, const Environment& env, TransportRequest req) {
  const ConnectEnvironment connect_env{env.blocking, env.check};
  url::Url current = req.url;
  std::string method = req.method;
  Bytes body = std::move(req.body);
  HeaderList headers = std::move(req.headers);
  int redirects = 0;
  for (;;) {
    ConnectTarget target;
    target.url = current;
    if (req.proxy && !http_client::proxy_bypassed(*req.proxy, current)) target.proxy = req.proxy;
    target.verify_tls = req.verify_tls;
    target.version = req.version;
    const secrets::Hop hop{current, http_client::hop_proxy_host(req.proxy, current), req.verify_tls};
    if (req.certificate && secrets::certificate_allows_hop(req.certificate->hosts, hop))
      target.identity = req.certificate->identity;
    HeaderList hop_headers = headers;
    if (req.cookies) req.cookies->header_for(current, hop_headers);

    auto conn = co_await open_connection(op, connect_env, target);
    if (!conn) co_return std::unexpected(conn.error());
    Timings timings = conn->timings;
    auto response = co_await send(op, *conn, req.version, method, current, hop_headers, body, target.proxy, timings);
    if (!response) co_return std::unexpected(response.error());
    Response& res = **response;
    if (req.cookies) req.cookies->apply(current, res.headers);

    if (req.follow_redirects) {
      auto next = redirect_location(res.status, res.headers, current);
      if (!next) co_return std::unexpected(next.error());
      if (*next) {
        const secrets::Hop next_hop{**next, http_client::hop_proxy_host(req.proxy, **next), req.verify_tls};
        const bool allowed = secrets::secrets_allow_hop(req.used_secrets, next_hop);
        auto follows = follows_redirect(redirects, current, **next, allowed);
        if (!follows) co_return std::unexpected(follows.error());
        if (*follows) {
          follow_redirect(res.status, current, **next, method, body, headers);
          ++redirects;
          current = std::move(**next);
          op.use(nullptr);
          continue;
        }
      }
    }

    Exchange out;
    out.status = res.status;
    out.reason = res.reason;
    out.http_version = res.http_version;
    out.remote_address = conn->remote_address;
    out.tls = conn->tls;
    out.final_url = current;
    out.redirects = redirects;
    if (auto checked = check_response_headers(res.headers); !checked) co_return std::unexpected(checked.error());
    if (req.stream_events && is_event_stream(res.status, res.headers)) {
      out.headers = std::move(res.headers);
      out.timings = timings;
      op.use(nullptr);
      res.uncap();
      out.stream = std::make_shared<OpenBody>(op.context(), std::move(*response));
      co_return out;
    }
    const bool bodied = has_body(method, res.status);
    if (bodied && declares_oversized_body(res.headers))
      co_return std::unexpected(ApiError{ErrorCode::response_too_large});
    out.headers = res.headers;
    if (auto length = declared_length(res.headers); length && bodied) platform::reserve_buffer(out.body, *length);
    const auto head_at = std::chrono::steady_clock::now();
    if (auto read = co_await res.read_rest(op, out.body); !read) co_return std::unexpected(read.error());
    timings.download_ms = round_ms(std::chrono::steady_clock::now() - head_at);
    out.timings = timings;
    op.use(nullptr);
    co_return out;
  }
}

}  // namespace

void execute(const Environment& env, TransportRequest request, CancelToken cancel,
             std::function<void(Result<Exchange>)> done) {
  auto ending = std::make_shared<Ending>(Ending{std::move(done)});
  auto watch = std::make_shared<Watch>(env.context, cancel, request.timeout);
  auto task = [env, watch, ending, request = std::move(request)]() mutable -> awaitable<void> {
    auto result = co_await perform(*watch->op, env, std::move(request));
    watch->op->use(nullptr);
    if (!result && watch->op->ended()) result = std::unexpected(*watch->op->ended());
    watch->subscription.reset();
    if (watch->timer) watch->timer->cancel();
    (*ending)(std::move(result));
  };
  asio::co_spawn(env.context, std::move(task), [ending, watch](std::exception_ptr error) {
    if (error) (*ending)(std::unexpected(ApiError{ErrorCode::network_error}));
  });
}

std::function<void()> read_open_body(std::shared_ptr<OpenBody> body, CancelToken cancel, BodyReader reader) {
  asio::io_context& context = body->context();
  auto watch = std::make_shared<Watch>(context, cancel, std::nullopt);
  auto resumed = std::make_shared<bool>(false);
  auto task = [body, watch, resumed, reader = std::move(reader)]() -> awaitable<void> {
    Operation& op = *watch->op;
    Response& response = body->response();
    op.use(&response.stream());
    std::optional<ApiError> end;
    for (;;) {
      auto chunk = co_await response.next_chunk(op);
      if (!chunk) {
        end = op.ended() ? *op.ended() : chunk.error();
        break;
      }
      if (!*chunk) break;
      ChunkVerdict verdict = reader.on_chunk(**chunk);
      while (verdict == ChunkVerdict::wait) {
        co_await op.wait_until([&] { return *resumed; });
        *resumed = false;
        if (op.ended()) break;
        verdict = reader.on_chunk({});
      }
      if (op.ended() || verdict == ChunkVerdict::stop) {
        end = ApiError{ErrorCode::cancelled};
        break;
      }
    }
    response.stream().close();
    watch->subscription.reset();
    reader.on_end(end);
  };
  asio::co_spawn(context, std::move(task), asio::detached);
  return [&context, resumed, weak = std::weak_ptr<Operation>(watch->op)] {
    asio::post(context, [resumed, weak] {
      *resumed = true;
      if (auto o = weak.lock()) o->poke();
    });
  };
}

void post(asio::io_context& context, std::function<void()> work) { asio::post(context, std::move(work)); }

}  // namespace qf::http_transport
