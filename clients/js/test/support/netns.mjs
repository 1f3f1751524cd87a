// Network namespaces made by a test (as root) and removed at its end; nothing in them reaches out.

import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";

export class Namespace {
  /** A namespace with lo up and a veth pair v0/v1 (both ends inside), `addresses` on v0. */
  static create(prefix, addresses) {
    const ns = new Namespace(`${prefix}-${crypto.randomBytes(3).toString("hex")}`);
    execFileSync("ip", ["netns", "add", ns.name]);
    try {
      ns.ip("link", "set", "lo", "up");
      ns.ip("link", "add", "v0", "type", "veth", "peer", "name", "v1");
      for (const address of addresses) ns.ip("addr", "add", address, "dev", "v0");
      ns.ip("link", "set", "v0", "up");
      ns.ip("link", "set", "v1", "up");
    } catch (error) {
      ns.destroy();
      throw error;
    }
    return ns;
  }

  constructor(name) {
    this.name = name;
    this.children = [];
  }

  ip(...args) {
    execFileSync("ip", ["-n", this.name, ...args], { stdio: ["ignore", "ignore", "pipe"] });
  }

  /** The command line that runs `argv` inside the namespace. */
  wrap(argv = []) {
    return ["ip", "netns", "exec", this.name, ...argv];
  }

  /** Starts `argv` inside the namespace; it is killed by `destroy()`. */
  spawn(argv, options = {}) {
    const [command, ...args] = this.wrap(argv);
    const child = spawn(command, args, options);
    this.children.push(child);
    return child;
  }

  destroy() {
    for (const child of this.children) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    try {
      execFileSync("ip", ["netns", "del", this.name], { stdio: "ignore" });
    } catch {
      // Already gone.
    }
  }
}
