"""A flood of hostile clients against one agent: idle connections, slow-loris heads and 2 MiB
bodies of the costliest shapes, while a paired page keeps being served promptly; the agent's
memory stays bounded, it returns to its idle threads and descriptors, and SIGTERM still ends it."""

import os
import pathlib
import signal
import socket
import threading
import time

from conftest import raise_descriptor_limit, status_bytes

BODY_LIMIT = 2 * 1024 * 1024
SLOW_CALL = 1.0  # seconds
# The sanitized build parses several times more slowly on the same two cores and its allocator
# holds far more memory; it is here to catch memory errors under the flood, so its calls get a
# wider bound (and so does its shutdown), and its resident memory is not measured.
SLOW_CALL_SANITIZED = 5.0


def worst_bodies():
    """2 MiB bodies of the shapes that cost a JSON reader most per byte."""
    def fill(head, unit, tail):
        n = (BODY_LIMIT - len(head) - len(tail)) // len(unit)
        return head + unit * n + tail
    arrays = fill(b'{"code":"x","capabilities":[', b"[],", b"[]]}")
    objects = fill(b'{"code":"x","capabilities":[', b"{},", b"{}]}")
    members = b'{"name":"flood","baseRevision":0,"data":{' + b",".join(
        b'"%x":{}' % i for i in range(200000)) + b"}}"
    members = members[:BODY_LIMIT - 3].rsplit(b",", 1)[0] + b"}}"
    return [arrays, objects, members]


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def post_raw(port, origin, path, body, token=None):
    """Sends one POST; the answer is read and dropped. Errors are part of a flood."""
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: {origin}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n")
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(head.encode() + b"\r\n" + body)
            while s.recv(65536):
                pass
    except OSError:
        pass


class Flood:
    def __init__(self, agent, token, idle=2000, slow=200, senders=16):
        self.agent, self.token = agent, token
        self.stop = threading.Event()
        self.idle = []
        self.threads = [threading.Thread(target=self.slow_loris, args=(slow,))]
        bodies = worst_bodies()
        for i in range(senders):
            self.threads.append(threading.Thread(target=self.sender, args=(bodies[i % len(bodies)], i % 2 == 0)))
        self.idle_count = idle

    def start(self):
        for t in self.threads:
            t.start()
        for _ in range(self.idle_count):
            self.idle.append(socket.create_connection(("127.0.0.1", self.agent.port)))

    def sender(self, body, with_token):
        path = "/v1/vault/document/write" if with_token and body.startswith(b'{"name"') else "/v1/pair"
        while not self.stop.is_set():
            post_raw(self.agent.port, self.agent.origin, path, body, self.token if with_token else None)

    def slow_loris(self, n):
        head = (f"GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1:{self.agent.port}\r\nOrigin: {self.agent.origin}\r\n"
                + "X-Slow: " + "a" * 4000).encode()
        socks = [None] * n
        sent = [0] * n
        while not self.stop.is_set():
            for i in range(n):
                try:
                    if socks[i] is None:
                        socks[i] = socket.create_connection(("127.0.0.1", self.agent.port), timeout=1)
                        sent[i] = 0
                    socks[i].send(head[sent[i]:sent[i] + 1])
                    sent[i] = (sent[i] + 1) % len(head)
                except OSError:
                    if socks[i] is not None:
                        socks[i].close()
                    socks[i] = None  # closed by the agent: come back
            self.stop.wait(0.5)
        for s in socks:
            if s is not None:
                s.close()

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        for s in self.idle:
            s.close()
        self.idle = []


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


def test_flood_leaves_a_paired_page_served_and_the_agent_bounded(start_agent):
    raise_descriptor_limit(8192)
    # A sanitized agent keeps freed memory in quarantine (256 MiB by default); keep that small so
    # the bound measures what the agent itself holds.
    agent = start_agent(env={"ASAN_OPTIONS": "quarantine_size_mb=8"})
    pid = agent.proc.pid
    sanitized = "libasan" in pathlib.Path(f"/proc/{pid}/maps").read_text()
    slow_call = SLOW_CALL_SANITIZED if sanitized else SLOW_CALL
    token = agent.pair(["vault.data"])
    doc = {"name": "page", "baseRevision": 0, "data": {"kept": True}}
    assert agent.request("POST", "/v1/vault/document/write", json_body=doc, token=token).status == 200
    for _ in range(4):  # every worker thread has served a connection
        assert agent.request("GET", "/v1/info").status == 200
    idle_counts = counts(pid)

    flood = Flood(agent, token)
    peak = 0
    slow_calls = []
    try:
        flood.start()
        until = time.monotonic() + 8
        while time.monotonic() < until:
            for method, path, body in (("GET", "/v1/info", None), ("POST", "/v1/vault/document/read", {"name": "page"})):
                started = time.monotonic()
                r = agent.request(method, path, json_body=body, token=token, timeout=3 * slow_call)
                took = time.monotonic() - started
                assert r.status == 200, (path, r)
                if took >= slow_call:
                    slow_calls.append((path, round(took, 2)))
            peak = max(peak, status_bytes(pid))
    finally:
        flood.end()
    assert not slow_calls, slow_calls
    if not sanitized:
        assert peak < 256 * 1024 * 1024, f"peak resident memory {peak >> 20} MiB"
    # Connections close, blocking threads idle out (after 10 s), descriptors are given back.
    assert wait_for(lambda: all(a <= b for a, b in zip(counts(pid), idle_counts)), 20), (counts(pid), idle_counts)

    # Shutdown is not held up by bodies still being read and parsed.
    flood = Flood(agent, token, idle=0, slow=0)
    flood.start()
    try:
        time.sleep(1)
        started = time.monotonic()
        agent.proc.send_signal(signal.SIGTERM)
        agent.proc.wait(5)
        assert time.monotonic() - started < (4 if sanitized else 2)
    finally:
        flood.end()
