// Runs the real agent binary for the tests: private HOME and XDG directories, a free loopback port,
// the pairing codes read from its standard output.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, "../../../..");
export const AGENT_BIN = process.env.QF_AGENT_BIN ?? path.join(ROOT, "build", "quillforge-local-agent");
export const PYTHON = "/usr/bin/python3";

/** A directory made for one test; `remove()` deletes it. */
export function scratch(prefix = "qf-js-") {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  return { dir, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

export function freePort(host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Resolves when `predicate` holds, polling every 20 ms; rejects after `ms`. */
export async function waitFor(predicate, ms = 5000, what = "a condition") {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** Lines of a child's standard output, with a way to wait for one. */
export class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    let rest = "";
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      rest += chunk;
      let nl;
      while ((nl = rest.indexOf("\n")) >= 0) {
        this.lines.push(rest.slice(0, nl));
        rest = rest.slice(nl + 1);
      }
      for (const wake of this.waiters.splice(0)) wake();
    });
  }

  async wait(predicate, ms = 10000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = this.lines.find(predicate);
      if (found !== undefined) return found;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no matching line; output so far: ${JSON.stringify(this.lines)}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }
}

/** The environment the agent gets: only its own directories under `home`. */
export function agentEnvironment(home) {
  for (const d of ["home", "config", "data", "run"]) fs.mkdirSync(path.join(home, d), { recursive: true });
  fs.chmodSync(path.join(home, "run"), 0o700);
  return {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: path.join(home, "home"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_RUNTIME_DIR: path.join(home, "run"),
    LANG: "C.UTF-8",
  };
}

/**
 * One running agent. `origin` is one more origin to allow (none: only the web application's);
 * `wrapper` runs it through another command (a namespace, a private mount);
 * `code()` gives each pairing code once, waiting for the next one the agent prints.
 */
export class Agent {
  static async start({ home, port, origin, args = [], wrapper = [] }) {
    const agent = new Agent(home, port, origin, args, wrapper);
    await agent.lines.wait((l) => l.startsWith("Pairing code: "));
    return agent;
  }

  constructor(home, port, origin, args, wrapper) {
    this.port = port;
    this.origin = origin;
    this.used = new Set();
    const command = [...wrapper, AGENT_BIN, "--port", String(port), ...(origin ? ["--origin", origin] : []), ...args];
    this.proc = spawn(command[0], command.slice(1), { env: agentEnvironment(home), stdio: ["ignore", "pipe", "pipe"] });
    this.lines = new Lines(this.proc.stdout);
    this.stderr = "";
    this.proc.stderr.on("data", (d) => (this.stderr += d));
  }

  /** A pairing code not handed out before. */
  async code() {
    const line = await this.lines.wait((l) => l.startsWith("Pairing code: ") && !this.used.has(l.slice(14)));
    const code = line.slice(14);
    this.used.add(code);
    return code;
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    const ended = new Promise((resolve) => this.proc.once("exit", resolve));
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 5000);
    await ended;
    clearTimeout(timer);
  }
}

/** Whether this process may make network namespaces and mounts. */
export const isRoot = process.getuid?.() === 0;

export function have(command) {
  return spawnSync("sh", ["-c", `command -v ${command}`]).status === 0;
}
