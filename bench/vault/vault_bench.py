"""Vault latency through the agent's HTTP API next to sqlite3 (synchronous=FULL) storing the same
bytes, and next to nginx serving the agent's read and list answers as static files (timed
alternately with the agent's calls, one keep-alive connection each). Prints p50/p99 of each
operation and the agent/sqlite and agent/nginx ratios."""

import http.client
import json
import os
import pathlib
import random
import sqlite3
import string
import subprocess
import sys
import tempfile
import threading
import time

agent_bin, iterations = sys.argv[1], int(sys.argv[2])
ORIGIN = "http://127.0.0.1:9"
work = pathlib.Path(tempfile.mkdtemp(prefix="qf-vault-bench-", dir=os.environ.get("TMPDIR", "/var/tmp")))


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Nginx:
    """nginx serving `files` (name -> bytes) from a directory of its own on a free loopback port."""

    def __init__(self, files):
        www = work / "www"
        www.mkdir(exist_ok=True)
        work.chmod(0o755)  # nginx's workers may run as another user
        for name, data in files.items():
            (www / name).write_bytes(data)
        self.port = free_port()
        conf = work / "nginx.conf"
        conf.write_text(f"""worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx.err;
events {{ worker_connections 64; }}
http {{
  access_log off;
  default_type application/json;
  server {{ listen 127.0.0.1:{self.port}; root {www}; }}
}}
""")
        subprocess.run(["nginx", "-c", str(conf)], check=True)
        for _ in range(200):
            try:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                self.conn.connect()
                break
            except OSError:
                time.sleep(0.02)

    def get(self, name):
        self.conn.request("GET", "/" + name)
        resp = self.conn.getresponse()
        return resp.status, resp.read()

    def stop(self):
        self.conn.close()
        subprocess.run(["kill", (work / "nginx.pid").read_text().strip()])


class Agent:
    def __init__(self):
        for d in ("home", "config", "data", "run"):
            (work / d).mkdir(exist_ok=True)
        (work / "run").chmod(0o700)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work / "home"),
               "XDG_CONFIG_HOME": str(work / "config"), "XDG_DATA_HOME": str(work / "data"),
               "XDG_RUNTIME_DIR": str(work / "run"), "LANG": "C.UTF-8"}
        self.port = free_port()
        self.proc = subprocess.Popen([agent_bin, "--port", str(self.port), "--origin", ORIGIN,
                                      "--data-dir", str(work / "vault")], stdout=subprocess.PIPE, env=env)
        code = None
        deadline = time.monotonic() + 10
        while code is None and time.monotonic() < deadline:
            line = self.proc.stdout.readline().decode()
            if line.startswith("Pairing code: "):
                code = line.split(": ", 1)[1].strip()
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()
        for _ in range(200):
            try:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                self.conn.connect()
                break
            except OSError:
                time.sleep(0.02)
        status, body = self.call("POST", "/v1/pair", {"code": code, "capabilities": ["vault.data"]})
        assert status == 200, body
        self.token = json.loads(body)["token"]

    def call(self, method, path, body=None, raw=None):
        headers = {"Origin": ORIGIN}
        if getattr(self, "token", None):
            headers["Authorization"] = "Bearer " + self.token
        if body is not None or raw is not None:
            raw = raw if raw is not None else json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        self.conn.request(method, path, body=raw, headers=headers)
        resp = self.conn.getresponse()
        return resp.status, resp.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def timed(fn):
    started = time.perf_counter()
    fn()
    return (time.perf_counter() - started) * 1000.0


def main():
    rng = random.Random(1)
    payload = "".join(rng.choices(string.ascii_letters + string.digits, k=1024 * 1024))  # 1 MiB of text
    small = "".join(rng.choices(string.ascii_letters, k=1024))
    results = {}

    agent = Agent()
    try:
        revision = [0]

        def agent_write():
            raw = b'{"name":"big","baseRevision":%d,"data":"%s"}' % (revision[0], payload.encode())
            status, body = agent.call("POST", "/v1/vault/document/write", raw=raw)
            assert status == 200, body
            revision[0] = json.loads(body)["revision"]

        for i in range(63):
            status, body = agent.call("POST", "/v1/vault/document/write",
                                      {"name": f"doc{i:02d}", "baseRevision": 0, "data": small})
            assert status == 200, body

        results["agent"] = {"write 1 MiB": [timed(agent_write) for _ in range(iterations)]}
        # nginx serves the agent's own answers; each agent call is followed by the same answer
        # from nginx, so both see the same load from the rest of the machine.
        answers = {"read.json": agent.call("POST", "/v1/vault/document/read", {"name": "big"})[1],
                   "list.json": agent.call("GET", "/v1/vault/documents")[1]}
        assert len(answers["read.json"]) > 1024 * 1024 and len(json.loads(answers["list.json"])["documents"]) == 64
        nginx = Nginx(answers)
        try:
            # Both sides check the same thing: the answer's exact bytes.
            def agent_same(call, name):
                def same():
                    status, body = call()
                    assert status == 200 and body == answers[name]
                return same

            def nginx_get(name):
                def get():
                    status, body = nginx.get(name)
                    assert status == 200 and body == answers[name]
                return get

            results["nginx"] = {"read 1 MiB": [], "list 64": []}
            agent_read_same = agent_same(lambda: agent.call("POST", "/v1/vault/document/read", {"name": "big"}),
                                         "read.json")
            agent_list_same = agent_same(lambda: agent.call("GET", "/v1/vault/documents"), "list.json")
            for op, fn, ref in (("read 1 MiB", agent_read_same, nginx_get("read.json")),
                                ("list 64", agent_list_same, nginx_get("list.json"))):
                results["agent"][op] = []
                for _ in range(iterations):
                    results["agent"][op].append(timed(fn))
                    results["nginx"][op].append(timed(ref))
        finally:
            nginx.stop()
    finally:
        agent.stop()

    # The reference: the same stored bytes (the document JSON) in one sqlite table.
    db = sqlite3.connect(work / "reference.sqlite", isolation_level=None)
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE documents (name TEXT PRIMARY KEY, revision INTEGER, updated_at TEXT, data BLOB)")
    stamp = "2026-01-01T00:00:00Z"
    for i in range(63):
        db.execute("INSERT INTO documents VALUES (?,?,?,?)", (f"doc{i:02d}", 1, stamp,
                   json.dumps({"revision": 1, "updatedAt": stamp, "data": small}).encode()))
    rev = [0]

    def sqlite_write():
        rev[0] += 1
        stored = json.dumps({"revision": rev[0], "updatedAt": stamp, "data": payload}).encode()
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT OR REPLACE INTO documents VALUES ('big',?,?,?)", (rev[0], stamp, stored))
        db.execute("COMMIT")

    def sqlite_read():
        (data,) = db.execute("SELECT data FROM documents WHERE name='big'").fetchone()
        assert len(data) > 1024 * 1024

    def sqlite_list():
        rows = db.execute("SELECT name, revision, updated_at FROM documents ORDER BY name").fetchall()
        assert len(rows) == 64

    results["sqlite"] = {name: [timed(fn) for _ in range(iterations)]
                         for name, fn in (("write 1 MiB", sqlite_write), ("read 1 MiB", sqlite_read),
                                          ("list 64", sqlite_list))}
    db.close()

    print(f"vault latency, {iterations} iterations each, files under {work.parent} "
          f"(sqlite3 {sqlite3.sqlite_version}, synchronous=FULL)")
    print(f"{'operation':<14}{'agent p50':>11}{'agent p99':>11}{'sqlite p50':>12}{'sqlite p99':>12}"
          f"{'ratio p50':>11}{'ratio p99':>11}")
    for op in results["agent"]:
        a, s = results["agent"][op], results["sqlite"][op]
        a50, a99, s50, s99 = percentile(a, 50), percentile(a, 99), percentile(s, 50), percentile(s, 99)
        print(f"{op:<14}{a50:>9.2f}ms{a99:>9.2f}ms{s50:>10.2f}ms{s99:>10.2f}ms{a50 / s50:>10.1f}x{a99 / s99:>10.1f}x")
    print(f"\nnginx serving the agent's answer as a static file (GET, same run, alternating)")
    print(f"{'operation':<14}{'agent p50':>11}{'agent p99':>11}{'nginx p50':>12}{'nginx p99':>12}"
          f"{'ratio p50':>11}{'ratio p99':>11}")
    for op, n in results["nginx"].items():
        a = results["agent"][op]
        a50, a99, n50, n99 = percentile(a, 50), percentile(a, 99), percentile(n, 50), percentile(n, 99)
        print(f"{op:<14}{a50:>9.2f}ms{a99:>9.2f}ms{n50:>10.2f}ms{n99:>10.2f}ms{a50 / n50:>10.2f}x{a99 / n99:>10.2f}x")


try:
    main()
finally:
    subprocess.run(["rm", "-rf", str(work)])
