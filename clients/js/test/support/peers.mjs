// Servers the agent talks to in the tests, all on loopback addresses.

import { execFileSync, spawn } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import tls from "node:tls";
import { fileURLToPath } from "node:url";

import { Lines, PYTHON, waitFor } from "./agent.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

/** A random address of 127.<second>.0.0/16, so that parallel runs do not meet on fixed ports. */
export function loopbackAddress(second) {
  const octet = () => 1 + Math.floor(Math.random() * 254);
  return `127.${second}.${octet()}.${octet()}`;
}

function listen(server, port = 0, host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

function closeAll(server) {
  server.closeAllConnections?.();
  return new Promise((resolve) => server.close(() => resolve()));
}

/**
 * An HTTP server on 127.0.0.1 that answers with `handler(req, res, body)`; `requests` keeps every
 * request's method, url, headers and body as it arrived.
 */
export async function httpServer(handler) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      handler(req, res, body);
    });
  });
  const port = await listen(server);
  return { port, requests, url: (p) => `http://127.0.0.1:${port}${p}`, close: () => closeAll(server) };
}

/** A key and a self-signed certificate for `name`, made with openssl in `dir`. */
export function selfSigned(dir, name) {
  const keyFile = path.join(dir, `${name}.key`);
  const certFile = path.join(dir, `${name}.pem`);
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", keyFile, "-out", certFile, "-days", "2", "-subj", `/CN=${name}`,
    "-addext", `subjectAltName=DNS:${name}`], { stdio: "ignore" });
  return { keyFile, certFile, keyPem: fs.readFileSync(keyFile, "utf8"), certPem: fs.readFileSync(certFile, "utf8") };
}

/** A TLS server on 127.0.0.1 with the given certificate; it closes each connection after the handshake. */
export async function tlsServer({ keyPem, certPem }) {
  const server = tls.createServer({ key: keyPem, cert: certPem }, (socket) => {
    socket.on("error", () => undefined); // the agent may reset the connection once it has seen the handshake
    socket.end();
  });
  server.on("tlsClientError", () => undefined);
  const port = await listen(server);
  return { port, close: () => new Promise((r) => server.close(() => r())) };
}

/** A WHOIS server on `address`:43 answering `answer(query)`; `queries` keeps what arrived. */
export async function whoisServer(address, answer) {
  const queries = [];
  const server = net.createServer((socket) => {
    let text = "";
    socket.setEncoding("utf8");
    socket.on("data", (d) => {
      text += d;
      if (text.includes("\r\n")) {
        const query = text.split("\r\n")[0];
        queries.push(query);
        socket.end(answer(query));
      }
    });
    socket.on("error", () => undefined);
  });
  await listen(server, 43, address);
  return { queries, close: () => new Promise((r) => server.close(() => r())) };
}

/** dnsmasq answering `records` (name → IPv4 address) on `address`:53, and nothing else. */
export async function dnsmasq(address, records) {
  const proc = spawn("dnsmasq", ["-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--port=53",
    `--listen-address=${address}`, "--bind-interfaces",
    ...Object.entries(records).map(([name, ip]) => `--host-record=${name},${ip}`)], { stdio: "ignore" });
  const query = Buffer.from("abcd01000001000000000000047a6f6e65047465737400000100 01".replace(/ /g, ""), "hex");
  await waitFor(() => new Promise((resolve) => {
    const socket = dgram.createSocket("udp4");
    const timer = setTimeout(() => { socket.close(); resolve(false); }, 200);
    socket.on("message", () => { clearTimeout(timer); socket.close(); resolve(true); });
    socket.on("error", () => { clearTimeout(timer); socket.close(); resolve(false); });
    socket.send(query, 53, address);
  }), 5000, "dnsmasq");
  return { stop: () => proc.kill("SIGTERM") };
}

/** The python3-websockets echo server of ws_echo.py; `closed` lists the close codes it saw. */
export async function wsEchoServer() {
  const proc = spawn(PYTHON, [path.join(here, "ws_echo.py")], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = new Lines(proc.stdout);
  const port = Number(await lines.wait((l) => /^\d+$/.test(l)));
  return {
    port,
    url: (p) => `ws://127.0.0.1:${port}${p}`,
    closed: () => lines.lines.filter((l) => l.startsWith("closed ")).map((l) => l.slice(7)),
    stop: () => proc.kill("SIGTERM"),
  };
}
