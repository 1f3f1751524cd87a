// Run inside the browser test's network namespace: serves this package (the try-it page and the
// built module) over HTTPS as the web application's origin, and a plain HTTP server that the agent
// is asked to reach. Arguments: root cert.pem key.pem pageAddress targetAddress targetPort.
// Prints "ready" once both listen.

import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";

const [root, certFile, keyFile, pageAddress, targetAddress, targetPort] = process.argv.slice(2);
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".map": "application/json" };

const page = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
  let file = path.normalize(path.join(root, decodeURIComponent(new URL(req.url, "https://x").pathname)));
  if (!file.startsWith(root + path.sep)) return void res.writeHead(403).end();
  if (file.endsWith(path.sep)) file = path.join(file, "index.html");
  fs.readFile(file, (error, data) => {
    if (error) return void res.writeHead(404).end();
    res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" }).end(data);
  });
});

const target = http.createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/plain" }).end(`hello from the namespace: ${req.method} ${req.url}`);
});

await Promise.all([
  new Promise((resolve) => page.listen(443, pageAddress, resolve)),
  new Promise((resolve) => target.listen(Number(targetPort), targetAddress, resolve)),
]);
process.stdout.write("ready\n");
