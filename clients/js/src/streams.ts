import { AgentError } from "./errors.js";

/** How long a stopping stream may take to reach its end before it is simply closed. */
const DRAIN_LIMIT_MS = 7000;

/** Reads one JSON object per line from a response body. */
class LineReader {
  #reader: ReadableStreamDefaultReader<Uint8Array>;
  #decoder = new TextDecoder();
  #buffer = "";
  #ended = false;
  #turn: Promise<unknown> = Promise.resolve();

  constructor(body: ReadableStream<Uint8Array>) {
    this.#reader = body.getReader();
  }

  /** The next object, or undefined at the end of the body. Calls are served one after another. */
  next(): Promise<unknown> {
    const result = this.#turn.then(() => this.#read());
    this.#turn = result.catch(() => undefined);
    return result;
  }

  async #read(): Promise<unknown> {
    for (;;) {
      const newline = this.#buffer.indexOf("\n");
      if (newline >= 0) {
        const line = this.#buffer.slice(0, newline);
        this.#buffer = this.#buffer.slice(newline + 1);
        if (line.trim() === "") continue;
        try {
          return JSON.parse(line);
        } catch {
          throw new AgentError("bad_response", 200, "A stream line is not JSON.");
        }
      }
      if (this.#ended) return undefined;
      const { value, done } = await this.#reader.read();
      if (done) {
        this.#buffer += this.#decoder.decode();
        this.#ended = true;
        if (this.#buffer.trim() !== "") this.#buffer += "\n";
      } else {
        this.#buffer += this.#decoder.decode(value, { stream: true });
      }
    }
  }
}

/**
 * An operation's results as an async iterator that ends the operation when it is left early:
 * `return()` (a `for await` loop left by break, return or throw) and `cancel()` run `stop()` once.
 */
export abstract class OperationIterator<T> implements AsyncIterableIterator<T> {
  protected ended = false;
  #stopping: Promise<void> | null = null;

  /** True once the last result was read or the operation was stopped. */
  get finished(): boolean {
    return this.ended;
  }

  /** True from the moment a stop began. */
  protected get stopping(): boolean {
    return this.#stopping !== null;
  }

  abstract next(): Promise<IteratorResult<T>>;

  /** Ends the operation on the agent and sets `ended`; called once. */
  protected abstract stop(): Promise<void>;

  /** Called when a `for await` loop is left early: ends the operation. */
  async return(): Promise<IteratorResult<T>> {
    await this.cancel();
    return { done: true, value: undefined };
  }

  /** Ends the operation on the agent; resolves when the agent has let go of it. */
  cancel(): Promise<void> {
    if (this.ended) return Promise.resolve();
    this.#stopping ??= this.stop();
    return this.#stopping;
  }

  [Symbol.asyncIterator](): this {
    return this;
  }
}

export interface StreamControl {
  /** Asks the agent to end the operation (a cancel route); the stream is then read to its end. */
  cancel?: () => Promise<void>;
  /** Closes the connection that carries the stream. */
  close: () => void;
}

/**
 * An operation's events as an async iterator. Leaving a `for await` loop early, calling `cancel()`
 * or aborting the `AbortSignal` given at the start ends the operation on the agent: through its
 * cancel route when the pairing has one (and the stream is then read to its end, so the agent's slot
 * is free when `cancel()` resolves), else by closing the stream, which the agent takes as the end.
 */
export class EventStream<E> extends OperationIterator<E> {
  /** The operation id (hyphenated UUID). */
  readonly id: string;
  #lines: LineReader | null;
  #control: StreamControl;
  #aborted: Promise<never> | null = null;

  constructor(id: string, body: ReadableStream<Uint8Array>, control: StreamControl, signal?: AbortSignal) {
    super();
    this.id = id;
    this.#lines = new LineReader(body);
    this.#control = control;
    if (signal) {
      this.#aborted = new Promise<never>((_, reject) => {
        const onAbort = () => {
          void this.cancel();
          reject(new AgentError("aborted"));
        };
        if (signal.aborted) onAbort();
        else signal.addEventListener("abort", onAbort, { once: true });
      });
      this.#aborted.catch(() => undefined);
    }
  }

  async next(): Promise<IteratorResult<E>> {
    if (this.ended || this.stopping || !this.#lines) return { done: true, value: undefined };
    let read = this.#lines.next().catch((error: unknown) => {
      throw error instanceof AgentError ? error : new AgentError("connection_lost");
    });
    if (this.#aborted) read = Promise.race([read, this.#aborted]);
    try {
      const event = await read;
      if (event === undefined) {
        this.#finish();
        return { done: true, value: undefined };
      }
      return { done: false, value: event as E };
    } catch (error) {
      if (!this.stopping) this.#finish();
      throw error;
    }
  }

  /** Reads every remaining event into an array. */
  async toArray(): Promise<E[]> {
    const all: E[] = [];
    for await (const event of this) all.push(event);
    return all;
  }

  protected async stop(): Promise<void> {
    const lines = this.#lines;
    try {
      if (this.#control.cancel && lines) {
        await this.#control.cancel();
        const timer = setTimeout(() => this.#control.close(), DRAIN_LIMIT_MS);
        try {
          while ((await lines.next()) !== undefined);
        } finally {
          clearTimeout(timer);
        }
      }
    } catch {
      // The stream is closed below either way.
    } finally {
      this.#finish();
    }
  }

  #finish(): void {
    this.ended = true;
    this.#lines = null;
    this.#control.close();
  }
}
