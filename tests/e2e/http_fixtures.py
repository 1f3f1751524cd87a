"""Peers for the HTTP client tests, all on loopback: a test CA made with openssl, nginx (HTTP/1.1 and
HTTP/2 over TLS), nghttpd (HTTP/2 without TLS), tinyproxy, openssl s_server asking for a client
certificate, and a small server of our own whose every byte is under the test's control."""

import base64
import json
import os
import pathlib
import socket
import subprocess
import threading
import time
import uuid

import pytest

from conftest import free_port


def wait_port(port, proc=None, timeout=5.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"peer exited: {proc.args}")
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"nothing listens on {host}:{port}")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---- certificates ----

class TestCA:
    """A CA with a server certificate for localhost and 127.0.0.1, and a client certificate."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        d = self.dir

        def run(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=Quillforge Test CA", "-keyout", "ca.key", "-out", "ca.pem")
        (d / "server.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        (d / "client.ext").write_text("extendedKeyUsage=clientAuth\n")
        for name, ext in (("server", "server.ext"), ("client", "client.ext")):
            run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={name}",
                "-keyout", f"{name}.key", "-out", f"{name}.csr")
            run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", ext, "-out", f"{name}.pem")

    def path(self, name):
        return str(self.dir / name)

    def text(self, name):
        return (self.dir / name).read_text()


# ---- nginx ----

NGINX_CONF = """
daemon off;
user root root;
worker_processes 1;
error_log {dir}/error.log;
pid {dir}/nginx.pid;
events {{ worker_connections 512; }}
http {{
  access_log off;
  client_body_temp_path {dir}/tmp;
  proxy_temp_path {dir}/tmp;
  fastcgi_temp_path {dir}/tmp;
  uwsgi_temp_path {dir}/tmp;
  scgi_temp_path {dir}/tmp;
  default_type application/octet-stream;
  keepalive_timeout 5;
  server {{
    listen 127.0.0.1:{http_port};
    listen 127.0.0.1:{https_port} ssl http2;
    listen 127.0.0.1:{http1_tls_port} ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {dir}/www;
    location = /r301 {{ return 301 /files/1k; }}
    location = /r302 {{ return 302 /files/1k; }}
    location = /r303 {{ return 303 /files/1k; }}
    location = /r307 {{ return 307 /files/1k; }}
    location = /r308 {{ return 308 /files/1k; }}
    location ~ ^/chain/0$ {{ return 200 "end of chain"; }}
    location ~ ^/chain/1$ {{ return 302 /chain/0; }}
    location ~ ^/chain/2$ {{ return 302 /chain/1; }}
    location ~ ^/chain/3$ {{ return 302 /chain/2; }}
    location ~ ^/chain/4$ {{ return 302 /chain/3; }}
    location ~ ^/chain/5$ {{ return 302 /chain/4; }}
    location ~ ^/chain/6$ {{ return 302 /chain/5; }}
    location = /to-plain {{ return 302 http://127.0.0.1:{http_port}/files/1k; }}
    location = /cookie {{
      add_header Set-Cookie "session=abc; Path=/; HttpOnly";
      add_header Set-Cookie "theme=dark; Max-Age=3600; SameSite=Lax";
      return 302 /files/1k;
    }}
    location /chunked/ {{ sub_filter_types *; sub_filter 'needle' 'NEEDLE'; sub_filter_once off; alias {dir}/www/files/; }}
  }}
}}
"""


class Nginx:
    def __init__(self, directory, ca):
        self.dir = pathlib.Path(directory)
        (self.dir / "tmp").mkdir(parents=True, exist_ok=True)
        files = self.dir / "www" / "files"
        files.mkdir(parents=True, exist_ok=True)
        self.files = {"1k": os.urandom(1024), "16m": os.urandom(16777216)}
        self.files["16m1"] = self.files["16m"] + b"x"
        self.files["text"] = b"haystack needle haystack\n" * 4000
        for name, data in self.files.items():
            (files / name).write_bytes(data)
        self.http_port, self.https_port = free_port(), free_port()
        self.http1_tls_port = free_port()  # TLS offering HTTP/1.1 only
        conf = self.dir / "nginx.conf"
        conf.write_text(NGINX_CONF.format(dir=self.dir, http_port=self.http_port, https_port=self.https_port,
                                          http1_tls_port=self.http1_tls_port,
                                          cert=ca.path("server.pem"), key=ca.path("server.key")))
        self.proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(self.dir)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_port(self.http_port, self.proc)
        wait_port(self.https_port, self.proc)
        wait_port(self.http1_tls_port, self.proc)

    def http(self, path):
        return f"http://127.0.0.1:{self.http_port}{path}"

    def https(self, path, host="localhost"):
        return f"https://{host}:{self.https_port}{path}"

    def stop(self):
        stop(self.proc)


# ---- our own server ----

class Exchange:
    """One request as the own server received it."""

    def __init__(self, method, target, headers, body):
        self.method, self.target, self.headers, self.body = method, target, headers, body

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name), None)


class RawServer:
    """Reads one request per connection and lets `handler(exchange, conn)` write raw bytes. Keeps the
    requests it saw and how many connections are open."""

    def __init__(self, handler, host="127.0.0.1"):
        self.handler = handler
        self.requests = []
        self.open = 0
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.host = host
        self.sock.listen(256)
        self.sock.settimeout(0.1)
        self._stop = threading.Event()
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}{path}"

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with self._lock:
            self.open += 1
        try:
            conn.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = [tuple(p.strip() for p in l.split(":", 1)) for l in lines[1:]]
            ex = Exchange(method, target, headers, body)
            length = int(ex.header("content-length") or 0)
            while len(ex.body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                ex.body += chunk
            self.requests.append(ex)
            self.handler(ex, conn, self._stop)
        except OSError:
            pass
        finally:
            with self._lock:
                self.open -= 1
            conn.close()

    def stop(self):
        self._stop.set()
        self.sock.close()


def respond(conn, status=200, headers=(), body=b"", reason="OK"):
    head = f"HTTP/1.1 {status} {reason}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
    head += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    conn.sendall(head.encode("latin-1") + body)


def own_handler(ex, conn, stopped):
    """The routes of the own server, by path."""
    path, _, query = ex.target.partition("?")
    params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
    if path == "/echo":
        body = json.dumps({"method": ex.method, "target": ex.target, "headers": ex.headers,
                           "body": base64.b64encode(ex.body).decode()}).encode()
        respond(conn, headers=[("Content-Type", "application/json")], body=body)
    elif path == "/redirect":
        respond(conn, int(params.get("status", "302")), [("Location", params["to"].replace("%3F", "?").replace("%26", "&"))],
                reason="Moved")
    elif path == "/no-location":
        respond(conn, 302, reason="Found")
    elif path == "/bytes":
        respond(conn, body=b"b" * int(params["n"]))
    elif path == "/chunked":
        n, size = int(params["n"]), 7001
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
        sent = 0
        while sent < n:
            part = min(size, n - sent)
            conn.sendall(b"%x\r\n" % part + b"c" * part + b"\r\n")
            sent += part
        conn.sendall(b"0\r\n\r\n")
    elif path == "/until-close":
        conn.sendall(b"HTTP/1.0 200 Fine\r\n\r\n" + b"u" * int(params["n"]))
    elif path == "/no-body":
        conn.sendall(b"HTTP/1.1 %s Empty\r\nContent-Length: 16777217\r\n\r\n" % params["status"].encode())
    elif path == "/cut":  # declares n bytes, sends `sent` of them and closes
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % int(params["n"]) + b"k" * int(params["sent"]))
    elif path == "/declared":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n")
        stopped.wait(5)
    elif path == "/headers":
        n = int(params["n"])
        respond(conn, headers=[(f"x-h-{i}", "v") for i in range(n - 2)], body=b"")  # plus length and connection
    elif path == "/slow-head":
        stopped.wait(float(params.get("s", "10")))
        respond(conn, body=b"late")
    elif path == "/slow-body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")
        stopped.wait(float(params.get("s", "10")))
    elif path == "/events":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n"
                     b"Cache-Control: no-store\r\nConnection: close\r\n\r\n")
        for part in params.get("script", "").split(","):
            if not part:
                continue
            if part.startswith("sleep"):
                if stopped.wait(float(part[5:])):
                    return
            elif part == "hold":  # silence until the agent closes the connection (or 30 s)
                conn.settimeout(0.05)
                deadline = time.monotonic() + 30
                while not stopped.is_set() and time.monotonic() < deadline:
                    try:
                        if not conn.recv(1):
                            return
                    except socket.timeout:
                        pass
                return
            else:
                conn.sendall(base64.urlsafe_b64decode(part))
    elif path == "/events-big":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")
        conn.sendall((b"data: " + b"x" * int(params["n"]) + b"\n\n") * int(params.get("times", "1")))
    elif path == "/events-broken":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"d\r\ndata: first\n\n\r\n" b"40\r\ndata: cut")
    elif path == "/events-404":
        respond(conn, 404, [("Content-Type", "text/event-stream")], b"data: x\n\n", reason="Not Found")
    else:
        respond(conn, 404, body=b"no such route", reason="Not Found")


def script(*parts):
    """An /events script: bytes parts (sent) and numbers (seconds of silence)."""
    out = []
    for p in parts:
        if isinstance(p, (int, float)):
            out.append(f"sleep{p}")
        elif p == "hold":
            out.append("hold")
        else:
            out.append(base64.urlsafe_b64encode(p).decode())
    return ",".join(out)


# ---- other peers ----

class Tinyproxy:
    def __init__(self, directory, credentials=None, connect_ports=()):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        conf = self.dir / "tinyproxy.conf"
        text = f"Port {self.port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\n" \
               f"LogLevel Error\nPidFile \"{self.dir}/tinyproxy.pid\"\nDisableViaHeader Yes\n"
        if credentials:
            text += f"BasicAuth {credentials[0]} {credentials[1]}\n"
        text += "".join(f"ConnectPort {p}\n" for p in connect_ports)
        conf.write_text(text)
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        stop(self.proc)


class RecordingProxy:
    """An HTTP proxy of our own that keeps every byte each client sends it, one record per connection.
    CONNECT opens a tunnel to the host and port it names; any other request goes to the host of its
    absolute URL, in origin form. It reaches loopback only. Listens on `host`, by default 127.0.0.2 so
    that its host differs from those of the servers it relays to."""

    LOOPBACK = ("127.0.0.1", "localhost", "::1")

    def __init__(self, host="127.0.0.2"):
        self.received = []  # bytearray per client connection, in order of arrival
        self._lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(64)
        self.url = f"http://{host}:{self.sock.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def everything(self):
        with self._lock:
            return b"".join(bytes(r) for r in self.received)

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            record = bytearray()
            with self._lock:
                self.received.append(record)
            threading.Thread(target=self._serve, args=(conn, record), daemon=True).start()

    def _recv(self, conn, record):
        data = conn.recv(65536)
        with self._lock:
            record += data
        return data

    def _serve(self, conn, record):
        upstream = None
        try:
            conn.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = self._recv(conn, record)
                if not chunk:
                    return
                data += chunk
            line, rest = data.split(b"\r\n", 1)
            method, target, version = line.decode("latin-1").split(" ", 2)
            if method == "CONNECT":
                host, port = target.rsplit(":", 1)
            else:
                authority, _, path = target.split("://", 1)[1].partition("/")
                host, port = authority.rsplit(":", 1) if ":" in authority.lstrip("[") else (authority, "80")
                data = f"{method} /{path} {version}\r\n".encode("latin-1") + rest
            host = host.strip("[]")
            if host not in self.LOOPBACK:
                return
            upstream = socket.create_connection((host, int(port)), timeout=30)
            if method == "CONNECT":
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                data = data.split(b"\r\n\r\n", 1)[1]
            upstream.sendall(data)

            def back():
                try:
                    while chunk := upstream.recv(65536):
                        conn.sendall(chunk)
                except OSError:
                    pass
                finally:
                    conn.close()
            threading.Thread(target=back, daemon=True).start()
            while chunk := self._recv(conn, record):
                upstream.sendall(chunk)
        except OSError:
            pass
        finally:
            conn.close()
            if upstream:
                upstream.close()

    def stop(self):
        self.sock.close()


class Nghttpd:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "hello.txt").write_bytes(b"hello over h2c\n")
        self.port = free_port()
        self.proc = subprocess.Popen(["nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", str(self.dir), str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def stop(self):
        stop(self.proc)


class ClientAuthServer:
    """openssl s_server that requires a client certificate from the test CA."""

    def __init__(self, ca):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-cert", ca.path("server.pem"),
             "-key", ca.path("server.key"), "-CAfile", ca.path("ca.pem"), "-Verify", "1", "-www", "-quiet",
             "-tls1_2"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def stop(self):
        stop(self.proc)


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return TestCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="module")
def nginx(tmp_path_factory, ca):
    server = Nginx(tmp_path_factory.mktemp("nginx"), ca)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def own():
    server = RawServer(own_handler)
    yield server
    server.stop()


class NdjsonLines:
    """Reads `self.resp`, an ndjson answer, line by line as the agent sends them."""

    def next(self):
        line = self.resp.readline()
        return json.loads(line) if line else None

    def rest(self):
        out = []
        while (line := self.next()) is not None:
            out.append(line)
        return out


def new_id():
    return str(uuid.uuid4())


def http_body(url, **extra):
    body = {"id": new_id(), "method": "GET", "url": url, "headers": [], "bodyBase64": "", "timeoutMs": 20000,
            "followRedirects": True}
    body.update(extra)
    return body
