import { bytesToBase64 } from "./base64.js";
import type { CookieJar } from "./cookies.js";
import { AgentError } from "./errors.js";
import { EventStream, type StreamControl } from "./streams.js";
import { TraceStream } from "./trace.js";
import {
  CAPABILITIES,
  type AgentInfo,
  type AsnLookupResult,
  type Capability,
  type CertificateInfo,
  type CertificateWrite,
  type DnsLookupRequest,
  type DnsLookupResult,
  type DocumentInfo,
  type DocumentWrite,
  type HttpRequestInput,
  type HttpResponseResult,
  type InterfaceList,
  type MtuResult,
  type MtuSearchRequest,
  type NetworkList,
  type NetworkScanEvent,
  type NetworkScanRequest,
  type PairResponse,
  type PortScanEvent,
  type PortScanRequest,
  type SecretInfo,
  type SecretWrite,
  type SseEvent,
  type TcpConnectRequest,
  type TcpConnectResult,
  type TlsInspectRequest,
  type TlsInspectResult,
  type TraceSnapshot,
  type TraceStartRequest,
  type VaultDocument,
  type WebSocketConnectInput,
  type WebSocketEvent,
  type WhoisLookupRequest,
  type WhoisLookupResult,
} from "./types.js";
import { WebSocketSession } from "./websocket.js";

/** The agent's default loopback port. */
export const DEFAULT_PORT = 48732;

export interface ConnectOptions {
  /** The agent's port on 127.0.0.1 (48732 unless the user started it with `--port`). */
  port?: number;
  /**
   * Sent as the `Origin` header. Browsers send the page's origin themselves and ignore this; other
   * callers (Node.js) must name an origin the agent allows.
   */
  origin?: string;
  /** Pairings kept from earlier (the `sessions` of a client), for example across a page reload. */
  sessions?: readonly Session[];
  /** A `fetch` to use instead of the global one. */
  fetch?: typeof fetch;
}

/** One pairing: its bearer token and what it grants. */
export interface Session {
  token: string;
  capabilities: Capability[];
  expiresAt: string;
}

export interface CallOptions {
  /** Aborting it abandons the call; an operation with an id is cancelled on the agent too. */
  signal?: AbortSignal;
}

export interface HttpRequestOptions extends CallOptions {
  /** Sent as the request's `cookies` (unless `cookies` is given) and updated from the answer. */
  cookieJar?: CookieJar;
}

export interface TraceOptions extends CallOptions {
  /** Time between two snapshots; the trace's `intervalMs` when absent. */
  pollMs?: number;
}

export type LocalNetworkAccessState = "granted" | "denied" | "prompt" | "unsupported";

/**
 * The browser's Local Network Access permission for this page to reach the agent on loopback:
 * "granted" (allowed by the user or by the `LocalNetworkAccessAllowedForUrls` policy), "prompt"
 * (the browser will ask, or the user dismissed the question), "denied", or "unsupported" where the
 * browser has no such permission (Firefox, Safari, Node.js). Chromium names it "loopback-network";
 * older versions only "local-network-access".
 */
export async function localNetworkAccess(): Promise<LocalNetworkAccessState> {
  const permissions = (globalThis as { navigator?: Navigator }).navigator?.permissions;
  if (!permissions?.query) return "unsupported";
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await permissions.query({ name } as unknown as PermissionDescriptor)).state;
    } catch {
      // Not a permission this browser knows; try the older name.
    }
  }
  return "unsupported";
}

/** A page served from loopback itself needs no permission to reach the agent. */
function pageOnLoopback(): boolean {
  const host = (globalThis as { location?: Location }).location?.hostname;
  if (host === undefined) return false;
  return host === "localhost" || host.endsWith(".localhost") || host === "[::1]" || /^127\./.test(host);
}

/**
 * A random operation id (a version 4 UUID). Ids only name operations within one pairing, so where
 * no Web Crypto is at hand (Node.js 18) `Math.random` serves.
 */
export function newId(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  if (c) c.getRandomValues(b);
  else for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

interface Call {
  method: "GET" | "POST" | "DELETE";
  path: string;
  /** The capability the route needs; null for a route without a token; a token to use it as is. */
  auth: Capability | null | { token: string };
  body?: unknown;
  signal?: AbortSignal | undefined;
}

/** Makes a client for the agent on 127.0.0.1; nothing is sent until the first call. */
export function connect(options: ConnectOptions = {}): AgentClient {
  return new AgentClient(options);
}

/**
 * The agent as seen from one page. Pair first (`pair`), then call the routes through the namespaces
 * named after the capabilities (`http`, `icmp`, `dns`, `tcp`, `tls`, `whois`, `asn`, `vault`, `sse`,
 * `websocket`, `port`, `network`). Every failure is an `AgentError`.
 */
export class AgentClient {
  /** The agent's port on 127.0.0.1. */
  readonly agentPort: number;
  readonly baseUrl: string;
  #origin: string | undefined;
  #fetch: typeof fetch;
  #sessions: Session[];
  /** Event streams parked by `http.request`, by id, with the token that parked them. */
  #parked = new Map<string, string>();

  constructor(options: ConnectOptions = {}) {
    this.agentPort = options.port ?? DEFAULT_PORT;
    this.baseUrl = `http://127.0.0.1:${this.agentPort}`;
    this.#origin = options.origin;
    this.#fetch = options.fetch ?? globalThis.fetch.bind(globalThis);
    this.#sessions = (options.sessions ?? []).map((s) => ({ ...s, capabilities: [...s.capabilities] }));
  }

  /** The live pairings, newest first (keep them to restore the client later). */
  get sessions(): Session[] {
    return this.#sessions.map((s) => ({ ...s, capabilities: [...s.capabilities] }));
  }

  /** Every capability some pairing grants, in canonical order. */
  get capabilities(): Capability[] {
    return CAPABILITIES.filter((c) => this.has(c));
  }

  has(capability: Capability): boolean {
    return this.#sessions.some((s) => s.capabilities.includes(capability));
  }

  // ---- info, pairing, session ----

  /** What the agent offers. Tells "not running" (agent_unreachable) from "blocked by the browser" (local_network_denied). */
  info(options: CallOptions = {}): Promise<AgentInfo> {
    return this.#json({ method: "GET", path: "/v1/info", auth: null, signal: options.signal });
  }

  /**
   * Pairs with the code the agent shows, asking for `capabilities`. The token is kept for those
   * capabilities; a later pairing for other capabilities adds its own token beside it.
   */
  async pair(code: string, capabilities: readonly Capability[] = CAPABILITIES, options: CallOptions = {}): Promise<PairResponse> {
    const paired: PairResponse = await this.#json({
      method: "POST",
      path: "/v1/pair",
      auth: null,
      body: { code: code.trim(), capabilities },
      signal: options.signal,
    });
    this.#sessions.unshift({ token: paired.token, capabilities: [...paired.capabilities], expiresAt: paired.expiresAt });
    return paired;
  }

  /** Ends every pairing of this client on the agent (its running operations end with it). */
  async endSession(options: CallOptions = {}): Promise<void> {
    this.#parked.clear();
    while (this.#sessions.length > 0) {
      const { token } = this.#sessions[0]!;
      try {
        await this.#json({ method: "DELETE", path: "/v1/session", auth: { token }, signal: options.signal });
      } catch (error) {
        // A session the agent no longer knows is ended all the same; other failures keep the rest.
        if (!(error instanceof AgentError && error.code === "unauthorized")) throw error;
      }
      this.#sessions = this.#sessions.filter((s) => s.token !== token);
    }
  }

  // ---- capabilities ----

  readonly http = {
    /** One HTTP request from the user's computer. A body goes in `bodyBase64` (see `bodyToBase64`). */
    request: async (input: HttpRequestInput, options: HttpRequestOptions = {}): Promise<HttpResponseResult> => {
      const body = httpBody(input, options.cookieJar);
      const token = this.#token("http.request");
      const stop = this.#onAbort(options.signal, () => this.#cancelById(token, body.id));
      try {
        const result: HttpResponseResult = await this.#json({
          method: "POST",
          path: "/v1/http/request",
          auth: { token },
          body,
          signal: options.signal,
        });
        options.cookieJar?.apply(result.cookies);
        if (result.stream === "sse") this.#parked.set(body.id, token);
        return result;
      } finally {
        stop();
      }
    },
    /** Cancels a running request, claimed event stream or scan by its id (or one about to start). */
    cancel: (id: string, options: CallOptions = {}): Promise<void> =>
      this.#json({ method: "POST", path: "/v1/http/cancel", auth: "http.request", body: { id }, signal: options.signal }),
  };

  readonly sse = {
    /** Reads an event stream that `http.request` with `streamEvents` parked under `id`. */
    stream: async (id: string, options: CallOptions = {}): Promise<EventStream<SseEvent>> => {
      const parkedBy = this.#parked.get(id);
      this.#parked.delete(id);
      const token = parkedBy ?? this.#token("sse.stream");
      return this.#stream<SseEvent>("/v1/sse/stream", token, { id }, options, this.#cancelRoute(token, id));
    },
    /**
     * `http.request` with `streamEvents`, then the stream when the answer is an event stream
     * (`events` is null when the server answered with an ordinary body).
     */
    open: async (
      input: HttpRequestInput,
      options: HttpRequestOptions = {},
    ): Promise<{ result: HttpResponseResult; events: EventStream<SseEvent> | null }> => {
      const id = input.id ?? newId();
      const result = await this.http.request({ ...input, id, streamEvents: true }, options);
      const events = result.stream === "sse" ? await this.sse.stream(id, options) : null;
      return { result, events };
    },
  };

  readonly icmp = {
    /** Starts a trace and gives its snapshots as they are polled. */
    trace: async (request: TraceStartRequest, options: TraceOptions = {}): Promise<TraceStream> => {
      const token = this.#token("icmp.trace");
      const body = { ...request, id: request.id ?? newId() };
      const first: TraceSnapshot = await this.#json({
        method: "POST",
        path: "/v1/icmp/trace",
        auth: { token },
        body,
        signal: options.signal,
      });
      const control = {
        snapshot: () => this.#json<TraceSnapshot>({ method: "POST", path: "/v1/icmp/snapshot", auth: { token }, body: { id: first.id } }),
        cancel: () => this.#json<void>({ method: "POST", path: "/v1/icmp/cancel", auth: { token }, body: { id: first.id } }),
      };
      return new TraceStream(first, control, options.pollMs ?? request.intervalMs, request.timeoutMs + 2000, options.signal);
    },
    snapshot: (id: string, options: CallOptions = {}): Promise<TraceSnapshot> =>
      this.#json({ method: "POST", path: "/v1/icmp/snapshot", auth: "icmp.trace", body: { id }, signal: options.signal }),
    /** Cancels a trace (or any operation of the pairing) by its id. */
    cancel: (id: string, options: CallOptions = {}): Promise<void> =>
      this.#json({ method: "POST", path: "/v1/icmp/cancel", auth: "icmp.trace", body: { id }, signal: options.signal }),
    mtu: (request: MtuSearchRequest, options: CallOptions = {}): Promise<MtuResult> =>
      this.#json({ method: "POST", path: "/v1/icmp/mtu", auth: "icmp.trace", body: request, signal: options.signal }),
    interfaces: (options: CallOptions = {}): Promise<InterfaceList> =>
      this.#json({ method: "GET", path: "/v1/icmp/interfaces", auth: "icmp.trace", signal: options.signal }),
  };

  readonly dns = {
    lookup: (request: DnsLookupRequest, options: CallOptions = {}): Promise<DnsLookupResult> =>
      this.#json({ method: "POST", path: "/v1/dns/lookup", auth: "dns.lookup", body: request, signal: options.signal }),
  };

  readonly tcp = {
    connect: (request: TcpConnectRequest, options: CallOptions = {}): Promise<TcpConnectResult> =>
      this.#json({ method: "POST", path: "/v1/tcp/connect", auth: "tcp.connect", body: request, signal: options.signal }),
  };

  readonly tls = {
    inspect: (request: TlsInspectRequest, options: CallOptions = {}): Promise<TlsInspectResult> =>
      this.#json({ method: "POST", path: "/v1/tls/inspect", auth: "tls.inspect", body: request, signal: options.signal }),
  };

  readonly whois = {
    lookup: (request: WhoisLookupRequest, options: CallOptions = {}): Promise<WhoisLookupResult> =>
      this.#json({ method: "POST", path: "/v1/whois/lookup", auth: "whois.lookup", body: request, signal: options.signal }),
  };

  readonly asn = {
    /** An IPv4 or IPv6 address, optionally with a prefix length ("1.0.0.0/24"). */
    lookup: (query: string, options: CallOptions = {}): Promise<AsnLookupResult> =>
      this.#json({ method: "POST", path: "/v1/asn/lookup", auth: "asn.lookup", body: { query }, signal: options.signal }),
  };

  readonly port = {
    /** A TCP port scan of one host, as its stream of events. */
    scan: async (request: PortScanRequest, options: CallOptions = {}): Promise<EventStream<PortScanEvent>> => {
      const token = this.#token("port.scan");
      const body = { ...request, id: request.id ?? newId() };
      return this.#stream<PortScanEvent>("/v1/scan/ports", token, body, options, this.#cancelRoute(token, body.id));
    },
  };

  readonly network = {
    /** A sweep of one local IPv4 network, as its stream of events. */
    scan: async (request: NetworkScanRequest, options: CallOptions = {}): Promise<EventStream<NetworkScanEvent>> => {
      const token = this.#token("network.scan");
      const body = { ...request, id: request.id ?? newId() };
      return this.#stream<NetworkScanEvent>("/v1/scan/network", token, body, options, this.#cancelRoute(token, body.id));
    },
    /** The local IPv4 networks this computer is attached to. */
    list: (options: CallOptions = {}): Promise<NetworkList> =>
      this.#json({ method: "GET", path: "/v1/scan/networks", auth: "network.scan", signal: options.signal }),
  };

  readonly vault = {
    documents: async (options: CallOptions = {}): Promise<DocumentInfo[]> =>
      (await this.#json<{ documents: DocumentInfo[] }>({
        method: "GET",
        path: "/v1/vault/documents",
        auth: "vault.data",
        signal: options.signal,
      })).documents,
    readDocument: <T = unknown>(name: string, options: CallOptions = {}): Promise<VaultDocument<T>> =>
      this.#json({ method: "POST", path: "/v1/vault/document/read", auth: "vault.data", body: { name }, signal: options.signal }),
    /** Writes a document; resolves with its new revision ("revision_conflict" when `baseRevision` is stale). */
    writeDocument: async (document: DocumentWrite, options: CallOptions = {}): Promise<number> =>
      (await this.#json<{ revision: number }>({
        method: "POST",
        path: "/v1/vault/document/write",
        auth: "vault.data",
        body: { name: document.name, baseRevision: document.baseRevision, data: document.data },
        signal: options.signal,
      })).revision,
    deleteDocument: (name: string, baseRevision: number, options: CallOptions = {}): Promise<void> =>
      this.#json({
        method: "POST",
        path: "/v1/vault/document/delete",
        auth: "vault.data",
        body: { name, baseRevision },
        signal: options.signal,
      }),
    /** The secrets' names and hosts; values never leave the agent. */
    secrets: async (options: CallOptions = {}): Promise<SecretInfo[]> =>
      (await this.#json<{ secrets: SecretInfo[] }>({
        method: "GET",
        path: "/v1/vault/secrets",
        auth: "vault.secrets",
        signal: options.signal,
      })).secrets,
    /** Stores a secret, referred to as `{{secret:NAME}}` in requests to its hosts. */
    writeSecret: (secret: SecretWrite, options: CallOptions = {}): Promise<void> =>
      this.#json({ method: "POST", path: "/v1/vault/secret/write", auth: "vault.secrets", body: secret, signal: options.signal }),
    deleteSecret: (name: string, options: CallOptions = {}): Promise<void> =>
      this.#json({ method: "POST", path: "/v1/vault/secret/delete", auth: "vault.secrets", body: { name }, signal: options.signal }),
    certificates: async (options: CallOptions = {}): Promise<CertificateInfo[]> =>
      (await this.#json<{ certificates: CertificateInfo[] }>({
        method: "GET",
        path: "/v1/vault/certificates",
        auth: "vault.secrets",
        signal: options.signal,
      })).certificates,
    writeCertificate: (certificate: CertificateWrite, options: CallOptions = {}): Promise<void> =>
      this.#json({
        method: "POST",
        path: "/v1/vault/certificate/write",
        auth: "vault.secrets",
        body: certificate,
        signal: options.signal,
      }),
    deleteCertificate: (name: string, options: CallOptions = {}): Promise<void> =>
      this.#json({
        method: "POST",
        path: "/v1/vault/certificate/delete",
        auth: "vault.secrets",
        body: { name },
        signal: options.signal,
      }),
  };

  readonly websocket = {
    /** Opens a WebSocket session through the agent; its first event is "open" or "rejected". */
    connect: async (input: WebSocketConnectInput, options: CallOptions = {}): Promise<WebSocketSession> => {
      const token = this.#token("websocket.connect");
      const body = { ...input, id: input.id ?? newId(), timeoutMs: input.timeoutMs ?? 30000 };
      const commands = {
        send: (data: string | Uint8Array) => this.websocket.send(body.id, data, { token }),
        close: (code?: number, reason?: string) => this.websocket.close(body.id, code, reason, { token }),
      };
      const events = await this.#stream<WebSocketEvent>("/v1/ws/connect", token, body, options, async () => {
        await commands.close(1000, "");
      });
      return new WebSocketSession(events, commands);
    },
    send: (id: string, data: string | Uint8Array, options: CallOptions & { token?: string } = {}): Promise<void> =>
      this.#json({
        method: "POST",
        path: "/v1/ws/send",
        auth: options.token ? { token: options.token } : "websocket.connect",
        body: typeof data === "string" ? { id, text: data } : { id, binaryBase64: bytesToBase64(data) },
        signal: options.signal,
      }),
    close: (id: string, code = 1000, reason = "", options: CallOptions & { token?: string } = {}): Promise<void> =>
      this.#json({
        method: "POST",
        path: "/v1/ws/close",
        auth: options.token ? { token: options.token } : "websocket.connect",
        body: { id, code, reason },
        signal: options.signal,
      }),
  };

  // ---- plumbing ----

  #token(capability: Capability): string {
    const session = this.#sessions.find((s) => s.capabilities.includes(capability));
    if (!session) throw new AgentError("not_paired", 0, `No pairing grants "${capability}"; pair again with it.`);
    return session.token;
  }

  /** Cancels an operation of the pairing `token` by id, through whichever cancel route it may use. */
  #cancelRoute(token: string, id: string): (() => Promise<void>) | undefined {
    const session = this.#sessions.find((s) => s.token === token);
    if (!session) return undefined;
    if (session.capabilities.includes("http.request"))
      return () => this.#json({ method: "POST", path: "/v1/http/cancel", auth: { token }, body: { id } });
    if (session.capabilities.includes("icmp.trace"))
      return () => this.#json({ method: "POST", path: "/v1/icmp/cancel", auth: { token }, body: { id } });
    return undefined;
  }

  #cancelById(token: string, id: string): void {
    void this.#cancelRoute(token, id)?.().catch(() => undefined);
  }

  /** Runs `onAbort` if `signal` aborts before the returned function is called. */
  #onAbort(signal: AbortSignal | undefined, onAbort: () => void): () => void {
    if (!signal) return () => undefined;
    if (signal.aborted) {
      onAbort();
      return () => undefined;
    }
    signal.addEventListener("abort", onAbort, { once: true });
    return () => signal.removeEventListener("abort", onAbort);
  }

  async #send(call: Call): Promise<Response> {
    let token: string | undefined;
    if (call.auth !== null) token = typeof call.auth === "string" ? this.#token(call.auth) : call.auth.token;
    const headers: Record<string, string> = {};
    if (this.#origin) headers["Origin"] = this.#origin;
    if (token) headers["Authorization"] = `Bearer ${token}`;
    let body: string | undefined;
    if (call.body !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(call.body);
    }
    let response: Response;
    try {
      response = await this.#fetch(`${this.baseUrl}${call.path}`, {
        method: call.method,
        headers,
        body: body ?? null,
        signal: call.signal ?? null,
      });
    } catch {
      if (call.signal?.aborted) throw new AgentError("aborted");
      throw await this.#unreachable();
    }
    if (response.ok) return response;
    let code: unknown;
    try {
      code = (await response.json())?.error?.code;
    } catch {
      // Not the agent's envelope.
    }
    if (typeof code !== "string") throw new AgentError("bad_response", response.status);
    if (code === "unauthorized" && token) this.#sessions = this.#sessions.filter((s) => s.token !== token);
    throw new AgentError(code, response.status);
  }

  async #unreachable(): Promise<AgentError> {
    const state = pageOnLoopback() ? "unsupported" : await localNetworkAccess();
    if (state === "denied" || state === "prompt") return new AgentError("local_network_denied");
    return new AgentError("agent_unreachable");
  }

  async #json<T>(call: Call): Promise<T> {
    const response = await this.#send(call);
    if (response.status === 204) return undefined as T;
    try {
      return (await response.json()) as T;
    } catch {
      if (call.signal?.aborted) throw new AgentError("aborted");
      throw new AgentError("bad_response", response.status);
    }
  }

  async #stream<E>(
    path: string,
    token: string,
    body: { id: string },
    options: CallOptions,
    cancel: (() => Promise<void>) | undefined,
  ): Promise<EventStream<E>> {
    const connection = new AbortController();
    const stop = this.#onAbort(options.signal, () => {
      if (cancel) void cancel().catch(() => undefined);
      connection.abort();
    });
    let response: Response;
    try {
      response = await this.#send({ method: "POST", path, auth: { token }, body, signal: connection.signal });
    } catch (error) {
      if (options.signal?.aborted) throw new AgentError("aborted");
      throw error;
    } finally {
      stop();
    }
    const type = response.headers.get("content-type") ?? "";
    if (!response.body || !type.startsWith("application/x-ndjson")) {
      connection.abort();
      throw new AgentError("bad_response", response.status);
    }
    const control: StreamControl = { close: () => connection.abort() };
    if (cancel) control.cancel = cancel;
    return new EventStream<E>(body.id, response.body, control, options.signal);
  }
}

function httpBody(input: HttpRequestInput, jar: CookieJar | undefined) {
  const body: HttpRequestInput & { id: string } = {
    ...input,
    id: input.id ?? newId(),
    headers: input.headers ?? [],
    bodyBase64: input.bodyBase64 ?? "",
    timeoutMs: input.timeoutMs ?? 30000,
    followRedirects: input.followRedirects ?? true,
  };
  if (jar && input.cookies === undefined) body.cookies = jar.forRequest();
  return body;
}
