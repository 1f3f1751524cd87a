#include "server/routes_scan.hpp"

#include <memory>

#include "core/event_channel.hpp"
#include "net/host.hpp"
#include "platform/interfaces.hpp"
#include "scan/network_scan.hpp"
#include "scan/port_scan.hpp"
#include "server/routes_netdiag.hpp"
#include "state/state.hpp"

namespace qf::server {
namespace {

constexpr std::size_t kEventQueue = 64;

using ScanTask = std::function<void(const CancelToken&, const scan::EventSink&)>;

// Runs a scan as a stream. On the blocking pool: `prepare` makes the checks that may block and
// returns the task; then a scan slot is taken, the operation registered and the stream answered,
// and the task runs on the same thread. The slot and the registration are given back before the
// stream's last event is released, so a page that read "end" can start the next scan at once.
Reply stream_scan(Context& ctx, const Uuid& id, std::function<Result<ScanTask>()> prepare) {
  AgentState& state = ctx.state;
  const SessionKey session = ctx.session->digest;
  return Deferred{[&state, session, id, prepare = std::move(prepare)](CancelToken shutdown,
                                                                     std::function<void(Reply)> done) {
    auto answer = std::make_shared<std::function<void(Reply)>>(std::move(done));
    const bool queued = state.blocking_pool().submit([&state, session, id, prepare, shutdown, answer] {
      auto task = prepare();
      if (!task) return (*answer)(task.error());
      auto slot = state.try_acquire_slot(Pool::scans);
      if (!slot) return (*answer)(slot.error());
      const CancelToken cancel = shutdown.child();
      auto registration = state.register_operation(session, id, cancel);
      if (!registration) return (*answer)(registration.error());
      auto events = std::make_shared<EventChannel>(kEventQueue);
      // A page that goes away stops the scan at once; its last events then go nowhere.
      const auto page_gone = events->consumer_gone().on_cancel([cancel] { cancel.cancel(); });
      (*answer)(StreamReply{events});
      (*task)(cancel, [&events](const OrderedJson& event) { return events->push(event); });
      { [[maybe_unused]] OperationGuard ended = std::move(*registration); }
      slot->release();
      events->finish();
    });
    if (!queued) (*answer)(ApiError{ErrorCode::busy});
  }};
}

}  // namespace

Reply scan_ports(Context& ctx) {
  auto parsed = scan::parse_port_scan_request(ctx.request.body);
  if (!parsed) return parsed.error();
  auto request = std::make_shared<const scan::PortScanRequest>(std::move(*parsed));
  AgentState& state = ctx.state;
  return stream_scan(ctx, request->id, [&state, request]() -> Result<ScanTask> {
    auto address = net::resolve_host(request->host);
    if (!address) return std::unexpected(address.error());
    if (auto allowed = state.check_target(*address, 0); !allowed) return std::unexpected(allowed.error());
    return ScanTask{[&state, request, address = *address](const CancelToken& cancel, const scan::EventSink& emit) {
      scan::run_port_scan(*request, address, target_check(state), cancel, emit);
    }};
  });
}

Reply list_scan_networks(Context& ctx) {
  return run_blocking(ctx.state, [](const CancelToken&) -> Reply {
    auto interfaces = platform::list_interfaces();
    if (!interfaces) return interfaces.error();
    return scan::to_json(scan::local_networks(*interfaces));
  });
}

Reply scan_network(Context& ctx) {
  auto parsed = scan::parse_network_scan_request(ctx.request.body);
  if (!parsed) return parsed.error();
  auto request = std::make_shared<const scan::NetworkScanRequest>(std::move(*parsed));
  AgentState& state = ctx.state;
  return stream_scan(ctx, request->id, [&state, request]() -> Result<ScanTask> {
    auto interfaces = platform::list_interfaces();
    if (!interfaces) return fail(ErrorCode::network_not_local);
    const auto networks = scan::local_networks(*interfaces);
    if (std::none_of(networks.begin(), networks.end(),
                     [&](const scan::LocalNetwork& local) { return local.network().covers(request->network); }))
      return fail(ErrorCode::network_not_local);
    const auto first = scan::host_addresses(request->network).front();
    if (auto allowed = state.check_target(scan::ipv4_address(first), 0); !allowed)
      return std::unexpected(allowed.error());
    std::vector<IpAddress> own;
    for (const auto& entry : *interfaces)
      if (!entry.address.v6) own.push_back(entry.address);
    return ScanTask{[&state, request, own = std::move(own)](const CancelToken& cancel, const scan::EventSink& emit) {
      scan::run_network_sweep(*request, own, target_check(state), scan::system_probes(), state.blocking_pool(),
                              cancel, emit);
    }};
  });
}

}  // namespace qf::server
