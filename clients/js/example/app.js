// The try-it page: plain DOM code over the built client module.
import {
  AgentError,
  CAPABILITIES,
  CookieJar,
  base64ToText,
  bodyToBase64,
  connect,
  localNetworkAccess,
} from "../dist/index.js";

const $ = (selector, root = document) => root.querySelector(selector);
const jar = new CookieJar();
/** The stream or call each section runs now, by section element. */
const running = new Map();
let agent = null;

// ---- output ----

function outOf(section) {
  return $(".out", section);
}

/** JSON with two-space indents, but lists of plain values kept on one line. */
function format(value, indent = "") {
  if (Array.isArray(value)) {
    if (value.every((v) => v === null || typeof v !== "object")) return JSON.stringify(value);
    const inner = indent + "  ";
    return `[\n${value.map((v) => inner + format(v, inner)).join(",\n")}\n${indent}]`;
  }
  if (value && typeof value === "object") {
    const inner = indent + "  ";
    const members = Object.entries(value).map(([k, v]) => `${inner}${JSON.stringify(k)}: ${format(v, inner)}`);
    return members.length ? `{\n${members.join(",\n")}\n${indent}}` : "{}";
  }
  return JSON.stringify(value);
}

function show(section, value) {
  const out = outOf(section);
  out.hidden = false;
  out.classList.remove("error");
  out.textContent = typeof value === "string" ? value : format(value);
}

function append(section, line) {
  const out = outOf(section);
  out.hidden = false;
  out.textContent += (out.textContent ? "\n" : "") + line;
  out.scrollTop = out.scrollHeight;
}

function showError(section, error) {
  const out = outOf(section);
  out.hidden = false;
  out.classList.add("error");
  const text = error instanceof AgentError
    ? `AgentError ${error.code}${error.status ? ` (HTTP ${error.status})` : ""}: ${error.message}`
    : String(error);
  out.textContent += (out.textContent ? "\n" : "") + text;
}

/** An http.request result for reading: the body decoded and the headers one a line. */
function readable(result) {
  const { status, statusText, url, bodyBase64, headers, ...rest } = result;
  const bodyText = bodyBase64.length <= 87384 ? base64ToText(bodyBase64) : `(${bodyBase64.length} Base64 characters)`;
  return { status, statusText, url, bodyText, headers: headers.map((h) => `${h.name}: ${h.value}`), ...rest };
}

// ---- connection ----

function storageKey(port) {
  return `quillforge-agent-sessions:${port}`;
}

function saveSessions() {
  if (agent) sessionStorage.setItem(storageKey(agent.agentPort), JSON.stringify(agent.sessions));
}

function setStatus(kind, text, code = "") {
  const status = $("#connection-status");
  status.hidden = false;
  status.className = `status ${kind}`;
  status.dataset.code = code;
  status.textContent = text;
}

function explain(error, port) {
  if (!(error instanceof AgentError)) return setStatus("error", String(error), "error");
  if (error.code === "local_network_denied") {
    return setStatus("warn",
      "Allow access: your browser blocks this page from reaching apps on this computer. Click the site " +
      "icon at the left of the address bar, open Site settings, set \u201cLocal network access\u201d to Allow, " +
      "then press Connect again. Administrators can allow this site for everyone with the " +
      "LocalNetworkAccessAllowedForUrls policy.", error.code);
  }
  if (error.code === "agent_unreachable") {
    return setStatus("error",
      `Start the agent: nothing answers on 127.0.0.1:${port}. Start the Quillforge Local Agent; if it is ` +
      `running, check its port and that it allows this page (quillforge-local-agent --origin ${location.origin}).`,
      error.code);
  }
  return setStatus("error", `AgentError ${error.code}: ${error.message}`, error.code);
}

async function onConnect() {
  const port = Number($("#port").value) || 48732;
  const saved = JSON.parse(sessionStorage.getItem(storageKey(port)) ?? "[]");
  agent = connect({ port, sessions: saved });
  try {
    const info = await agent.info();
    setStatus("ok", `Connected to the agent ${info.version} on 127.0.0.1:${port}.` +
      (agent.capabilities.length ? ` Paired for ${agent.capabilities.join(", ")}.` : " Pair with the code it shows."), "ok");
    const out = $("#info-out");
    out.hidden = false;
    out.textContent = format(info);
  } catch (error) {
    $("#info-out").hidden = true;
    explain(error, port);
  }
}

async function onPair(section, form) {
  if (!agent) agent = connect({ port: Number($("#port").value) || 48732 });
  const wanted = [...form.querySelectorAll("input[name=capability]:checked")].map((box) => box.value);
  const paired = await agent.pair(form.code.value, wanted);
  saveSessions();
  show(section, { ...paired, token: `${paired.token.slice(0, 6)}\u2026` });
  append(section, "Paired.");
  form.code.value = "";
}

async function onEndSession(section) {
  if (!agent) return;
  await agent.endSession();
  saveSessions();
  show(section, "Session ended.");
}

// ---- streams ----

async function follow(section, stream, render = (event) => append(section, JSON.stringify(event))) {
  running.set(section, stream);
  try {
    for await (const event of stream) render(event);
    if (!stream.cancelled) append(section, "\u25a0 end of stream");
  } finally {
    if (running.get(section) === stream) running.delete(section);
  }
}

async function onCancel(section) {
  const current = running.get(section);
  if (!current) return;
  current.cancelled = true;
  if (current instanceof AbortController) return current.abort();
  append(section, "cancelling\u2026");
  await current.cancel();
  append(section, "\u25a0 cancelled");
}

function parseRanges(text) {
  return text.split(",").map((part) => part.trim()).filter(Boolean).map((part) => {
    const [from, to] = part.split("-").map((n) => Number(n.trim()));
    return [from, to ?? from];
  });
}

function parseHeaders(text) {
  return text.split("\n").map((line) => line.trim()).filter(Boolean).map((line) => {
    const colon = line.indexOf(":");
    return { name: line.slice(0, colon).trim(), value: line.slice(colon + 1).trim() };
  });
}

const list = (text) => text.split(",").map((s) => s.trim()).filter(Boolean);

function traceRow(hop) {
  const cells = [hop.hop, hop.address ?? "*", hop.name ?? "", `${hop.lossPercent}%`, hop.lastMs ?? "-", hop.avgMs ?? "-", hop.status ?? ""];
  return cells.join("\t");
}

// ---- actions ----

const actions = {
  connect: () => onConnect(),
  pair: onPair,
  "end-session": onEndSession,

  async http(section, form) {
    const input = {
      method: form.method.value,
      url: form.url.value,
      headers: parseHeaders(form.headers.value),
      bodyBase64: bodyToBase64(form.body.value || undefined),
      followRedirects: form.followRedirects.checked,
    };
    const options = form.cookies.checked ? { cookieJar: jar } : {};
    if (form.streamEvents.checked) {
      const { result, events } = await agent.sse.open(input, options);
      show(section, readable(result));
      if (events) await follow(section, events);
      return;
    }
    const abort = new AbortController();
    running.set(section, abort);
    try {
      show(section, "\u2026");
      show(section, readable(await agent.http.request(input, { ...options, signal: abort.signal })));
      if (form.cookies.checked) append(section, `cookie jar: ${JSON.stringify(jar.cookies)}`);
    } finally {
      running.delete(section);
    }
  },

  dns: async (section, form) => show(section, await agent.dns.lookup({ name: form.name.value, type: form.type.value })),
  tcp: async (section, form) => show(section, await agent.tcp.connect({
    host: form.host.value, port: Number(form.port.value), timeoutMs: Number(form.timeoutMs.value) })),
  tls: async (section, form) => show(section, await agent.tls.inspect({
    host: form.host.value, port: Number(form.port.value), timeoutMs: Number(form.timeoutMs.value) })),
  whois: async (section, form) => show(section, await agent.whois.lookup({
    query: form.query.value, server: form.server.value, timeoutMs: Number(form.timeoutMs.value) })),
  asn: async (section, form) => show(section, await agent.asn.lookup(form.query.value)),

  async trace(section, form) {
    const trace = await agent.icmp.trace({
      target: form.target.value, intervalMs: Number(form.intervalMs.value), payloadBytes: 56,
      maxHops: Number(form.maxHops.value), timeoutMs: 1000, resolveNames: true,
    });
    await follow(section, trace, (snapshot) => show(section,
      [`${snapshot.target} (${snapshot.state})`, "hop\taddress\tname\tloss\tlast\tavg\tstatus", ...snapshot.hops.map(traceRow)].join("\n")));
  },
  mtu: async (section, form) => show(section, await agent.icmp.mtu({ target: form.target.value, timeoutMs: 1000 })),
  interfaces: async (section) => show(section, await agent.icmp.interfaces()),

  async "port-scan"(section, form) {
    show(section, "");
    const scan = await agent.port.scan({
      host: form.host.value, ports: parseRanges(form.ports.value), timeoutMs: Number(form.timeoutMs.value) });
    await follow(section, scan);
  },

  async "network-scan"(section, form) {
    show(section, "");
    const sweep = await agent.network.scan({
      network: form.network.value, ports: list(form.ports.value).map(Number),
      timeoutMs: Number(form.timeoutMs.value), resolveNames: form.resolveNames.checked });
    await follow(section, sweep);
  },
  networks: async (section) => show(section, await agent.network.list()),

  async "document-write"(section, form) {
    const revision = await agent.vault.writeDocument({
      name: form.name.value, baseRevision: Number(form.baseRevision.value), data: JSON.parse(form.data.value) });
    form.baseRevision.value = String(revision);
    show(section, { written: form.name.value, revision });
  },
  async "document-read"(section, form) {
    const document = await agent.vault.readDocument(form.name.value);
    form.baseRevision.value = String(document.revision);
    show(section, document);
  },
  async "document-delete"(section, form) {
    await agent.vault.deleteDocument(form.name.value, Number(form.baseRevision.value));
    form.baseRevision.value = "0";
    show(section, { deleted: form.name.value });
  },
  documents: async (section) => show(section, await agent.vault.documents()),

  async "secret-write"(section, form) {
    const secret = { name: form.name.value, hosts: list(form.hosts.value) };
    if (form.value.value) secret.value = form.value.value;
    await agent.vault.writeSecret(secret);
    form.value.value = "";
    show(section, { written: secret.name, hosts: secret.hosts });
  },
  async "secret-delete"(section, form) {
    await agent.vault.deleteSecret(form.name.value);
    show(section, { deleted: form.name.value });
  },
  secrets: async (section) => show(section, await agent.vault.secrets()),
  async "certificate-write"(section, form) {
    const certificate = { name: form.name.value, hosts: list(form.hosts.value) };
    if (form.certificatePem.value) certificate.certificatePem = form.certificatePem.value;
    if (form.keyPem.value) certificate.keyPem = form.keyPem.value;
    await agent.vault.writeCertificate(certificate);
    show(section, { written: certificate.name });
  },
  async "certificate-delete"(section, form) {
    await agent.vault.deleteCertificate(form.name.value);
    show(section, { deleted: form.name.value });
  },
  certificates: async (section) => show(section, await agent.vault.certificates()),

  async "ws-connect"(section, form) {
    show(section, "");
    const session = await agent.websocket.connect({ url: form.url.value });
    section.session = session;
    await follow(section, session.events, (event) => append(section,
      event.type === "message" && event.kind === "binary"
        ? JSON.stringify({ ...event, text: base64ToText(event.dataBase64) })
        : JSON.stringify(event)));
  },
  async "ws-send"(section, form) {
    await section.session?.send(form.text.value);
    form.text.value = "";
  },
  "ws-close": async (section) => section.session?.close(),
};

async function run(name, element) {
  const section = element.closest("section");
  const form = element.closest("form");
  try {
    if (name !== "connect" && name !== "pair" && !agent) throw new Error("Connect first.");
    await actions[name](section, form);
  } catch (error) {
    if (name === "connect") explain(error, $("#port").value);
    else showError(section, error);
  }
}

// ---- wiring ----

for (const capability of CAPABILITIES) {
  const label = document.createElement("label");
  label.innerHTML = `<input type="checkbox" name="capability" checked> ${capability}`;
  label.firstChild.value = capability;
  $("#capabilities").append(label);
}

document.addEventListener("submit", (event) => {
  event.preventDefault();
  void run(event.target.dataset.action, event.target);
});

document.addEventListener("click", (event) => {
  const button = event.target.closest("button");
  if (!button || button.type === "submit") return;
  if ("cancel" in button.dataset) return void onCancel(button.closest("section"));
  if (button.dataset.action) void run(button.dataset.action, button);
});

const params = new URLSearchParams(location.search);
if (params.has("port")) $("#port").value = params.get("port");
localNetworkAccess().then((state) => {
  $("#lna-state").textContent = `Local network access: ${state}`;
});
