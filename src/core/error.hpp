// Error values shared by every module: one code table with its HTTP statuses.
#pragma once

#include <expected>
#include <string_view>

namespace qf {

// Every error the local API can answer with. The order follows the status table.
enum class ErrorCode {
  invalid_request,
  unsupported_capability,
  network_too_large,
  name_not_found,
  source_unavailable,
  client_certificate_invalid,
  secret_not_found,
  certificate_not_found,
  transfer_file_invalid,
  transfer_password_invalid,
  transfer_password_weak,
  unauthorized,
  pairing_invalid,
  forbidden,
  target_denied,
  private_network_denied,
  certificate_host_denied,
  secret_host_denied,
  network_not_local,
  not_found,
  timeout,
  cancelled,
  revision_conflict,
  pairing_expired,
  request_too_large,
  response_too_large,
  busy,
  pairing_rate_limited,
  vault_corrupt,
  network_error,
  http2_unsupported,
  proxy_failed,
  proxy_auth_required,
  tls_certificate_invalid,
  tls_handshake_failed,
  websocket_handshake_failed,
  icmp_unavailable,
  dns_unavailable,
  tcp_unavailable,
  tls_unavailable,
  whois_unavailable,
  asn_unavailable,
  vault_unavailable,
  vault_key_unavailable,
  dns_timeout,
  vault_full,
};

// The wire text of a code ("invalid_request", ...).
std::string_view error_text(ErrorCode code);
// The HTTP status answered with a code.
int error_status(ErrorCode code);

struct ApiError {
  ErrorCode code;
  // The status answered instead of the code's own; 0 for the code's own. Routing answers
  // "invalid_request" with 404 and 405.
  int status_override = 0;

  std::string_view text() const { return error_text(code); }
  int status() const { return status_override ? status_override : error_status(code); }
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using Result = std::expected<T, ApiError>;

// Shorthand for returning an error from a function whose type is Result<T>.
inline std::unexpected<ApiError> fail(ErrorCode code) { return std::unexpected(ApiError{code}); }

}  // namespace qf
