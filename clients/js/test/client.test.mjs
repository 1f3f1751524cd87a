// The client against the real agent binary on loopback: every capability at least once, streams
// left early (the agent's slot is free again), a WebSocket echo through python3-websockets and the
// vault's revision conflict as an AgentError.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  AgentError,
  CookieJar,
  base64ToBytes,
  base64ToText,
  bodyToBase64,
  connect,
} from "../dist/index.js";
import { Agent, AGENT_BIN, freePort, isRoot, Lines, scratch, waitFor } from "./support/agent.mjs";
import { Namespace } from "./support/netns.mjs";
import { dnsmasq, httpServer, loopbackAddress, selfSigned, tlsServer, whoisServer, wsEchoServer } from "./support/peers.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);

let work;
let agent;
let dns;
const DNS_ADDRESS = loopbackAddress(53);

/** A client of the shared agent, paired for `capabilities`. */
async function paired(capabilities) {
  const client = connect({ port: agent.port, origin: agent.origin });
  await client.pair(await agent.code(), capabilities);
  return client;
}

async function rejects(promise, code, status) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof AgentError, `not an AgentError: ${error}`);
    assert.equal(error.code, code);
    if (status !== undefined) assert.equal(error.status, status);
    return true;
  });
}

before(async () => {
  assert.ok(fs.existsSync(AGENT_BIN), `no agent binary at ${AGENT_BIN} (set QF_AGENT_BIN)`);
  work = scratch();
  dns = await dnsmasq(DNS_ADDRESS, { "www.zone.test": "192.0.2.10" });
  // The agent asks only this name server: its /etc/resolv.conf is bind-mounted in a private mount namespace.
  const conf = path.join(work.dir, "resolv.conf");
  fs.writeFileSync(conf, `nameserver ${DNS_ADDRESS}\noptions timeout:1 attempts:1\n`);
  agent = await Agent.start({
    home: path.join(work.dir, "agent"),
    port: await freePort(),
    origin: `http://127.0.0.1:${await freePort()}`,
    args: ["--allow-private", "--data-dir", path.join(work.dir, "vault")],
    wrapper: ["unshare", "-m", "sh", "-c", `mount --bind '${conf}' /etc/resolv.conf && exec "$0" "$@"`],
  });
});

after(async () => {
  await agent?.stop();
  dns?.stop();
  work?.remove();
});

describe("connection and pairing", () => {
  test("info, then pairing keeps a token per capability until the session ends", async () => {
    const client = connect({ port: agent.port, origin: agent.origin });
    const info = await client.info();
    assert.equal(info.protocolVersion, 1);
    assert.equal(info.capabilities.length, 13);
    assert.equal(info.privateNetworkAllowed, true);

    await rejects(client.pair("0".repeat(32), ["asn.lookup"]), "pairing_invalid", 401);
    await rejects(client.asn.lookup("1.0.0.1"), "not_paired", 0);

    const first = await client.pair(await agent.code(), ["asn.lookup"]);
    assert.deepEqual(first.capabilities, ["asn.lookup"]);
    const second = await client.pair(await agent.code(), ["tcp.connect", "asn.lookup"]);
    assert.deepEqual(client.capabilities, ["tcp.connect", "asn.lookup"]);
    // The newest pairing serves a capability both grant; the older token stays valid beside it.
    const kept = client.sessions;
    assert.deepEqual(kept.map((s) => s.token), [second.token, first.token]);

    const restored = connect({ port: agent.port, origin: agent.origin, sessions: kept.slice(1) });
    assert.equal((await restored.asn.lookup("1.0.0.1")).asn, 13335);

    await client.endSession();
    assert.deepEqual(client.capabilities, []);
    // Its sessions are gone on the agent too: a client still holding one of the tokens is refused.
    await rejects(restored.asn.lookup("1.0.0.1"), "unauthorized", 401);
    assert.deepEqual(restored.capabilities, []);
  });

  test("an agent that does not answer is agent_unreachable", async () => {
    const client = connect({ port: await freePort(), origin: agent.origin });
    await rejects(client.info(), "agent_unreachable", 0);
  });

  test("an origin the agent does not allow gets forbidden", async () => {
    const client = connect({ port: agent.port, origin: "https://elsewhere.example" });
    await rejects(client.info(), "forbidden", 403);
  });
});

describe("http.request and sse.stream", () => {
  test("a Base64 body travels both ways and the cookie jar follows the agent's change list", async () => {
    const server = await httpServer((req, res, body) => {
      const headers = { "content-type": "application/octet-stream" };
      if (req.url === "/login") headers["set-cookie"] = ["sid=abc; Path=/", "theme=dark; Path=/"];
      if (req.url === "/logout") headers["set-cookie"] = ["sid=; Max-Age=0; Path=/"];
      res.writeHead(200, headers);
      res.end(Buffer.concat([Buffer.from([0, 255]), body]));
    });
    try {
      const client = await paired(["http.request"]);
      const jar = new CookieJar();
      const sent = new Uint8Array([1, 2, 3, 250]);
      const result = await client.http.request(
        { method: "POST", url: server.url("/login"), bodyBase64: bodyToBase64(sent) }, { cookieJar: jar });
      assert.equal(result.status, 200);
      assert.deepEqual([...base64ToBytes(result.bodyBase64)], [0, 255, 1, 2, 3, 250]);
      assert.deepEqual(jar.cookies.map((c) => `${c.name}=${c.value}`), ["sid=abc", "theme=dark"]);

      await client.http.request({ method: "GET", url: server.url("/logout") }, { cookieJar: jar });
      assert.equal(server.requests[1].headers.cookie, "sid=abc; theme=dark");
      assert.deepEqual(jar.cookies.map((c) => c.name), ["theme"]);

      await client.http.request({ method: "GET", url: server.url("/after"), bodyBase64: bodyToBase64("text") }, { cookieJar: jar });
      assert.equal(server.requests[2].headers.cookie, "theme=dark");
      assert.equal(server.requests[2].body.toString(), "text");
    } finally {
      await server.close();
    }
  });

  test("aborting a request cancels it on the agent", async () => {
    let held;
    const server = await httpServer((req, res) => {
      held = res;
      res.on("close", () => (held = null));
    });
    try {
      const client = await paired(["http.request"]);
      const abort = new AbortController();
      const pending = client.http.request({ method: "GET", url: server.url("/slow"), timeoutMs: 60000 }, { signal: abort.signal });
      await waitFor(() => held, 5000, "the request to arrive");
      abort.abort();
      await rejects(pending, "aborted", 0);
      await waitFor(() => held === null, 3000, "the agent to drop the upstream request");
    } finally {
      await server.close();
    }
  });

  test("an event stream is read as it comes; leaving the loop closes it upstream", async () => {
    let upstream;
    const server = await httpServer((req, res) => {
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.write("id: 7\ndata: first\n\n");
      if (req.url === "/short") return res.end("event: tick\ndata: second\n\n");
      upstream = res;
      res.on("close", () => (upstream = null));
    });
    try {
      const client = await paired(["http.request", "sse.stream"]);
      const whole = await client.sse.open({ method: "GET", url: server.url("/short") });
      assert.equal(whole.result.stream, "sse");
      assert.deepEqual(await whole.events.toArray(), [
        { type: "event", event: "message", data: "first", id: "7" },
        { type: "event", event: "tick", data: "second", id: "7" },
        { type: "end" },
      ]);

      const { events } = await client.sse.open({ method: "GET", url: server.url("/held") });
      for await (const event of events) {
        assert.equal(event.data, "first");
        break;
      }
      assert.equal(events.finished, true);
      await waitFor(() => upstream === null, 3000, "the upstream stream to close");
    } finally {
      await server.close();
    }
  });
});

describe("diagnostics", () => {
  test("dns.lookup asks the system resolver", async () => {
    const client = await paired(["dns.lookup"]);
    const answer = await client.dns.lookup({ name: "WWW.zone.test.", type: "A" });
    assert.equal(answer.name, "www.zone.test");
    assert.equal(answer.status, "noerror");
    assert.deepEqual(answer.records.map((r) => r.data), ["192.0.2.10"]);
  });

  test("tcp.connect tells open from refused; a bad request is invalid_request", async () => {
    const server = await httpServer((req, res) => res.end());
    try {
      const client = await paired(["tcp.connect"]);
      const open = await client.tcp.connect({ host: "127.0.0.1", port: server.port, timeoutMs: 2000 });
      const refused = await client.tcp.connect({ host: "127.0.0.1", port: await freePort(), timeoutMs: 2000 });
      assert.deepEqual([open.status, refused.status], ["open", "refused"]);
      await rejects(client.tcp.connect({ host: "127.0.0.1", port: 0, timeoutMs: 2000 }), "invalid_request", 400);
    } finally {
      await server.close();
    }
  });

  test("tls.inspect reports a self-signed certificate as untrusted", async () => {
    const material = selfSigned(work.dir, "tls.test");
    const server = await tlsServer(material);
    try {
      const client = await paired(["tls.inspect"]);
      const report = await client.tls.inspect({ host: "127.0.0.1", port: server.port, timeoutMs: 3000 });
      assert.equal(report.status, "ok");
      assert.equal(report.trusted, false);
      assert.equal(report.certificates[0].subject, "CN=tls.test");
    } finally {
      await server.close();
    }
  });

  test("whois.lookup asks the server the page names", async () => {
    const address = loopbackAddress(43);
    const server = await whoisServer(address, (q) => `domain: ${q}\nstatus: active\n`);
    try {
      const client = await paired(["whois.lookup"]);
      const answer = await client.whois.lookup({ query: " example.test ", server: address, timeoutMs: 3000 });
      assert.equal(answer.status, "ok");
      assert.equal(answer.text, "domain: example.test\nstatus: active\n");
      assert.deepEqual(server.queries, ["example.test"]);
    } finally {
      await server.close();
    }
  });

  test("asn.lookup answers from the offline table", async () => {
    const client = await paired(["asn.lookup"]);
    const answer = await client.asn.lookup("1.0.0.1");
    assert.deepEqual([answer.status, answer.asn, answer.prefix, answer.covers], ["found", 13335, "1.0.0.0/24", true]);
  });

  test("icmp: snapshots until the loop is left, which stops the trace; MTU and interfaces", async () => {
    const client = await paired(["icmp.trace"]);
    const request = { target: "127.0.0.1", intervalMs: 200, payloadBytes: 16, maxHops: 1, timeoutMs: 500, resolveNames: false };
    // Two traces fill the agent's ICMP operations; leaving both loops frees them for the next two.
    for (let round = 0; round < 2; round++) {
      const traces = [await client.icmp.trace(request, { pollMs: 100 }), await client.icmp.trace(request, { pollMs: 100 })];
      for (const trace of traces) {
        for await (const snapshot of trace) {
          if (snapshot.hops[0]?.received > 0) {
            assert.equal(snapshot.hops[0].status, "echo_reply");
            break;
          }
        }
        assert.equal((await client.icmp.snapshot(trace.id)).state, "idle");
      }
    }
    const mtu = await client.icmp.mtu({ target: "127.0.0.1", timeoutMs: 500 });
    assert.deepEqual([mtu.status, mtu.mtu, mtu.atCeiling], ["found", 1500, true]);
    const { interfaces } = await client.icmp.interfaces();
    assert.ok(interfaces.some((i) => i.address === "127.0.0.1"), JSON.stringify(interfaces));
  });
});

describe("scans", () => {
  test("port.scan streams its events; scans left early free their slots", async () => {
    const server = await httpServer((req, res) => res.end());
    try {
      const client = await paired(["port.scan", "http.request"]);
      const closed = await freePort();
      const events = await (await client.port.scan({ host: "127.0.0.1", ports: [[server.port, server.port], [closed, closed]], timeoutMs: 1000 })).toArray();
      assert.deepEqual(events[0], { type: "start", address: "127.0.0.1", total: 2 });
      const statuses = Object.fromEntries(events.filter((e) => e.type === "port").map((e) => [e.port, e.status]));
      assert.deepEqual(statuses, { [server.port]: "open", [closed]: "closed" });
      assert.equal(events.at(-1).type, "end");
      assert.equal(events.at(-1).stopped, false);

      // The agent runs four scans at once. Each round starts four long scans and leaves them: by
      // breaking out of the loop, or by aborting the signal and awaiting cancel().
      const everyPort = { host: "127.0.0.1", ports: [[1, 65535]], timeoutMs: 1000 };
      for (const how of ["break", "abort"]) {
        const aborts = [1, 2, 3, 4].map(() => new AbortController());
        const scans = await Promise.all(aborts.map((a) => client.port.scan(everyPort, { signal: a.signal })));
        await rejects(client.port.scan(everyPort), "busy", 429);
        for (const [i, scan] of scans.entries()) {
          if (how === "break") {
            for await (const event of scan) {
              assert.equal(event.type, "start");
              break;
            }
          } else {
            const next = scan.next();
            aborts[i].abort();
            await rejects(next, "aborted", 0);
            await scan.cancel();
          }
        }
        const again = await client.port.scan({ host: "127.0.0.1", ports: [[closed, closed]], timeoutMs: 1000 });
        assert.equal((await again.toArray()).at(-1).type, "end");
      }
    } finally {
      await server.close();
    }
  });

  test("network.scan lists and sweeps a network of a namespace", { skip: !isRoot && "needs root for a network namespace" }, async () => {
    const ns = Namespace.create("qfjs-sweep", ["10.71.0.1/29"]);
    try {
      const port = 48732;
      const origin = "http://127.0.0.1:4321";
      const inside = new Agent(path.join(work.dir, "ns-agent"), port, origin, ["--allow-private"], ns.wrap());
      try {
        const code = await inside.code();
        // The agent listens on the namespace's own loopback, so the client runs in there too.
        const child = ns.spawn([process.execPath, path.join(here, "support", "sweep.mjs"), String(port), origin, code, "10.71.0.0/29"],
          { stdio: ["ignore", "pipe", "inherit"] });
        const lines = new Lines(child.stdout);
        const exit = new Promise((resolve) => child.once("exit", resolve));
        assert.equal(await exit, 0);
        const result = JSON.parse(lines.lines.join("\n"));
        assert.deepEqual(result.networks, [{ interface: "v0", address: "10.71.0.1", network: "10.71.0.0/29", prefix: 29 }]);
        assert.deepEqual(result.events[0], { type: "start", network: "10.71.0.0/29", total: 6 });
        const hosts = result.events.filter((e) => e.type === "host");
        assert.deepEqual(hosts.map((h) => [h.address, h.thisComputer]), [["10.71.0.1", true]]);
        assert.equal(result.events.at(-1).type, "end");
      } finally {
        await inside.stop();
      }
    } finally {
      ns.destroy();
    }
  });
});

describe("vault", () => {
  test("documents carry revisions; a stale revision is an AgentError revision_conflict", async () => {
    const client = await paired(["vault.data"]);
    assert.equal(await client.vault.writeDocument({ name: "notes", baseRevision: 0, data: { a: [1, "x"] } }), 1);
    await rejects(client.vault.writeDocument({ name: "notes", baseRevision: 0, data: {} }), "revision_conflict", 409);
    assert.equal(await client.vault.writeDocument({ name: "notes", baseRevision: 1, data: { a: 2 } }), 2);
    const document = await client.vault.readDocument("notes");
    assert.deepEqual([document.revision, document.data], [2, { a: 2 }]);
    assert.deepEqual((await client.vault.documents()).map((d) => [d.name, d.revision]), [["notes", 2]]);
    await rejects(client.vault.deleteDocument("notes", 1), "revision_conflict", 409);
    await client.vault.deleteDocument("notes", 2);
    await rejects(client.vault.readDocument("notes"), "not_found", 404);
  });

  test("a secret is used by reference, never listed, and scrubbed from the answer", async () => {
    const server = await httpServer((req, res) => res.end(`you sent ${req.headers["x-key"]}`));
    try {
      const client = await paired(["vault.secrets", "http.request"]);
      await client.vault.writeSecret({ name: "key", value: "hush-hush", hosts: ["127.0.0.1"] });
      assert.deepEqual((await client.vault.secrets()).map((s) => [s.name, s.hosts, "value" in s]), [["key", ["127.0.0.1"], false]]);
      const result = await client.http.request({ method: "GET", url: server.url("/"), headers: [{ name: "X-Key", value: "{{secret:key}}" }] });
      assert.equal(server.requests[0].headers["x-key"], "hush-hush");
      assert.equal(base64ToText(result.bodyBase64), "you sent {{secret:key}}");
      await client.vault.deleteSecret("key");
      assert.deepEqual(await client.vault.secrets(), []);

      const material = selfSigned(work.dir, "client.test");
      await client.vault.writeCertificate({ name: "mine", hosts: ["example.test"], certificatePem: material.certPem, keyPem: material.keyPem });
      assert.deepEqual((await client.vault.certificates()).map((c) => [c.name, c.subject]), [["mine", "CN=client.test"]]);
      await client.vault.deleteCertificate("mine");
      await rejects(client.vault.deleteCertificate("mine"), "not_found", 404);
    } finally {
      await server.close();
    }
  });
});

describe("websocket.connect", () => {
  test("an echo through a python3-websockets server; leaving the loop closes the session", async () => {
    const server = await wsEchoServer();
    try {
      const client = await paired(["websocket.connect"]);
      const session = await client.websocket.connect({ url: server.url("/echo"), timeoutMs: 5000 });
      const events = session[Symbol.asyncIterator]();
      const open = (await events.next()).value;
      assert.deepEqual([open.type, open.status], ["open", 101]);
      await session.send("hello");
      assert.deepEqual((await events.next()).value, { type: "message", kind: "text", data: "hello" });
      await session.send(new Uint8Array([0, 1, 254]));
      const binary = (await events.next()).value;
      assert.deepEqual([binary.kind, [...base64ToBytes(binary.dataBase64)]], ["binary", [0, 1, 254]]);
      await session.close(4000, "done");
      assert.deepEqual((await events.next()).value, { type: "close", code: 4000, reason: "done", initiator: "client" });
      assert.equal((await events.next()).done, true);

      // Sixteen sessions fill the agent's stream slots; leaving one session's loop frees its slot.
      const sessions = [];
      for (let i = 0; i < 16; i++) sessions.push(await client.websocket.connect({ url: server.url("/echo") }));
      await rejects(client.websocket.connect({ url: server.url("/echo") }), "busy", 429);
      const second = sessions[0];
      for await (const event of second) {
        assert.equal(event.type, "open");
        break;
      }
      await rejects(second.send("late"), "not_found", 404);
      sessions[0] = await client.websocket.connect({ url: server.url("/echo") });
      await Promise.all(sessions.map((s) => s.events.cancel()));
      await waitFor(() => server.closed().length === 18, 3000, "the server to see every session end");
      assert.deepEqual(server.closed().slice(0, 2), ["4000", "1000"]);
    } finally {
      server.stop();
    }
  });
});

test("the agent is still running after every call above", () => {
  assert.equal(agent.proc.exitCode, null, agent.stderr);
});
