import { AgentError } from "./errors.js";
import { OperationIterator } from "./streams.js";
import type { TraceSnapshot } from "./types.js";

function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new AgentError("aborted"));
    const timer = setTimeout(done, ms);
    function done() {
      signal?.removeEventListener("abort", aborted);
      resolve();
    }
    function aborted() {
      clearTimeout(timer);
      reject(new AgentError("aborted"));
    }
    signal?.addEventListener("abort", aborted, { once: true });
  });
}

export interface TraceControl {
  snapshot: () => Promise<TraceSnapshot>;
  cancel: () => Promise<void>;
}

/**
 * A running ICMP trace as an async iterator of snapshots: the one the start answered, then one
 * every `pollMs`, until the trace is idle. Leaving the loop early, `cancel()` or the `AbortSignal`
 * cancels the trace on the agent and waits (for at most `settleMs`) until it is idle, so it no longer
 * counts against the agent's two running ICMP operations.
 */
export class TraceStream extends OperationIterator<TraceSnapshot> {
  readonly id: string;
  #first: TraceSnapshot | null;
  #control: TraceControl;
  #pollMs: number;
  #settleMs: number;
  #signal: AbortSignal | undefined;

  constructor(first: TraceSnapshot, control: TraceControl, pollMs: number, settleMs: number, signal?: AbortSignal) {
    super();
    this.id = first.id;
    this.#first = first;
    this.#control = control;
    this.#pollMs = pollMs;
    this.#settleMs = settleMs;
    this.#signal = signal;
    signal?.addEventListener("abort", () => void this.cancel(), { once: true });
  }

  async next(): Promise<IteratorResult<TraceSnapshot>> {
    if (this.ended || this.stopping) return { done: true, value: undefined };
    let snapshot = this.#first;
    this.#first = null;
    if (!snapshot) {
      await sleep(this.#pollMs, this.#signal);
      snapshot = await this.#control.snapshot();
    }
    if (snapshot.state === "idle") this.ended = true;
    return { done: false, value: snapshot };
  }

  /** Cancels the trace and waits until the agent reports it idle (or `settleMs` passed). */
  protected async stop(): Promise<void> {
    try {
      await this.#control.cancel();
      const deadline = Date.now() + this.#settleMs;
      while (Date.now() < deadline) {
        if ((await this.#control.snapshot()).state === "idle") break;
        await sleep(50);
      }
    } catch {
      // A trace whose session is gone is stopped as well.
    } finally {
      this.ended = true;
    }
  }
}
