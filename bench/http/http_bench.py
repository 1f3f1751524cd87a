"""Measures http.request through the agent against direct requests to the same nginx."""

import http.client
import json
import pathlib
import shutil
import statistics
import sys
import tempfile
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import conftest  # noqa: E402
from http_fixtures import Nginx, TestCA  # noqa: E402


def direct_get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path)
    data = conn.getresponse().read()
    conn.close()
    return data


class AgentClient:
    """One keep-alive connection to the agent, as a page would hold it."""

    def __init__(self, agent, token):
        self.agent, self.token = agent, token
        self.conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=60)

    def get(self, url):
        body = json.dumps({"id": str(uuid.uuid4()), "method": "GET", "url": url, "headers": [],
                           "bodyBase64": "", "timeoutMs": 60000, "followRedirects": False})
        self.conn.request("POST", "/v1/http/request", body=body, headers={
            "Origin": self.agent.origin, "Authorization": "Bearer " + self.token,
            "Content-Type": "application/json"})
        resp = self.conn.getresponse()
        data = resp.read()
        assert resp.status == 200, data[:200]
        return data


def timed(fn, n):
    out = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        out.append((time.perf_counter() - t) * 1000)
    return out


def paired(a, b, n, c=None):
    """Medians of `a` and `b` (and `c`) timed alternately, so all see the same load on a shared machine."""
    ta, tb, tc = [], [], []
    for _ in range(n):
        ta += timed(a, 1)
        tb += timed(b, 1)
        if c:
            tc += timed(c, 1)
    if c:
        return statistics.median(ta), statistics.median(tb), statistics.median(tc)
    return statistics.median(ta), statistics.median(tb)


def rate(fn, clients=16, seconds=3.0):
    count = [0] * clients
    stop = time.monotonic() + seconds

    def run(i):
        f = fn()
        while time.monotonic() < stop:
            f()
            count[i] += 1
    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(count) / (time.monotonic() - start)


def rss_kib(pid):
    return conftest.status_bytes(pid) // 1024


def main():
    conftest.AGENT_BIN = pathlib.Path(sys.argv[1])
    work = pathlib.Path(tempfile.mkdtemp(prefix="qf-http-bench-"))
    ca = TestCA(work / "ca")
    nginx = Nginx(work / "nginx", ca)
    agent = conftest.Agent(work / "agent", conftest.free_port(), f"http://127.0.0.1:{conftest.free_port()}",
                           ["--allow-private"])
    try:
        agent.wait_ready()
        token = agent.pair()
        client = AgentClient(agent, token)
        small, big = nginx.http("/files/1k"), nginx.http("/files/16m")
        for _ in range(20):
            client.get(small)
            direct_get(nginx.http_port, "/files/1k")

        # The page's extra round trip: the same GET on a keep-alive connection to nginx. The agent
        # cannot answer sooner than the direct request plus that.
        kept = http.client.HTTPConnection("127.0.0.1", nginx.http_port, timeout=30)

        def kept_get():
            kept.request("GET", "/files/1k")
            kept.getresponse().read()
        via, direct, trip = paired(lambda: client.get(small), lambda: direct_get(nginx.http_port, "/files/1k"), 300,
                                   kept_get)
        print(f"1 KiB GET p50: agent {via:.3f} ms, direct fresh connection {direct:.3f} ms, "
              f"ratio {via / direct:.2f} (goal <= 1.4); keep-alive round trip {trip:.3f} ms, "
              f"limit {direct + trip:.3f} ms ({(direct + trip) / direct:.2f})")

        peak = [rss_kib(agent.proc.pid)]
        idle = peak[0]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_kib(agent.proc.pid))
                time.sleep(0.005)
        sampler = threading.Thread(target=sample)
        sampler.start()
        via_big, direct_big = paired(lambda: client.get(big), lambda: direct_get(nginx.http_port, "/files/16m"), 9)
        sampling.set()
        sampler.join()
        print(f"16 MiB body median: agent {via_big:.1f} ms, direct {direct_big:.1f} ms, "
              f"ratio {via_big / direct_big:.2f} (goal <= 1.6)")
        print(f"agent resident memory: {idle / 1024:.1f} MiB before, {peak[0] / 1024:.1f} MiB peak during 16 MiB runs")

        def agent_client():
            c = AgentClient(agent, token)
            return lambda: c.get(small)
        via_rate = rate(agent_client)
        direct_rate = rate(lambda: lambda: direct_get(nginx.http_port, "/files/1k"))
        print(f"16 clients, 1 KiB: agent {via_rate:.0f} req/s, direct fresh connections {direct_rate:.0f} req/s, "
              f"ratio {via_rate / direct_rate:.2f} (goal >= 0.5)")
    finally:
        agent.stop()
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
