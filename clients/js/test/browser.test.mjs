// The try-it page in real Chromium, loaded as https://app.quillforge.io from a public-looking address
// that exists only inside a network namespace this test makes, with the agent on 127.0.0.1:48732 in
// the same namespace. Chromium runs in the namespace and in a private mount namespace whose
// /etc/chromium holds the test's managed policies: "CACertificates" trusts the test CA that signed
// the page's certificate, and "LocalNetworkAccessAllowedForUrls" grants the page the local network.
// Once with the grant the test clicks through every kind of call; once without it the page must
// explain that access has to be allowed.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Agent, have, isRoot, Lines, scratch } from "./support/agent.mjs";
import { Namespace } from "./support/netns.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const PACKAGE = path.resolve(here, "..");
const ORIGIN = "https://app.quillforge.io";
const PAGE_ADDRESS = "198.51.100.10"; // TEST-NET-2: public to the browser, and never routed anywhere
const LAN = "10.77.0.1"; // the namespace's own private address, which the agent may reach
const ABSENT = "10.77.0.99"; // on the same link, answered by nobody
const AGENT_PORT = 48732;
const CHROMIUM = "/usr/bin/chromium";
const FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", `--host-resolver-rules=MAP app.quillforge.io ${PAGE_ADDRESS}`];

const nodeMajor = Number(process.versions.node.split(".")[0]);
const missing = nodeMajor < 20 ? "playwright-core needs Node.js 20 or later"
  : !isRoot ? "needs root for namespaces and mounts"
  : !fs.existsSync(CHROMIUM) ? "chromium is not installed"
  : !have("openssl") ? "openssl is not installed" : false;

let chromium;
let work;
let ns;
let agent;
let ca;

/** A CA and a certificate for app.quillforge.io signed by it, made with openssl. */
function certificates(dir) {
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "ignore" });
  run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
    "-days", "2", "-subj", "/CN=Quillforge test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "page.key", "-out", "page.csr",
    "-subj", "/CN=app.quillforge.io");
  fs.writeFileSync(path.join(dir, "page.ext"), "subjectAltName=DNS:app.quillforge.io\nextendedKeyUsage=serverAuth\n");
  run("x509", "-req", "-in", "page.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
    "-extfile", "page.ext", "-out", "page.pem");
  const der = execFileSync("openssl", ["x509", "-in", path.join(dir, "ca.pem"), "-outform", "der"]);
  return { caDerBase64: der.toString("base64"), cert: path.join(dir, "page.pem"), key: path.join(dir, "page.key") };
}

/**
 * A command that starts Chromium inside the namespace with `policies` as its managed policies: a
 * private mount namespace puts a directory of the test's own over /etc/chromium, so nothing of it
 * reaches the machine's configuration.
 */
function chromiumWith(name, policies) {
  const etc = path.join(work.dir, `etc-chromium-${name}`);
  fs.mkdirSync(path.join(etc, "policies", "managed"), { recursive: true });
  for (const file of fs.existsSync("/etc/chromium") ? fs.readdirSync("/etc/chromium") : []) {
    if (file !== "policies") fs.cpSync(path.join("/etc/chromium", file), path.join(etc, file), { recursive: true });
  }
  fs.writeFileSync(path.join(etc, "policies", "managed", "quillforge-test.json"), JSON.stringify(policies));
  const launcher = path.join(work.dir, `chromium-${name}.sh`);
  fs.writeFileSync(launcher, [
    "#!/bin/sh",
    `exec ${ns.wrap().join(" ")} unshare -m --propagation private sh -c ` +
      `'mount --bind "$0" /etc/chromium && exec ${CHROMIUM} "$@"' '${etc}' "$@"`,
    "",
  ].join("\n"), { mode: 0o755 });
  return launcher;
}

async function textIn(page, selector, text, timeout = 30000) {
  await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent.includes(t), [selector, text], { timeout });
}

const out = (capability) => `section[data-capability="${capability}"] .out`;

before(async () => {
  if (missing) return;
  ({ chromium } = await import("playwright-core"));
  work = scratch("qf-js-browser-");
  ca = certificates(work.dir);
  ns = Namespace.create("qfjs-lna", [`${PAGE_ADDRESS}/24`, `${LAN}/24`]);
  const server = ns.spawn([process.execPath, path.join(here, "support", "page-server.mjs"), PACKAGE, ca.cert, ca.key,
    PAGE_ADDRESS, LAN, "8080"], { stdio: ["ignore", "pipe", "inherit"] });
  await new Lines(server.stdout).wait((l) => l === "ready");
  agent = await Agent.start({
    home: path.join(work.dir, "agent"),
    port: AGENT_PORT,
    origin: null,
    args: ["--allow-private", "--data-dir", path.join(work.dir, "vault")],
    wrapper: ns.wrap(),
  });
});

after(async () => {
  await agent?.stop();
  ns?.destroy();
  work?.remove();
});

test("with the grant, the page pairs and runs vault, http.request and scans from the public origin", { skip: missing }, async () => {
  const browser = await chromium.launch({
    executablePath: chromiumWith("granted", { CACertificates: [ca.caDerBase64], LocalNetworkAccessAllowedForUrls: [ORIGIN] }),
    args: FLAGS,
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await page.goto(`${ORIGIN}/example/?port=${AGENT_PORT}`);
    await textIn(page, "#lna-state", "Local network access: granted");

    // Nothing listens on the next port: with access granted that can only mean the agent is not running.
    await page.fill("#port", String(AGENT_PORT + 1));
    await page.click("#connect");
    await textIn(page, '#connection-status[data-code="agent_unreachable"]', "Start the agent");

    await page.fill("#port", String(AGENT_PORT));
    await page.click("#connect");
    await textIn(page, '#connection-status[data-code="ok"]', "Connected to the agent 0.4.0");
    await page.fill("#code", await agent.code());
    await page.click("#pair");
    await textIn(page, "#pair-out", "Paired.");

    const vault = 'section[data-capability="vault.data"]';
    await page.fill(`${vault} [name=name]`, "from-chromium");
    await page.fill(`${vault} [name=data]`, '{"browser": "chromium", "n": 1}');
    await page.click(`${vault} button[type=submit]`);
    await textIn(page, out("vault.data"), '"revision": 1');
    await page.click(`${vault} [data-action=document-read]`);
    await textIn(page, out("vault.data"), '"browser": "chromium"');

    const http = 'section[data-capability="http.request"]';
    await page.fill(`${http} [name=url]`, `http://${LAN}:8080/hello`);
    await page.click(`${http} button[type=submit]`);
    await textIn(page, out("http.request"), "hello from the namespace: GET /hello");
    await textIn(page, out("http.request"), '"status": 200');

    const scan = 'section[data-capability="port.scan"]';
    await page.fill(`${scan} [name=host]`, LAN);
    await page.fill(`${scan} [name=ports]`, "8075-8085");
    await page.click(`${scan} button[type=submit]`);
    await textIn(page, out("port.scan"), "\u25a0 end of stream");
    const lines = (await page.textContent(out("port.scan"))).split("\n").filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));
    assert.deepEqual(lines[0], { type: "start", address: LAN, total: 11 });
    assert.deepEqual(lines.filter((e) => e.status === "open").map((e) => e.port), [8080]);
    assert.deepEqual([lines.at(-1).type, lines.at(-1).open, lines.at(-1).closed], ["end", 1, 10]);

    // A scan of an address nobody answers runs for a long time: the page cancels it.
    await page.fill(`${scan} [name=host]`, ABSENT);
    await page.fill(`${scan} [name=ports]`, "1-1000");
    await page.fill(`${scan} [name=timeoutMs]`, "5000");
    await page.click(`${scan} button[type=submit]`);
    await textIn(page, out("port.scan"), '"type":"start"');
    await page.click(`${scan} button[data-cancel]`);
    await textIn(page, out("port.scan"), "\u25a0 cancelled", 15000);
    assert.ok(!(await page.textContent(out("port.scan"))).includes("end of stream"));

    await page.fill(`${scan} [name=host]`, LAN);
    await page.fill(`${scan} [name=ports]`, "8075-8085");
    await page.fill(`${scan} [name=timeoutMs]`, "1000");
    await page.click(`${scan} button[type=submit]`);
    await textIn(page, out("port.scan"), "\u25a0 end of stream");

    const shots = process.env.QF_SCREENSHOT_DIR ?? work.dir;
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "js-try-it.png"), fullPage: true });
  } finally {
    await browser.close();
  }
});

test("without the grant, the page explains that local network access must be allowed", { skip: missing }, async () => {
  const browser = await chromium.launch({
    executablePath: chromiumWith("denied", { CACertificates: [ca.caDerBase64] }),
    args: FLAGS,
  });
  try {
    const page = await browser.newPage();
    await page.goto(`${ORIGIN}/example/?port=${AGENT_PORT}`);
    await textIn(page, "#lna-state", "Local network access: prompt");
    await page.click("#connect");
    const status = '#connection-status[data-code="local_network_denied"]';
    await textIn(page, status, "Allow access");
    await textIn(page, status, "LocalNetworkAccessAllowedForUrls");
  } finally {
    await browser.close();
  }
});
