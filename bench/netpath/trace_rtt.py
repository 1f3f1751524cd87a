"""Trace round trips over a link delayed by a user-space forwarder, side by side with iputils
ping measured over the same link at the same time (as root; everything stays inside network
namespaces that the script builds and removes).

    python3 bench/netpath/trace_rtt.py [PROBES]
"""

import json
import pathlib
import sys
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import Agent, free_port  # noqa: E402
from netdiag_fixtures import in_netns  # noqa: E402
from netpath_fixtures import FAR, FAR_DELAY_MS, Topology, ping_stats  # noqa: E402


def main():
    probes = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    topo = Topology()
    home = pathlib.Path(f"/tmp/qf-bench-netpath-{uuid.uuid4().hex[:8]}")
    agent = None
    try:
        agent = Agent(home, free_port(), f"http://127.0.0.1:{free_port()}", ["--allow-private"], None,
                      ("ip", "netns", "exec", topo.client))
        in_netns(topo.client, agent.wait_ready)
        token = in_netns(topo.client, agent.pair, ["icmp.trace"])

        def call(path, body):
            return in_netns(topo.client, agent.request, "POST", path, token=token, json_body=body)

        trace_id = str(uuid.uuid4())
        resp = call("/v1/icmp/trace", {"id": trace_id, "target": FAR, "intervalMs": 200, "payloadBytes": 56,
                                       "maxHops": 3, "timeoutMs": 1000, "resolveNames": False})
        assert resp.status == 200, resp
        ping = {}
        pinger = threading.Thread(target=lambda: ping.update(ping_stats(topo.client, FAR, probes)))
        pinger.start()
        while True:
            hops = call("/v1/icmp/snapshot", {"id": trace_id}).json()["hops"]
            if len(hops) == 3 and hops[2]["sent"] >= probes:
                break
            time.sleep(0.2)
        pinger.join()
        call("/v1/icmp/cancel", {"id": trace_id})
        far = hops[2]
        print(f"link delay {FAR_DELAY_MS} ms, {probes} probes each, interval 200 ms")
        print(f"{'':14}{'min':>8}{'avg':>8}{'max':>8}{'loss %':>8}")
        print(f"{'trace (agent)':14}{far['bestMs']:>8}{far['avgMs']:>8}{far['worstMs']:>8}{far['lossPercent']:>8}")
        print(f"{'ping':14}{ping['min']:>8.2f}{ping['avg']:>8.2f}{ping['max']:>8.2f}{'':>8}")
        print(f"mean difference (trace - ping): {far['avgMs'] - ping['avg']:+.2f} ms "
              f"(the trace reports whole milliseconds)")
        print(json.dumps({"trace": far, "ping": ping}))
    finally:
        if agent:
            agent.stop()
        topo.teardown()


if __name__ == "__main__":
    main()
