// Network namespaces made by a test (as root) and removed at its end; nothing in them reaches out.

import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";

export class Namespace {
  /**
   * A namespace with lo up and a veth pair v0/v1 (both ends inside), `addresses` on v0. It returns
   * once the links are up and carry their final addresses: a browser started in it later must see
   * no network change. (Duplicate address detection would otherwise add each end's IPv6 link-local
   * address about a second after the link comes up, and Chromium aborts a navigation in flight
   * with ERR_NETWORK_CHANGED when it sees that.)
   */
  static create(prefix, addresses) {
    const ns = new Namespace(`${prefix}-${crypto.randomBytes(3).toString("hex")}`);
    execFileSync("ip", ["netns", "add", ns.name]);
    try {
      execFileSync("ip", ["netns", "exec", ns.name, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
        "net.ipv6.conf.default.accept_dad=0"]);
      ns.ip("link", "set", "lo", "up");
      ns.ip("link", "add", "v0", "type", "veth", "peer", "name", "v1");
      for (const address of addresses) ns.ip("addr", "add", address, "dev", "v0");
      ns.ip("link", "set", "v0", "up");
      ns.ip("link", "set", "v1", "up");
      ns.settle();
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

  /** Waits (at most 5 s) until v0 and v1 carry their IPv6 link-local addresses, none tentative. */
  settle() {
    const deadline = Date.now() + 5000;
    for (;;) {
      const local = execFileSync("ip", ["-n", this.name, "-6", "-o", "addr", "show", "scope", "link"], { encoding: "utf8" });
      if (["v0", "v1"].every((name) => new RegExp(`: ${name} +inet6 fe80:`).test(local)) && !local.includes("tentative")) return;
      if (Date.now() > deadline) throw new Error(`namespace ${this.name} did not settle:\n${local}`);
      execFileSync("sleep", ["0.05"]);
    }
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
