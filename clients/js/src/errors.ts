/**
 * Codes the client itself raises when no answer of the agent's own is at hand. They never collide
 * with the agent's codes, which travel in `{"error":{"code":…}}` bodies.
 */
export type ClientErrorCode =
  | "agent_unreachable"
  | "local_network_denied"
  | "not_paired"
  | "aborted"
  | "connection_lost"
  | "bad_response";

/** Every code the agent sends in its error envelope. */
export type AgentErrorCode =
  | "invalid_request"
  | "unsupported_capability"
  | "network_too_large"
  | "name_not_found"
  | "source_unavailable"
  | "client_certificate_invalid"
  | "secret_not_found"
  | "certificate_not_found"
  | "unauthorized"
  | "pairing_invalid"
  | "forbidden"
  | "target_denied"
  | "private_network_denied"
  | "certificate_host_denied"
  | "secret_host_denied"
  | "network_not_local"
  | "not_found"
  | "timeout"
  | "cancelled"
  | "revision_conflict"
  | "pairing_expired"
  | "request_too_large"
  | "response_too_large"
  | "busy"
  | "pairing_rate_limited"
  | "vault_corrupt"
  | "network_error"
  | "http2_unsupported"
  | "proxy_failed"
  | "proxy_auth_required"
  | "tls_certificate_invalid"
  | "tls_handshake_failed"
  | "websocket_handshake_failed"
  | "icmp_unavailable"
  | "dns_unavailable"
  | "tcp_unavailable"
  | "tls_unavailable"
  | "whois_unavailable"
  | "asn_unavailable"
  | "vault_unavailable"
  | "vault_key_unavailable"
  | "dns_timeout"
  | "vault_full";

const MESSAGES: Record<string, string> = {
  agent_unreachable:
    "The Quillforge Local Agent did not answer. Start it, and check that it allows this page's origin.",
  local_network_denied:
    "The browser blocked this page from reaching the agent on this computer. Allow local network access for this site.",
  not_paired: "No pairing grants this capability; pair again with it.",
  aborted: "The operation was aborted.",
  connection_lost: "The connection to the agent broke off.",
  bad_response: "The agent's answer was not what this client expected.",
  invalid_request: "The agent refused the request as malformed.",
  unsupported_capability: "A requested capability is unknown or repeated.",
  network_too_large: "The network is larger than a /22.",
  name_not_found: "The host name does not resolve.",
  source_unavailable: "No local interface has that source address.",
  client_certificate_invalid: "The client certificate or its key cannot be used.",
  secret_not_found: "A referenced secret does not exist.",
  certificate_not_found: "The named client certificate does not exist.",
  unauthorized: "The pairing has ended or expired; pair again.",
  pairing_invalid: "The pairing code is wrong or already used.",
  forbidden: "The agent refused this origin or capability.",
  target_denied: "The agent never contacts that address.",
  private_network_denied: "Private-network targets are switched off in the agent.",
  certificate_host_denied: "The client certificate is not allowed for that host.",
  secret_host_denied: "A referenced secret is not allowed for that host.",
  network_not_local: "The network is not one this computer is attached to.",
  not_found: "Nothing of that name or id.",
  timeout: "The operation timed out.",
  cancelled: "The operation was cancelled.",
  revision_conflict: "The document changed since the revision given.",
  pairing_expired: "The pairing code expired; a new one is shown.",
  request_too_large: "The request is too large.",
  response_too_large: "The response is too large.",
  busy: "The agent is busy with as many operations of this kind as it runs at once.",
  pairing_rate_limited: "Too many wrong pairing codes; wait a minute.",
  vault_corrupt: "A vault record is damaged.",
  network_error: "The network connection failed.",
  http2_unsupported: "The server does not speak HTTP/2.",
  proxy_failed: "The proxy failed.",
  proxy_auth_required: "The proxy asks for credentials.",
  tls_certificate_invalid: "The server's certificate is not trusted.",
  tls_handshake_failed: "The TLS handshake failed.",
  websocket_handshake_failed: "The WebSocket handshake failed.",
  icmp_unavailable: "ICMP is not available to the agent.",
  dns_unavailable: "The system resolver failed.",
  tcp_unavailable: "The connection failed for an unexpected reason.",
  tls_unavailable: "The connection failed for an unexpected reason.",
  whois_unavailable: "The WHOIS exchange failed for an unexpected reason.",
  asn_unavailable: "The ASN table cannot be read.",
  vault_unavailable: "The vault cannot be reached.",
  vault_key_unavailable: "The vault key cannot be opened.",
  dns_timeout: "The system resolver timed out.",
  vault_full: "The vault holds as many entries of this kind as it may.",
};

/**
 * The one error this client throws. `code` is the agent's wire code, or one of the client's own
 * (`ClientErrorCode`); `status` is the HTTP status of the agent's answer, 0 when there was none.
 */
export class AgentError extends Error {
  readonly code: AgentErrorCode | ClientErrorCode | (string & {});
  readonly status: number;

  constructor(code: AgentErrorCode | ClientErrorCode | (string & {}), status = 0, message?: string) {
    super(message ?? MESSAGES[code] ?? `The agent answered ${code}.`);
    this.name = "AgentError";
    this.code = code;
    this.status = status;
  }
}

/** A human sentence for a code, for pages that show their own texts beside it. */
export function describeError(code: string): string {
  return MESSAGES[code] ?? `The agent answered ${code}.`;
}
