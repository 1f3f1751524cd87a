#include "server/routes_http.hpp"

#include <chrono>
#include <deque>
#include <memory>

#include "cookies/jar.hpp"
#include "core/event_channel.hpp"
#include "core/runtime_context.hpp"
#include "http_client/input.hpp"
#include "http_transport/hop.hpp"
#include "http_transport/result.hpp"
#include "http_transport/transport.hpp"
#include "sse/parser.hpp"
#include "state/state.hpp"
#include "vault/endpoints.hpp"

namespace qf::server {
namespace {

namespace ht = http_transport;

// What a handed-over event stream keeps until it is claimed.
struct ParkedEvents {
  std::shared_ptr<ht::OpenBody> body;
  std::vector<secrets::UsedSecret> used;
  std::vector<secrets::RedactionRule> extra;
};

Result<VaultMaterial> load_material(vault::VaultStore& store, const std::string& origin, bool secrets,
                                    const std::optional<std::string>& certificate) {
  VaultMaterial out;
  if (secrets) {
    auto map = vault::load_site_secrets(store, origin);
    if (!map) return std::unexpected(map.error());
    out.secrets = std::move(*map);
  }
  if (certificate) {
    auto record =
        secrets::lookup_certificate(*certificate, [&] { return vault::load_site_certificates(store, origin); });
    if (!record) return std::unexpected(record.error());
    out.certificate = std::move(*record);
  }
  return out;
}

std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
}

ht::TransportRequest transport_request(http_client::PreparedRequest& prepared, std::shared_ptr<cookies::CookieJar> jar,
                                       const Clock& clock) {
  ht::TransportRequest out;
  out.method = std::move(prepared.method);
  out.url = std::move(prepared.url);
  out.headers = std::move(prepared.headers);
  out.body = std::move(prepared.body);
  out.timeout = prepared.timeout;
  out.follow_redirects = prepared.follow_redirects;
  out.verify_tls = prepared.verify_tls;
  out.version = static_cast<ht::HttpVersionPreference>(prepared.http_version);
  out.proxy = std::move(prepared.proxy);
  if (prepared.client_identity)
    out.certificate = ht::ClientCertificate{std::move(*prepared.client_identity), prepared.client_certificate_hosts};
  out.used_secrets = prepared.used_secrets;
  if (jar) {
    out.cookies = ht::CookieHooks{
        [jar, &clock](const url::Url& url, HeaderList& headers) {
          cookies::cookie_header_for(*jar, url, headers, unix_seconds(clock));
        },
        [jar, &clock](const url::Url& url, const HeaderList& headers) {
          cookies::apply_set_cookies(*jar, url, headers, unix_seconds(clock));
        }};
  }
  out.stream_events = prepared.stream_events;
  return out;
}

// Bodies at least this long (by their declared length) are encoded and sent while they arrive.
// Shorter ones, bodies of unknown length (whose cap decides the answer only at their end) and
// answers that must be scrubbed of secrets are read whole first.
constexpr std::size_t kStreamBodiesFrom = 1024 * 1024;
// Encoded text is queued for the page in pieces of about this size, at most kBodyPieces at once.
constexpr std::size_t kBodyPiece = 128 * 1024;
constexpr std::size_t kBodyPieces = 16;

// Turns a handed-over body into the answer while it arrives: the head of the result document, the
// body's Base64 piece by piece, then its tail. Lives until the reading ends.
struct BodyPump {
  std::shared_ptr<EventChannel> channel;
  ht::Exchange exchange;  // the result so far, without its body
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point head_at;
  std::shared_ptr<cookies::CookieJar> jar;
  std::shared_ptr<void> held;  // the request's slot and registration
  CancelToken::Subscription cancel_link;
  Base64Encoder encoder;
  std::string pending;  // encoded text not yet queued

  ht::ChunkVerdict on_chunk(std::span<const std::uint8_t> chunk) {
    if (channel->closed()) return ht::ChunkVerdict::stop;
    encoder.feed(chunk, pending);
    if (pending.size() < kBodyPiece) return ht::ChunkVerdict::more;
    if (!channel->try_push_text(pending)) return channel->closed() ? ht::ChunkVerdict::stop : ht::ChunkVerdict::wait;
    pending = std::string();
    pending.reserve(2 * kBodyPiece);
    return ht::ChunkVerdict::more;
  }

  void on_end(const std::optional<ApiError>& error) {
    channel->set_space_notify(nullptr);
    if (error) {
      channel->abort();
    } else {
      const auto now = std::chrono::steady_clock::now();
      exchange.timings.download_ms = ht::round_ms(now - head_at);
      std::optional<OrderedJson> changes;
      if (jar) changes = cookies::changes_json(*jar);
      encoder.finish(pending);
      pending += ht::result_tail_json(
          exchange, std::chrono::duration_cast<std::chrono::milliseconds>(now - started), ht::Redaction{{}, {}},
          changes);
      channel->finish_with_text(std::move(pending));
    }
    held.reset();
    cancel_link.reset();
  }
};

// Runs the request from its slot onwards on the connection's context.
void run_request(AgentState& state, boost::asio::io_context& io, const SessionKey& key,
                 http_client::HttpRequestInput input, VaultMaterial material, const CancelToken& cancel,
                 std::function<void(Reply)> done) {
  auto slot = state.try_acquire_slot(Pool::http_requests);
  if (!slot) return done(slot.error());
  const Uuid id = input.id;
  CancelToken token = cancel.child();
  auto registration = state.register_operation(key, id, token);
  if (!registration) return done(registration.error());
  auto prepared = http_client::prepare_request(std::move(input), material.secrets ? &*material.secrets : nullptr,
                                               material.certificate ? &*material.certificate : nullptr);
  if (!prepared) return done(prepared.error());

  const auto started = std::chrono::steady_clock::now();
  auto jar = prepared->cookie_jar ? std::make_shared<cookies::CookieJar>(std::move(*prepared->cookie_jar)) : nullptr;
  auto used = std::make_shared<std::vector<secrets::UsedSecret>>(prepared->used_secrets);
  auto extra = std::make_shared<std::vector<secrets::RedactionRule>>(std::move(prepared->extra_redactions));
  auto held = std::make_shared<std::pair<SlotGuard, OperationGuard>>(std::move(*slot), std::move(*registration));
  const ht::Environment env{io, state.blocking_pool(),
                            [&state](const IpAddress& a, std::uint16_t p) { return state.check_target(a, p); }};
  const auto timeout = prepared->timeout;
  auto request = transport_request(*prepared, jar, state.clock());
  if (used->empty() && extra->empty()) request.hand_over_bodies_from = kStreamBodiesFrom;
  ht::execute(env, std::move(request), token,
              [&state, key, id, started, timeout, token, jar, used, extra, held, done](Result<ht::Exchange> exchange) {
                if (!exchange) return done(exchange.error());
                if (exchange->body_handed_over) {
                  auto channel = std::make_shared<EventChannel>(kBodyPieces);
                  auto body = std::move(exchange->stream);
                  std::string head = ht::result_head_json(*exchange, ht::Redaction{{}, {}});
                  channel->try_push_text(head);
                  // The page going away, a cancel and shutdown each end the reading.
                  const CancelToken reading = channel->consumer_gone().child();
                  auto pump = std::make_shared<BodyPump>(BodyPump{channel, std::move(*exchange), started,
                                                                  std::chrono::steady_clock::now(), jar, held,
                                                                  token.on_cancel([reading] { reading.cancel(); }),
                                                                  {}, {}});
                  pump->pending.reserve(2 * kBodyPiece);
                  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started);
                  auto resume = ht::read_open_body(
                      body, reading,
                      ht::BodyReader{[pump](std::span<const std::uint8_t> chunk) { return pump->on_chunk(chunk); },
                                     [pump](std::optional<ApiError> error) { pump->on_end(error); }},
                      std::max(timeout - spent, std::chrono::milliseconds(1)));
                  channel->set_space_notify([resume] { resume(); });
                  return done(StreamReply{channel, true});
                }
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started);
                std::optional<OrderedJson> changes;
                if (jar) changes = cookies::changes_json(*jar);
                std::string body = ht::result_json(*exchange, elapsed, ht::Redaction{*used, *extra}, changes);
                if (exchange->stream)
                  state.put_pending_stream(key, id,
                                           std::make_shared<ParkedEvents>(ParkedEvents{exchange->stream, *used, *extra}));
                done(RawJsonReply{200, std::move(body)});
              });
}

constexpr std::size_t kStreamQueue = 16;

// Reads a claimed event stream into the page's line stream. Lives until the reading ends.
struct EventPump {
  std::shared_ptr<EventChannel> channel;
  sse::EventStreamParser parser;
  std::deque<OrderedJson> backlog;  // lines waiting for room in the channel
  std::vector<secrets::UsedSecret> used;
  std::vector<secrets::RedactionRule> extra;
  SlotGuard slot;
  OperationGuard registration;

  ht::ChunkVerdict on_chunk(std::span<const std::uint8_t> chunk) {
    if (!chunk.empty()) {
      std::vector<sse::Event> events;
      const bool fine = parser.feed(chunk, events);
      for (auto& event : events) {
        if (!used.empty() || !extra.empty()) {
          for (std::string* text : {&event.event, &event.data, &event.id})
            *text = secrets::redact_text(*text, used, extra);
        }
        backlog.push_back(sse::event_json(event));
      }
      if (!fine) backlog.push_back(OrderedJson{{"type", "error"}, {"code", sse::kEventTooLarge}});
    }
    while (!backlog.empty()) {
      if (channel->closed()) return ht::ChunkVerdict::stop;
      if (!channel->try_push(backlog.front())) return ht::ChunkVerdict::wait;
      backlog.pop_front();
    }
    return parser.failed() ? ht::ChunkVerdict::stop : ht::ChunkVerdict::more;
  }

  void on_end(const std::optional<ApiError>& error) {
    if (!error)
      channel->finish_with(OrderedJson{{"type", "end"}});
    else if (error->code == ErrorCode::network_error || error->code == ErrorCode::response_too_large)
      channel->finish_with(OrderedJson{{"type", "error"}, {"code", error->text()}});
    else
      channel->finish();  // cancelled, page gone, or a parser error already sent
    channel->set_space_notify(nullptr);
    slot.release();
    registration = OperationGuard();
  }
};

// Calls `next` on `io`'s thread with the records: at once when none are needed, else after reading
// them on the blocking pool ("busy" when the pool cannot take the read).
void with_vault_material(AgentState& state, boost::asio::io_context& io, std::string origin, bool secrets,
                         std::optional<std::string> certificate, std::function<void(Result<VaultMaterial>)> next) {
  if (!secrets && !certificate) return next(VaultMaterial{});
  // The vault is read on the blocking pool; the work goes on on the connection's context.
  const bool queued = state.blocking_pool().submit([&state, &io, origin, secrets, certificate, next] {
    auto material = load_material(state.vault(), origin, secrets, certificate);
    ht::post(io, [next, material = std::move(material)]() mutable { next(std::move(material)); });
  });
  if (!queued) next(fail(ErrorCode::busy));
}

}  // namespace

Reply sse_stream(Context& ctx) {
  ObjectReader reader(ctx.request.body);
  auto id_text = reader.required<std::string>("id");
  if (auto done = reader.finish(); !done) return done.error();
  auto id = parse_uuid(id_text);
  if (!id) return ErrorCode::invalid_request;
  AgentState& state = ctx.state;
  const SessionKey key = ctx.session->digest;
  auto parked = state.take_pending_stream(key, *id);
  if (!parked) return parked.error();
  auto events = std::static_pointer_cast<ParkedEvents>(parked->response);
  auto slot = state.try_acquire_slot(Pool::stream_sessions);
  if (!slot) return slot.error();
  // The page going away closes the upstream connection at once, not at the next event.
  auto channel = std::make_shared<EventChannel>(kStreamQueue);
  const CancelToken token = channel->consumer_gone().child();
  auto registration = state.register_operation(key, *id, token);
  if (!registration) return registration.error();

  auto pump = std::make_shared<EventPump>(
      EventPump{channel, {}, {}, events->used, events->extra, std::move(*slot), std::move(*registration)});
  auto resume = ht::read_open_body(
      events->body, token,
      ht::BodyReader{[pump](std::span<const std::uint8_t> chunk) { return pump->on_chunk(chunk); },
                     [pump](std::optional<ApiError> error) { pump->on_end(error); }});
  // Room in the queue resumes reading.
  channel->set_space_notify([resume] { resume(); });
  return StreamReply{channel};
}

Reply defer_with_vault_material(Context& ctx, bool secrets, std::optional<std::string> certificate,
                                MaterialRun run) {
  if ((secrets || certificate) && !has(ctx.session->capabilities, Capability::vault_secrets))
    return ErrorCode::forbidden;
  boost::asio::io_context* io = current_io_context();
  if (!io) return ErrorCode::busy;
  AgentState& state = ctx.state;
  return Deferred{[&state, io, origin = ctx.session->origin, secrets, certificate, run = std::move(run)](
                      CancelToken cancel, std::function<void(Reply)> done) {
    with_vault_material(state, *io, origin, secrets, certificate,
                        [&state, io, run, cancel, done](Result<VaultMaterial> material) {
                          if (!material) return done(material.error());
                          run(state, *io, std::move(*material), cancel, done);
                        });
  }};
}

Reply http_request(Context& ctx) {
  auto input = http_client::read_http_request_input(ctx.request.body);
  if (!input) return input.error();
  const bool secrets = http_client::needs_secrets(*input);
  std::optional<std::string> certificate = input->client_certificate;
  auto shared = std::make_shared<http_client::HttpRequestInput>(std::move(*input));
  return defer_with_vault_material(
      ctx, secrets, std::move(certificate),
      [key = ctx.session->digest, shared](AgentState& state, boost::asio::io_context& io, VaultMaterial material,
                                          const CancelToken& cancel, std::function<void(Reply)> done) {
        run_request(state, io, key, std::move(*shared), std::move(material), cancel, done);
      });
}

}  // namespace qf::server
