#include "core/error.hpp"

namespace qf {
namespace {

struct Row {
  std::string_view text;
  int status;
};

// Indexed by ErrorCode.
constexpr Row kRows[] = {
    {"invalid_request", 400},
    {"unsupported_capability", 400},
    {"network_too_large", 400},
    {"name_not_found", 400},
    {"source_unavailable", 400},
    {"client_certificate_invalid", 400},
    {"secret_not_found", 400},
    {"certificate_not_found", 400},
    {"transfer_file_invalid", 400},
    {"transfer_password_invalid", 400},
    {"transfer_password_weak", 400},
    {"unauthorized", 401},
    {"pairing_invalid", 401},
    {"forbidden", 403},
    {"target_denied", 403},
    {"private_network_denied", 403},
    {"certificate_host_denied", 403},
    {"secret_host_denied", 403},
    {"network_not_local", 403},
    {"not_found", 404},
    {"timeout", 408},
    {"cancelled", 409},
    {"revision_conflict", 409},
    {"pairing_expired", 410},
    {"request_too_large", 413},
    {"response_too_large", 413},
    {"busy", 429},
    {"pairing_rate_limited", 429},
    {"vault_corrupt", 500},
    {"network_error", 502},
    {"http2_unsupported", 502},
    {"proxy_failed", 502},
    {"proxy_auth_required", 502},
    {"tls_certificate_invalid", 502},
    {"tls_handshake_failed", 502},
    {"websocket_handshake_failed", 502},
    {"icmp_unavailable", 503},
    {"dns_unavailable", 503},
    {"tcp_unavailable", 503},
    {"tls_unavailable", 503},
    {"whois_unavailable", 503},
    {"asn_unavailable", 503},
    {"vault_unavailable", 503},
    {"vault_key_unavailable", 503},
    {"dns_timeout", 504},
    {"vault_full", 507},
};
static_assert(std::size(kRows) == static_cast<std::size_t>(ErrorCode::vault_full) + 1);

}  // namespace

std::string_view error_text(ErrorCode code) { return kRows[static_cast<std::size_t>(code)].text; }
int error_status(ErrorCode code) { return kRows[static_cast<std::size_t>(code)].status; }

}  // namespace qf
