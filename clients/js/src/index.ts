export { AgentClient, DEFAULT_PORT, connect, localNetworkAccess, newId } from "./client.js";
export type {
  CallOptions,
  ConnectOptions,
  HttpRequestOptions,
  LocalNetworkAccessState,
  Session,
  TraceOptions,
} from "./client.js";
export { AgentError, describeError } from "./errors.js";
export type { AgentErrorCode, ClientErrorCode } from "./errors.js";
export { base64ToBytes, base64ToText, bodyToBase64, bytesToBase64, textToBase64 } from "./base64.js";
export { CookieJar } from "./cookies.js";
export { EventStream, OperationIterator } from "./streams.js";
export { TraceStream } from "./trace.js";
export { WebSocketSession } from "./websocket.js";
export { CAPABILITIES } from "./types.js";
export type * from "./types.js";
