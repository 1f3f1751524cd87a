// The agent's request and answer documents, member for member as they travel on the wire.
// Members the client fills in itself (operation ids, empty lists) are optional here.

/** The thirteen capabilities, in the agent's canonical order. */
export const CAPABILITIES = [
  "http.request",
  "icmp.trace",
  "dns.lookup",
  "tcp.connect",
  "tls.inspect",
  "whois.lookup",
  "asn.lookup",
  "vault.data",
  "vault.secrets",
  "sse.stream",
  "websocket.connect",
  "port.scan",
  "network.scan",
] as const;

export type Capability = (typeof CAPABILITIES)[number];

export interface AgentInfo {
  protocolVersion: number;
  features: string[];
  version: string;
  capabilities: Capability[];
  privateNetworkAllowed: boolean;
  vaultAvailable: boolean;
  limits: { maxRequestBodyBytes: number; maxResponseBodyBytes: number; maxTimeoutMs: number };
}

export interface PairResponse {
  token: string;
  capabilities: Capability[];
  expiresAt: string;
}

export interface HeaderEntry {
  name: string;
  value: string;
}

export interface Cookie {
  name: string;
  value: string;
  domain: string;
  path: string;
  hostOnly?: boolean;
  secure?: boolean;
  httpOnly?: boolean;
  sameSite?: string;
  /** Unix seconds; absent for a session cookie; 0 marks a removal. */
  expires?: number;
}

export interface ProxyInput {
  url: string;
  username?: string;
  password?: string;
  bypass?: string[];
}

// ---- http.request, sse.stream ----

export interface HttpRequestInput {
  /** The operation id (a UUID); made up when absent. */
  id?: string;
  method: string;
  url: string;
  headers?: HeaderEntry[];
  /** The body in Base64 (see `bodyToBase64`); "" when absent. */
  bodyBase64?: string;
  /** 1 to 120000; 30000 when absent. */
  timeoutMs?: number;
  /** Follow 301, 302, 303, 307 and 308; true when absent. */
  followRedirects?: boolean;
  basicAuth?: { username: string; password: string } | null;
  verifyTls?: boolean;
  httpVersion?: "auto" | "http1" | "http2";
  proxy?: ProxyInput | null;
  clientCertificate?: string | null;
  cookies?: Cookie[] | null;
  streamEvents?: boolean;
}

export interface HttpTimings {
  dnsMs: number;
  connectMs: number;
  tlsMs: number | null;
  firstByteMs: number;
  downloadMs: number;
}

export interface TlsFacts {
  protocol: string;
  cipher: string;
  verified: boolean;
}

export interface HttpResponseResult {
  status: number;
  statusText: string;
  url: string;
  headers: HeaderEntry[];
  bodyBase64: string;
  elapsedMs: number;
  httpVersion: string;
  remoteAddress: string;
  timings: HttpTimings;
  redirects: number;
  tls: TlsFacts | null;
  cookies?: Cookie[];
  stream?: "sse";
}

export type SseEvent =
  | { type: "event"; event: string; data: string; id?: string; retry?: number }
  | { type: "end" }
  | { type: "error"; code: string };

// ---- icmp.trace ----

export interface TraceStartRequest {
  id?: string;
  target: string;
  intervalMs: number;
  payloadBytes: number;
  maxHops: number;
  timeoutMs: number;
  resolveNames: boolean;
  sourceAddress?: string | null;
  sourceInterface?: string | null;
}

export interface HopRow {
  hop: number;
  address: string | null;
  name: string | null;
  sent: number;
  received: number;
  lossPercent: number;
  lastMs: number | null;
  bestMs: number | null;
  avgMs: number | null;
  worstMs: number | null;
  stdevMs: number | null;
  jitterMs: number | null;
  status: string | null;
}

export interface TraceSnapshot {
  id: string;
  state: "tracing" | "stopping" | "idle";
  target: string;
  targetInput: string;
  sourceAddress: string | null;
  sourceInterface: string | null;
  hops: HopRow[];
}

export interface MtuSearchRequest {
  target: string;
  timeoutMs: number;
  sourceAddress?: string | null;
  sourceInterface?: string | null;
}

export interface MtuResult {
  target: string;
  targetInput: string;
  status: "found" | "inconclusive" | "below_minimum";
  mtu: number | null;
  payloadBytes: number | null;
  atCeiling: boolean;
  minimumMtu: number | null;
  sourceAddress: string | null;
  sourceInterface: string | null;
}

export interface InterfaceList {
  interfaces: { name: string; address: string }[];
}

// ---- dns, tcp, tls, whois, asn ----

export type DnsType = "A" | "AAAA" | "CNAME" | "MX" | "NS" | "TXT" | "SOA" | "PTR";

export interface DnsLookupRequest {
  name: string;
  type: DnsType;
}

export interface DnsRecord {
  name: string;
  type: DnsType;
  ttl: number;
  data: string;
  preference: number | null;
}

export interface DnsLookupResult {
  name: string;
  type: DnsType;
  status: "noerror" | "nodata" | "nxdomain";
  records: DnsRecord[];
}

export interface TcpConnectRequest {
  host: string;
  port: number;
  timeoutMs: number;
}

export type ConnectStatus = "open" | "refused" | "unreachable" | "timeout";

export interface TcpConnectResult {
  host: string;
  port: number;
  address: string;
  status: ConnectStatus;
  elapsedMs: number;
}

export type TlsInspectRequest = TcpConnectRequest;

export interface CertificateSummary {
  subject: string;
  issuer: string;
  notBefore: string | null;
  notAfter: string | null;
  sha256: string;
}

export interface TlsInspectResult {
  host: string;
  port: number;
  address: string;
  status: "ok" | "handshake_failed" | "timeout" | "refused" | "unreachable";
  elapsedMs: number;
  protocol: string | null;
  cipher: string | null;
  trusted: boolean | null;
  certificates: CertificateSummary[];
}

export interface WhoisLookupRequest {
  query: string;
  server: string;
  timeoutMs: number;
}

export interface WhoisLookupResult {
  query: string;
  server: string;
  port: number;
  address: string;
  status: "ok" | "timeout" | "refused" | "unreachable";
  elapsedMs: number;
  truncated: boolean;
  text: string;
}

export interface AsnLookupRequest {
  query: string;
}

export interface AsnLookupResult {
  query: string;
  address: string;
  prefix: string | null;
  asn: number | null;
  name: string;
  status: "found" | "not_found" | "reserved";
  covers: boolean;
}

// ---- port.scan, network.scan ----

export interface PortScanRequest {
  id?: string;
  host: string;
  /** Ranges [from, to], 1 ≤ from ≤ to ≤ 65535. */
  ports: [number, number][];
  parallel?: number;
  timeoutMs: number;
}

export interface ScanCounts {
  done: number;
  open: number;
  closed: number;
  filtered: number;
  other: number;
}

export type PortScanEvent =
  | { type: "start"; address: string; total: number }
  | {
      type: "port";
      port: number;
      status: "open" | "closed" | "filtered" | "unreachable" | "denied" | "error";
      elapsedMs: number;
    }
  | ({ type: "progress" } & ScanCounts)
  | ({ type: "end"; elapsedMs: number; stopped: boolean } & ScanCounts)
  | { type: "error"; code: string };

export interface NetworkScanRequest {
  id?: string;
  network: string;
  ports: number[];
  timeoutMs: number;
  resolveNames: boolean;
}

export type NetworkScanEvent =
  | { type: "start"; network: string; total: number }
  | {
      type: "host";
      address: string;
      name?: string;
      mac?: string;
      rttMs?: number;
      openPorts: number[];
      via: ("icmp" | "tcp" | "arp")[];
      thisComputer: boolean;
    }
  | { type: "progress"; done: number; found: number }
  | { type: "end"; done: number; found: number; elapsedMs: number; stopped: boolean }
  | { type: "error"; code: string };

export interface NetworkList {
  networks: { interface: string; address: string; network: string; prefix: number }[];
}

// ---- vault.data, vault.secrets ----

export interface DocumentInfo {
  name: string;
  revision: number;
  updatedAt: string;
}

export interface VaultDocument<T = unknown> extends DocumentInfo {
  data: T;
}

export interface DocumentWrite {
  name: string;
  /** The revision last seen; 0 to create. */
  baseRevision: number;
  data: unknown;
}

export interface SecretInfo {
  name: string;
  hosts: string[];
  updatedAt: string;
}

export interface SecretWrite {
  name: string;
  /** Absent keeps the stored value and changes only the hosts. */
  value?: string;
  hosts: string[];
}

export interface CertificateInfo {
  name: string;
  hosts: string[];
  subject: string;
  notAfter: string | null;
  updatedAt: string;
}

export interface CertificateWrite {
  name: string;
  hosts: string[];
  certificatePem?: string;
  keyPem?: string;
}

// ---- websocket.connect ----

export interface WebSocketConnectInput {
  id?: string;
  url: string;
  headers?: HeaderEntry[];
  protocols?: string[];
  /** 1 to 120000; 30000 when absent. */
  timeoutMs?: number;
  verifyTls?: boolean;
  proxy?: ProxyInput;
  clientCertificate?: string;
}

export type WebSocketEvent =
  | {
      type: "open";
      status: number;
      headers: HeaderEntry[];
      protocol: string | null;
      remoteAddress: string;
      tls: TlsFacts | null;
    }
  | { type: "rejected"; status: number; headers: HeaderEntry[]; bodyBase64: string }
  | { type: "message"; kind: "text"; data: string }
  | { type: "message"; kind: "binary"; dataBase64: string }
  | { type: "close"; code: number; reason: string; initiator: "server" | "client" | "agent" }
  | { type: "error"; code: string };
