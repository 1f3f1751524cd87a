"""Times agent port scans and sweeps against nmap on the same targets in the same run."""

import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ["QF_AGENT_BIN"] = sys.argv[1]

from conftest import Agent, free_port  # noqa: E402
from netdiag_fixtures import in_netns  # noqa: E402
from scan_fixtures import EventStream, Lan, new_id  # noqa: E402

REPEAT = int(sys.argv[2])


def timed(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def agent_scan(agent, token, last_port):
    def run():
        body = {"id": new_id(), "host": "127.0.0.1", "ports": [[1, last_port]], "parallel": 64, "timeoutMs": 1000}
        events = EventStream(agent, token, "/v1/scan/ports", body).read_all()
        assert events[-1]["type"] == "end" and events[-1]["done"] == last_port, events[-1]
    return run


def nmap(*args, ns=None):
    prefix = ["ip", "netns", "exec", ns] if ns else []
    return lambda: subprocess.run([*prefix, "nmap", "-n", *args], check=True, capture_output=True)


def row(name, ours, theirs):
    print(f"{name:<44} agent {ours * 1000:9.1f} ms   nmap {theirs * 1000:9.1f} ms   agent/nmap {ours / theirs:5.2f}")


def main():
    print(f"median of {REPEAT} runs each; below 1.00 the agent is faster")
    home = tempfile.mkdtemp(prefix="qf-bench-")
    agent = Agent(home, free_port(), f"http://127.0.0.1:{free_port()}", ["--allow-private"])
    try:
        agent.wait_ready()
        token = agent.pair(["port.scan", "network.scan"])
        for last in (1024, 65535):
            # the agent's own port is inside 1..65535 and reported "denied"; nmap sees it open
            row(f"TCP connect scan, 127.0.0.1 ports 1-{last}", timed(agent_scan(agent, token, last)),
                timed(nmap("-sT", "-Pn", "--min-parallelism", "64", "--max-parallelism", "64", "-p", f"1-{last}",
                           "127.0.0.1")))
    finally:
        agent.stop()

    lan = Lan()
    try:
        lan_agent = Agent(os.path.join(home, "lan"), free_port(), f"http://127.0.0.1:{free_port()}",
                          ["--allow-private"], None, ("ip", "netns", "exec", lan.client))
        try:
            in_netns(lan.client, lan_agent.wait_ready)
            token = in_netns(lan.client, lan_agent.pair, ["network.scan"])

            def sweep():
                body = {"id": new_id(), "network": "10.88.0.0/24", "ports": [], "timeoutMs": 200,
                        "resolveNames": False}
                events = in_netns(lan.client, lambda: EventStream(lan_agent, token, "/v1/scan/network", body).read_all())
                assert events[-1]["type"] == "end" and events[-1]["found"] == 4, events[-1]
            row("sweep of 10.88.0.0/24 (4 hosts up), namespaces", timed(sweep),
                timed(nmap("-sn", "10.88.0.0/24", ns=lan.client)))
        finally:
            lan_agent.stop()
    finally:
        lan.teardown()


if __name__ == "__main__":
    main()
