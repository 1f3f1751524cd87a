import type { EventStream } from "./streams.js";
import type { WebSocketEvent } from "./types.js";

export interface WebSocketCommands {
  send: (data: string | Uint8Array) => Promise<void>;
  close: (code?: number, reason?: string) => Promise<void>;
}

/**
 * One WebSocket session that the agent holds open to a server. Its events ("open" or "rejected"
 * first, then "message"s and a final "close" or "error") are read by iterating the session; leaving
 * that loop early closes the session. `send` and `close` queue commands on the agent and resolve
 * once queued.
 */
export class WebSocketSession implements AsyncIterable<WebSocketEvent> {
  readonly id: string;
  readonly events: EventStream<WebSocketEvent>;
  #commands: WebSocketCommands;

  constructor(events: EventStream<WebSocketEvent>, commands: WebSocketCommands) {
    this.id = events.id;
    this.events = events;
    this.#commands = commands;
  }

  /** Sends a text message (a string) or a binary one (bytes). */
  send(data: string | Uint8Array): Promise<void> {
    return this.#commands.send(data);
  }

  /** Starts the closing handshake (code 1000 or 3000 to 4999, reason of at most 123 bytes). */
  close(code = 1000, reason = ""): Promise<void> {
    return this.#commands.close(code, reason);
  }

  [Symbol.asyncIterator](): EventStream<WebSocketEvent> {
    return this.events;
  }
}
