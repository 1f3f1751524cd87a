"""Measures WebSocket echo round trips through the agent against a direct client of the same server."""

import asyncio
import base64
import http.client
import json
import pathlib
import sys
import tempfile
import time

import websockets

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import conftest  # noqa: E402
from ws_fixtures import Session, WsServer, connect_body  # noqa: E402

SECONDS = 3.0


def direct_rate(url, payload):
    async def run():
        async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
            count, stop = 0, time.monotonic() + SECONDS
            start = time.monotonic()
            while time.monotonic() < stop:
                await ws.send(payload)
                await ws.recv()
                count += 1
            return count / (time.monotonic() - start)
    return asyncio.run(run())


class Sender:
    """A keep-alive connection for /v1/ws/send, as a page would hold it."""

    def __init__(self, agent, token, id_):
        self.agent, self.token, self.id = agent, token, id_
        self.conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=30)

    def send(self, payload):
        body = {"id": self.id}
        if isinstance(payload, str):
            body["text"] = payload
        else:
            body["binaryBase64"] = base64.b64encode(payload).decode()
        self.conn.request("POST", "/v1/ws/send", body=json.dumps(body), headers={
            "Origin": self.agent.origin, "Authorization": "Bearer " + self.token,
            "Content-Type": "application/json"})
        resp = self.conn.getresponse()
        resp.read()
        assert resp.status == 204, resp.status


def agent_rate(agent, token, url, payload):
    session = Session(agent, token, connect_body(url))
    assert session.next()["type"] == "open"
    sender = Sender(agent, token, session.id)
    count, stop = 0, time.monotonic() + SECONDS
    start = time.monotonic()
    while time.monotonic() < stop:
        sender.send(payload)
        assert session.next()["type"] == "message"
        count += 1
    rate = count / (time.monotonic() - start)
    session.close()
    session.rest()
    return rate


def rss_kib(pid):
    return conftest.status_bytes(pid) // 1024


def main():
    conftest.AGENT_BIN = pathlib.Path(sys.argv[1])
    work = pathlib.Path(tempfile.mkdtemp(prefix="qf-ws-bench-"))
    server = WsServer()
    agent = conftest.Agent(work / "agent", conftest.free_port(), f"http://127.0.0.1:{conftest.free_port()}",
                           ["--allow-private"])
    try:
        agent.wait_ready()
        token = agent.pair()
        url = server.url("/echo")
        for name, payload in (("32-byte text", "x" * 32), ("64 KiB binary", b"\x01" * 65536)):
            agent_rate(agent, token, url, payload)  # warm-up
            via = agent_rate(agent, token, url, payload)
            direct = direct_rate(url, payload)
            print(f"{name} echo: agent {via:.0f} round trips/s, direct python3-websockets {direct:.0f}/s, "
                  f"ratio {via / direct:.2f}")

        idle = rss_kib(agent.proc.pid)
        sessions = [Session(agent, token, connect_body(url)) for _ in range(16)]
        for s in sessions:
            assert s.next()["type"] == "open"
        opened = rss_kib(agent.proc.pid)
        for s in sessions:
            Sender(agent, token, s.id).send(b"\x02" * (1024 * 1024))
        for s in sessions:
            assert s.next()["kind"] == "binary"
        after = rss_kib(agent.proc.pid)
        print(f"resident memory: idle {idle / 1024:.1f} MiB, 16 open sessions {opened / 1024:.1f} MiB "
              f"({(opened - idle) / 16:.0f} KiB each), after a 1 MiB echo on each {after / 1024:.1f} MiB")
        for s in sessions:
            s.close()
            s.rest()
    finally:
        agent.stop()
        server.stop()


if __name__ == "__main__":
    main()
