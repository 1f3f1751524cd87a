#include "server/routes_icmp.hpp"

#include <memory>

#include "icmp/mtu.hpp"
#include "icmp/request.hpp"
#include "icmp/trace.hpp"
#include "platform/icmp_probe.hpp"
#include "platform/interfaces.hpp"
#include "state/state.hpp"

namespace qf::server {
namespace {

struct Destination {
  IpAddress target;
  std::optional<icmp::Source> source;
};

// Resolves the target, applies the target policy, checks that ICMP of its family is available
// and finds the source on this host. Blocks.
Result<Destination> prepare(const AgentState& state, const std::string& target,
                            const std::optional<icmp::SourcePair>& pair) {
  auto address = icmp::resolve_target(target);
  if (!address) return std::unexpected(address.error());
  if (auto allowed = state.check_target(*address, 0); !allowed) return std::unexpected(allowed.error());
  if (!platform::IcmpSocket::available(address->v6)) return fail(ErrorCode::icmp_unavailable);
  Destination out{*address, std::nullopt};
  if (pair) {
    auto source = icmp::resolve_source(*pair, address->v6);
    if (!source) return std::unexpected(source.error());
    out.source = std::move(*source);
  }
  return out;
}

Result<std::shared_ptr<icmp::TraceSession>> find_session_trace(Context& ctx, const Uuid& id) {
  auto entry = ctx.state.find_trace(ctx.session->digest, id);
  if (!entry) return std::unexpected(entry.error());
  auto trace = std::dynamic_pointer_cast<icmp::TraceSession>(*entry);
  if (!trace) return fail(ErrorCode::not_found);
  return trace;
}

}  // namespace

Reply icmp_trace_start(Context& ctx) {
  auto request = icmp::parse_trace_start(ctx.request.body);
  if (!request) return request.error();
  AgentState& state = ctx.state;
  return run_blocking(state, [&state, key = ctx.session->digest, request = std::move(*request)](const CancelToken&) -> Reply {
    auto destination = prepare(state, request.target, request.source);
    if (!destination) return destination.error();
    icmp::TraceConfig config{request.id,          destination->target, request.target,        destination->source,
                             request.resolve_names, request.interval,  request.timeout,       request.payload_bytes,
                             request.max_hops};
    auto trace = std::make_shared<icmp::TraceSession>(std::move(config), CancelToken());
    if (auto admitted = state.try_start_trace(key, request.id, trace, trace->cancel_token()); !admitted)
      return admitted.error();
    if (!trace->start()) {
      state.remove_trace(key, request.id);
      return ErrorCode::busy;
    }
    return trace->snapshot();
  });
}

Reply icmp_trace_snapshot(Context& ctx) {
  auto id = icmp::parse_id_request(ctx.request.body);
  if (!id) return id.error();
  auto trace = find_session_trace(ctx, *id);
  if (!trace) return trace.error();
  return (*trace)->snapshot();
}

Reply icmp_trace_cancel(Context& ctx) {
  auto id = icmp::parse_id_request(ctx.request.body);
  if (!id) return id.error();
  if (auto cancelled = ctx.state.cancel_operation(ctx.session->digest, *id); !cancelled) return cancelled.error();
  if (auto trace = find_session_trace(ctx, *id)) (*trace)->mark_stopping();
  return EmptyReply{};
}

Reply icmp_mtu_search(Context& ctx) {
  auto request = icmp::parse_mtu_search(ctx.request.body);
  if (!request) return request.error();
  AgentState& state = ctx.state;
  // A page that goes away stops its search, which gives back its share of the ICMP operations.
  return run_blocking(
      state,
      [&state, request = std::move(*request)](const CancelToken& cancel) -> Reply {
        auto destination = prepare(state, request.target, request.source);
        if (!destination) return destination.error();
        auto admitted = state.try_start_mtu_search();
        if (!admitted) return admitted.error();
        auto outcome = icmp::run_mtu_search(destination->target, destination->source, request.timeout, cancel);
        if (!outcome) return outcome.error();
        return icmp::to_json(
            icmp::MtuSearchResult{destination->target, request.target, destination->source, *outcome});
      },
      /*ends_with_client=*/true);
}

Reply icmp_interfaces(Context& ctx) {
  return run_blocking(ctx.state, [](const CancelToken&) -> Reply {
    auto list = platform::list_interfaces();
    if (!list) return ErrorCode::icmp_unavailable;
    OrderedJson entries = OrderedJson::array();
    for (const auto& entry : *list)
      entries.push_back(OrderedJson{{"name", entry.name}, {"address", entry.address.to_string()}});
    return OrderedJson{{"interfaces", std::move(entries)}};
  });
}

}  // namespace qf::server
