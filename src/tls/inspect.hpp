// TLS inspection: one handshake with a host the page names that accepts any certificate chain,
// the negotiated version and suite, a summary of each presented certificate, and a separate
// web-PKI verdict on the chain. No application data is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/ip_address.hpp"
#include "core/json.hpp"
#include "net/host.hpp"
#include "tcp/connect.hpp"
#include "tls/certificate.hpp"

struct x509_st;

namespace qf::tls {

inline constexpr std::size_t kMaxInspectedCertificates = 16;

// The same members and rules as a TCP connect; the host must also be usable as a server name.
using TlsInspectRequest = tcp::TcpConnectRequest;

// Reads {"host", "port": 1..65535, "timeoutMs": 200..10000}; a host that fails the host rules or
// is no usable server name, and anything else amiss, is "invalid_request".
Result<TlsInspectRequest> parse_tls_inspect_request(const Json& body);

enum class InspectStatus { ok, handshake_failed, timeout, refused, unreachable };

struct TlsInspectResult {
  std::string host;
  std::uint16_t port = 0;
  IpAddress address;
  InspectStatus status = InspectStatus::timeout;
  std::int64_t elapsed_ms = 0;
  // Set only when the status is ok.
  std::string protocol;
  std::string cipher;
  bool trusted = false;
  std::vector<CertificateSummary> certificates;
};

// Resolves the host, applies `check`, connects and shakes hands within `request.timeout` of the
// connect's start. Timeouts, refusals, unreachable hosts and failed handshakes are results; a
// connect error of another kind is "tls_unavailable". Blocks: run it on the blocking pool.
Result<TlsInspectResult> inspect(const TlsInspectRequest& request, const net::TargetCheck& check,
                                 const CancelToken& cancel);

// The web-PKI verdict on a presented chain (leaf first, the rest as intermediates) against the
// built-in roots for `host` (a DNS name or an IP address) as a TLS server, at `at` (now when absent).
bool chain_trusted(std::span<x509_st* const> chain, const std::string& host, std::optional<std::time_t> at = {});

OrderedJson to_json(const TlsInspectResult& result);

}  // namespace qf::tls
