#include "server/routes.hpp"

#include <array>

#include "server/frame.hpp"
#include "server/routes_netdiag.hpp"
#include "server/routes_scan.hpp"
#include "server/routes_asn.hpp"
#include "server/routes_http.hpp"
#include "server/routes_icmp.hpp"
#include "server/routes_vault.hpp"
#include "server/routes_ws.hpp"
#include "state/state.hpp"

namespace qf::server {
namespace {

using enum Capability;

// Every route of the local API. Paths match exactly.
const std::array kRoutes = {
    Route{"GET", "/v1/info", false, std::nullopt, false, &info},
    Route{"POST", "/v1/pair", false, std::nullopt, true, &pair},
    Route{"DELETE", "/v1/session", true, std::nullopt, false, &end_session},
    Route{"POST", "/v1/http/request", true, http_request, true, &server::http_request},
    Route{"POST", "/v1/http/cancel", true, http_request, true, &cancel_operation},
    Route{"POST", "/v1/sse/stream", true, sse_stream, true, &server::sse_stream},
    Route{"POST", "/v1/ws/connect", true, websocket_connect, true, &ws_connect},
    Route{"POST", "/v1/ws/send", true, websocket_connect, true, &ws_send},
    Route{"POST", "/v1/ws/close", true, websocket_connect, true, &ws_close},
    Route{"POST", "/v1/icmp/trace", true, icmp_trace, true, &icmp_trace_start},
    Route{"POST", "/v1/icmp/snapshot", true, icmp_trace, true, &icmp_trace_snapshot},
    Route{"POST", "/v1/icmp/cancel", true, icmp_trace, true, &icmp_trace_cancel},
    Route{"POST", "/v1/icmp/mtu", true, icmp_trace, true, &icmp_mtu_search},
    Route{"GET", "/v1/icmp/interfaces", true, icmp_trace, false, &icmp_interfaces},
    Route{"POST", "/v1/dns/lookup", true, dns_lookup, true, &server::dns_lookup},
    Route{"POST", "/v1/tcp/connect", true, tcp_connect, true, &server::tcp_connect},
    Route{"POST", "/v1/tls/inspect", true, tls_inspect, true, &server::tls_inspect},
    Route{"POST", "/v1/whois/lookup", true, whois_lookup, true, &server::whois_lookup},
    Route{"POST", "/v1/asn/lookup", true, asn_lookup, true, &server::asn_lookup},
    Route{"POST", "/v1/scan/ports", true, port_scan, true, &scan_ports},
    Route{"GET", "/v1/scan/networks", true, network_scan, false, &list_scan_networks},
    Route{"POST", "/v1/scan/network", true, network_scan, true, &scan_network},
    Route{"GET", "/v1/vault/documents", true, vault_data, false, &vault_list_documents},
    Route{"POST", "/v1/vault/document/read", true, vault_data, true, &vault_read_document},
    Route{"POST", "/v1/vault/document/write", true, vault_data, true, &vault_write_document, "data"},
    Route{"POST", "/v1/vault/document/delete", true, vault_data, true, &vault_delete_document},
    Route{"GET", "/v1/vault/secrets", true, vault_secrets, false, &vault_list_secrets},
    Route{"POST", "/v1/vault/secret/write", true, vault_secrets, true, &vault_write_secret},
    Route{"POST", "/v1/vault/secret/delete", true, vault_secrets, true, &vault_delete_secret},
    Route{"GET", "/v1/vault/certificates", true, vault_secrets, false, &vault_list_certificates},
    Route{"POST", "/v1/vault/certificate/write", true, vault_secrets, true, &vault_write_certificate},
    Route{"POST", "/v1/vault/certificate/delete", true, vault_secrets, true, &vault_delete_certificate},
};

OrderedJson capability_list(const CapabilitySet& set) {
  OrderedJson list = OrderedJson::array();
  for (std::size_t i = 0; i < kCapabilityCount; ++i)
    if (set.test(i)) list.push_back(kCapabilityNames[i]);
  return list;
}

}  // namespace

std::span<const Route> routes() { return kRoutes; }

Reply info(Context& ctx) {
  // The constant members are serialised once; the two switches are written per call.
  static const std::string head = [] {
    OrderedJson body;
    body["protocolVersion"] = 1;
    body["features"] = {"http.options", "http.client_certificates", "http.cookies"};
    body["version"] = kAgentVersion;
    body["capabilities"] = capability_list(CapabilitySet().set());
    std::string text = dump_json(body);
    text.back() = ',';
    return text;
  }();
  static const std::string limits = dump_json(OrderedJson{
      {"maxRequestBodyBytes", 1048576}, {"maxResponseBodyBytes", 16777216}, {"maxTimeoutMs", 120000}});
  std::string body;
  body.reserve(head.size() + limits.size() + 64);
  body += head;
  body += ctx.state.allow_private() ? R"("privateNetworkAllowed":true,)" : R"("privateNetworkAllowed":false,)";
  body += ctx.state.vault_available() ? R"("vaultAvailable":true,)" : R"("vaultAvailable":false,)";
  body += R"("limits":)";
  body += limits;
  body += '}';
  return RawJsonReply{200, std::move(body)};
}

Reply pair(Context& ctx) {
  ObjectReader reader(ctx.request.body);
  auto code = reader.required<std::string>("code");
  auto names = reader.required<std::vector<std::string>>("capabilities");
  if (auto done = reader.finish(); !done) return done.error();

  CapabilitySet requested;
  if (names.empty()) return ErrorCode::unsupported_capability;
  for (const auto& name : names) {
    auto cap = capability_from_name(name);
    if (!cap || has(requested, *cap)) return ErrorCode::unsupported_capability;
    requested.set(static_cast<std::size_t>(*cap));
  }

  auto paired = ctx.state.pair(code, requested, ctx.request.origin);
  if (!paired) return paired.error();
  OrderedJson body;
  body["token"] = paired->token;
  body["capabilities"] = capability_list(paired->capabilities);
  body["expiresAt"] = format_rfc3339(paired->expires_at);
  return body;
}

Reply end_session(Context& ctx) {
  ctx.state.revoke_session(ctx.session->digest);
  return EmptyReply{};
}

Reply cancel_operation(Context& ctx) {
  ObjectReader reader(ctx.request.body);
  auto id_text = reader.required<std::string>("id");
  if (auto done = reader.finish(); !done) return done.error();
  auto id = parse_uuid(id_text);
  if (!id) return ErrorCode::invalid_request;
  if (auto cancelled = ctx.state.cancel_operation(ctx.session->digest, *id); !cancelled) return cancelled.error();
  return EmptyReply{};
}

Reply run_blocking(AgentState& state, std::function<Reply(const CancelToken&)> work, bool ends_with_client) {
  Deferred deferred{[&state, work = std::move(work)](CancelToken cancel, std::function<void(Reply)> done) {
    auto shared_done = std::make_shared<std::function<void(Reply)>>(std::move(done));
    bool queued = state.blocking_pool().submit(
        [work, cancel, shared_done] { (*shared_done)(work(cancel)); });
    if (!queued) (*shared_done)(ApiError{ErrorCode::busy});
  }};
  deferred.ends_with_client = ends_with_client;
  return deferred;
}

}  // namespace qf::server
