import type { Cookie } from "./types.js";

function sameKey(a: Cookie, b: Cookie): boolean {
  return a.name === b.name && a.domain === b.domain && a.path === b.path;
}

function expired(cookie: Cookie, nowSeconds: number): boolean {
  return cookie.expires !== undefined && cookie.expires <= nowSeconds;
}

/**
 * The page's cookie store for requests made through the agent. The agent keeps no cookies: each
 * request carries the jar (`cookies`), and the answer lists what changed. `apply` merges that list
 * the way the agent expects to see the jar on the next request: a changed cookie replaces the one of
 * the same name, domain and path where it stood, a new one is appended, a tombstone (`expires` 0)
 * removes it. Order matters, because the agent evicts the oldest cookies first when the jar is full.
 */
export class CookieJar {
  #cookies: Cookie[];

  constructor(cookies: readonly Cookie[] = []) {
    this.#cookies = cookies.map((c) => ({ ...c }));
  }

  /** A copy of the cookies in jar order. */
  get cookies(): Cookie[] {
    return this.#cookies.map((c) => ({ ...c }));
  }

  get size(): number {
    return this.#cookies.length;
  }

  /** The jar for a request's `cookies` member; cookies past their expiry are dropped first. */
  forRequest(nowSeconds: number = Math.floor(Date.now() / 1000)): Cookie[] {
    this.#cookies = this.#cookies.filter((c) => !expired(c, nowSeconds));
    return this.cookies;
  }

  /** Merges the `cookies` change list of an `http.request` result. */
  apply(changes: readonly Cookie[] | undefined): void {
    for (const change of changes ?? []) {
      const at = this.#cookies.findIndex((c) => sameKey(c, change));
      if (change.expires === 0) {
        if (at >= 0) this.#cookies.splice(at, 1);
      } else if (at >= 0) {
        this.#cookies[at] = { ...change };
      } else {
        this.#cookies.push({ ...change });
      }
    }
  }

  /** One cookie by name, optionally narrowed by domain and path. */
  get(name: string, domain?: string, path?: string): Cookie | undefined {
    const found = this.#cookies.find(
      (c) => c.name === name && (domain === undefined || c.domain === domain) && (path === undefined || c.path === path),
    );
    return found && { ...found };
  }

  clear(): void {
    this.#cookies = [];
  }

  toJSON(): Cookie[] {
    return this.cookies;
  }
}
