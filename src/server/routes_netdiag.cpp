#include "server/routes_netdiag.hpp"

#include <memory>

#include "dns/resolver.hpp"
#include "state/state.hpp"
#include "tcp/connect.hpp"
#include "tls/inspect.hpp"
#include "whois/lookup.hpp"

namespace qf::server {
namespace {

// Takes a slot of `pool` ("busy" when none is free) and runs `work` on the blocking pool. The
// slot is given back as soon as the work has its reply.
Reply run_in_slot(Context& ctx, Pool pool, std::function<Reply(const CancelToken&)> work) {
  auto slot = ctx.state.try_acquire_slot(pool);
  if (!slot) return slot.error();
  auto held = std::make_shared<SlotGuard>(std::move(*slot));
  return run_blocking(ctx.state, [held, work = std::move(work)](const CancelToken& cancel) {
    Reply reply = work(cancel);
    held->release();
    return reply;
  });
}

template <class T>
Reply json_or_error(const Result<T>& result) {
  if (!result) return result.error();
  return to_json(*result);
}

}  // namespace

net::TargetCheck target_check(const AgentState& state) {
  return [&state](const IpAddress& address, std::uint16_t port) { return state.check_target(address, port); };
}

Reply dns_lookup(Context& ctx) {
  auto request = dns::parse_dns_lookup_request(ctx.request.body);
  if (!request) return request.error();
  return run_in_slot(ctx, Pool::dns_lookups, [request = std::move(*request)](const CancelToken& cancel) {
    return json_or_error(dns::lookup(request, cancel));
  });
}

Reply tcp_connect(Context& ctx) {
  auto request = tcp::parse_tcp_connect_request(ctx.request.body);
  if (!request) return request.error();
  return run_in_slot(ctx, Pool::tcp_connects,
                     [request = std::move(*request), check = target_check(ctx.state)](const CancelToken& cancel) {
                       return json_or_error(tcp::connect(request, check, cancel));
                     });
}

Reply tls_inspect(Context& ctx) {
  auto request = tls::parse_tls_inspect_request(ctx.request.body);
  if (!request) return request.error();
  return run_in_slot(ctx, Pool::tls_inspections,
                     [request = std::move(*request), check = target_check(ctx.state)](const CancelToken& cancel) {
                       return json_or_error(tls::inspect(request, check, cancel));
                     });
}

Reply whois_lookup(Context& ctx) {
  auto request = whois::parse_whois_lookup_request(ctx.request.body);
  if (!request) return request.error();
  return run_in_slot(ctx, Pool::whois_lookups,
                     [request = std::move(*request), check = target_check(ctx.state)](const CancelToken& cancel) {
                       return json_or_error(whois::lookup(request, check, cancel));
                     });
}

}  // namespace qf::server
