#include "server/routes_ws.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/event_channel.hpp"
#include "server/routes_http.hpp"
#include "state/state.hpp"
#include "websocket/session.hpp"

namespace qf::server {
namespace {

// Events and commands each wait beyond this many queued entries.
constexpr std::size_t kSessionQueue = 16;

// What a session holds until it ends.
struct Held {
  SlotGuard slot;
  OperationGuard registration;
};

// From the slot onwards, on the connection's context.
void connect(AgentState& state, boost::asio::io_context& io, const SessionKey& key, websocket::ConnectInput input,
             VaultMaterial material, const CancelToken& shutdown, std::function<void(Reply)> done) {
  auto slot = state.try_acquire_slot(Pool::stream_sessions);
  if (!slot) return done(slot.error());
  const Uuid id = input.id;
  const CancelToken token = shutdown.child();
  auto registration = state.register_operation(key, id, token);
  if (!registration) return done(registration.error());
  auto prepared = websocket::prepare_connect(std::move(input), material.secrets ? &*material.secrets : nullptr,
                                             material.certificate ? &*material.certificate : nullptr);
  if (!prepared) return done(prepared.error());

  auto held = std::make_shared<Held>(Held{std::move(*slot), std::move(*registration)});
  const websocket::Environment env{io, state.blocking_pool(),
                                   [&state](const IpAddress& a, std::uint16_t p) { return state.check_target(a, p); }};
  websocket::open_session(env, std::move(*prepared), token, [&state, key, id, token, held, done](
                                                                 Result<websocket::Opening> opening) {
    if (!opening) return done(opening.error());
    auto events = std::make_shared<EventChannel>(kSessionQueue);
    if (!opening->session) {
      *held = Held{};
      events->finish_with(opening->event);
      return done(StreamReply{events});
    }
    auto commands = std::make_shared<websocket::CommandQueue>(kSessionQueue);
    state.put_ws_session(key, id, commands);
    events->push(opening->event);
    // The session is gone from the tables before its last event reaches the page.
    websocket::run_session(opening->session, events, commands, token,
                           [&state, key, id, commands, held, events](std::optional<OrderedJson> last) {
                             state.remove_ws_session(key, id, commands);
                             *held = Held{};
                             if (last)
                               events->finish_with(*last);
                             else
                               events->finish();
                           });
    done(StreamReply{events});
  });
}

// The answer to a queued command: known at once when the queue had room, else when the pump makes
// room, perhaps before the server asks for it.
struct CommandAnswer {
  std::mutex mu;
  std::optional<Reply> reply;
  std::function<void(Reply)> done;
};

// Queues `command` on the caller's session `id`: 204 once queued, "not_found" for no open session,
// "busy" when the session already holds as much as it may. A command that finds room is answered
// directly; only one that waits for room is answered later.
Reply queue_command(Context& ctx, const Uuid& id, websocket::Command command) {
  auto commands = ctx.state.find_ws_session(ctx.session->digest, id);
  if (!commands || commands->closed()) return ErrorCode::not_found;
  auto answer = std::make_shared<CommandAnswer>();
  using Admission = websocket::CommandQueue::Admission;
  commands->push(std::move(command), [answer](Admission admission) {
    Reply reply = admission == Admission::queued ? Reply(EmptyReply{})
                                                 : Reply(admission == Admission::busy ? ErrorCode::busy
                                                                                      : ErrorCode::not_found);
    std::function<void(Reply)> done;
    {
      std::lock_guard lock(answer->mu);
      if (!answer->done) {
        answer->reply.emplace(std::move(reply));
        return;
      }
      done = std::move(answer->done);
    }
    done(std::move(reply));
  });
  {
    std::lock_guard lock(answer->mu);
    if (answer->reply) return std::move(*answer->reply);
  }
  return Deferred{[answer](CancelToken, std::function<void(Reply)> done) {
    std::optional<Reply> reply;
    {
      std::lock_guard lock(answer->mu);
      if (!answer->reply) {
        answer->done = std::move(done);
        return;
      }
      reply = std::move(answer->reply);
    }
    done(std::move(*reply));
  }};
}

}  // namespace

Reply ws_connect(Context& ctx) {
  auto input = websocket::read_connect_input(ctx.request.body);
  if (!input) return input.error();
  const bool secrets = websocket::needs_secrets(*input);
  std::optional<std::string> certificate = input->client_certificate;
  auto shared = std::make_shared<websocket::ConnectInput>(std::move(*input));
  return defer_with_vault_material(
      ctx, secrets, std::move(certificate),
      [key = ctx.session->digest, shared](AgentState& state, boost::asio::io_context& io, VaultMaterial material,
                                          const CancelToken& shutdown, std::function<void(Reply)> done) {
        connect(state, io, key, std::move(*shared), std::move(material), shutdown, done);
      });
}

Reply ws_send(Context& ctx) {
  auto input = websocket::read_send_input(ctx.request.body);
  if (!input) return input.error();
  websocket::Command command;
  command.kind = websocket::Command::Kind::send;
  command.binary = input->binary;
  command.payload = std::move(input->payload);
  return queue_command(ctx, input->id, std::move(command));
}

Reply ws_close(Context& ctx) {
  auto input = websocket::read_close_input(ctx.request.body);
  if (!input) return input.error();
  websocket::Command command;
  command.kind = websocket::Command::Kind::close;
  command.code = input->code;
  command.reason = std::move(input->reason);
  return queue_command(ctx, input->id, std::move(command));
}

}  // namespace qf::server
