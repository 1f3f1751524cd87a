"""Network list and sweeps through the real binary, run inside a LAN of network namespaces with
hosts that answer only ARP, only TCP or only ICMP."""

import subprocess
import time

import pytest

from conftest import Agent, free_port
from netdiag_fixtures import in_netns, wine_cannot
from scan_fixtures import EventStream, Lan, cancel, lan, new_id  # noqa: F401

PATH = "/v1/scan/network"
CAPS = ["network.scan", "http.request"]


class LanAgent:
    """The agent inside the client namespace; every call is made from inside it too."""

    def __init__(self, home, lan, args=("--allow-private",)):
        self.ns = lan.client
        self.agent = Agent(home, free_port(), f"http://127.0.0.1:{free_port()}", args, None,
                           ("ip", "netns", "exec", self.ns))
        in_netns(self.ns, self.agent.wait_ready)
        self.token = in_netns(self.ns, self.agent.pair, CAPS)

    def request(self, method, path, **kwargs):
        return in_netns(self.ns, self.agent.request, method, path, token=self.token, **kwargs)

    def sweep(self, network, ports=(), timeout_ms=500, names=False, op_id=None, events=None):
        body = {"id": op_id or new_id(), "network": network, "ports": list(ports), "timeoutMs": timeout_ms,
                "resolveNames": names}

        def run():
            stream = EventStream(self.agent, self.token, PATH, body)
            if stream.status != 200:
                return stream.status, stream.error()
            if events is None:
                return stream.status, stream.read_all()
            for _ in range(events):
                stream.next()
            return stream, stream.events
        return in_netns(self.ns, run)

    def stop(self):
        self.agent.stop()


@pytest.fixture
def lan_agent(tmp_home, lan):
    started = []

    def start(args=("--allow-private",)):
        agent = LanAgent(tmp_home / f"agent{len(started)}", lan, args)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.stop()


def hosts_of(events):
    return {e["address"]: e for e in events if e["type"] == "host"}


def test_network_list(lan_agent):
    agent = lan_agent()
    resp = agent.request("GET", "/v1/scan/networks")
    assert resp.status == 200, resp
    assert resp.json() == {"networks": [{"interface": "eth0", "address": Lan.CLIENT, "network": "10.88.0.0/16",
                                         "prefix": 16}]}


def test_sweep_sees_each_host_by_what_it_answers(lan_agent, lan):
    agent = lan_agent()
    status, events = agent.sweep(" 10.88.0.3/29 ", ports=[8081, 8080, 8080], names=True)
    assert status == 200, events
    assert events[0] == {"type": "start", "network": "10.88.0.0/29", "total": 6}
    hosts = hosts_of(events)
    assert set(hosts) == {Lan.CLIENT, Lan.ARP, Lan.TCP, Lan.ICMP}
    me = hosts[Lan.CLIENT]
    assert me["thisComputer"] is True and "mac" not in me and me["via"] == ["icmp", "tcp"]  # refuses both ports
    arp = hosts[Lan.ARP]
    assert arp["via"] == ["arp"] and "rttMs" not in arp and arp["openPorts"] == []
    assert arp["name"] == "arp-only.lan.test" and len(arp["mac"]) == 17 and arp["mac"] == arp["mac"].upper()
    tcp = hosts[Lan.TCP]
    assert tcp["via"] == ["tcp", "arp"] and tcp["openPorts"] == [8080] and tcp["name"] == "tcp-only.lan.test"
    assert list(tcp) == ["type", "address", "name", "mac", "openPorts", "via", "thisComputer"]
    icmp = hosts[Lan.ICMP]
    assert icmp["via"] == ["icmp"] and "mac" not in icmp and icmp["rttMs"] >= 0 and icmp["openPorts"] == []
    assert list(icmp) == ["type", "address", "name", "rttMs", "openPorts", "via", "thisComputer"]
    end = events[-1]
    assert end["type"] == "end" and end["done"] == 6 and end["found"] == 4 and end["stopped"] is False
    assert list(end) == ["type", "done", "found", "elapsedMs", "stopped"]


def test_full_24_and_cancel_of_a_22(lan_agent):
    agent = lan_agent()
    started = time.monotonic()
    status, events = agent.sweep("10.88.0.77/24", timeout_ms=200)
    assert status == 200 and events[0] == {"type": "start", "network": "10.88.0.0/24", "total": 254}
    assert set(hosts_of(events)) == {Lan.CLIENT, Lan.ARP, Lan.TCP, Lan.ICMP}
    assert events[-1]["done"] == 254 and events[-1]["found"] == 4
    assert time.monotonic() - started < 12  # 32 hosts at a time; one by one would take 50 s
    progress = [e for e in events if e["type"] == "progress"]
    assert progress and all(list(p) == ["type", "done", "found"] for p in progress)

    op_id = new_id()
    stream, events = agent.sweep("10.88.4.0/22", timeout_ms=5000, op_id=op_id, events=1)
    assert events[0]["total"] == 1022
    in_netns(agent.ns, cancel, agent.agent, agent.token, op_id)
    events = in_netns(agent.ns, stream.read_all)
    assert events[-1]["type"] == "end" and events[-1]["stopped"] is True
    stream.close()


def test_request_rules(lan_agent):
    agent = lan_agent()
    good = {"id": new_id(), "network": "10.88.0.0/24", "ports": [], "timeoutMs": 200, "resolveNames": False}
    cases = [
        ({"network": "10.88.0.0/21"}, 400, "network_too_large"),
        ({"network": "10.88.0.0"}, 400, "invalid_request"),
        ({"network": "10.88.0.0/33"}, 400, "invalid_request"),
        ({"network": "10.88.0.0/256"}, 400, "invalid_request"),
        ({"network": "10.88.0.0/++24"}, 400, "invalid_request"),
        ({"network": "10.88.0.0/ 24"}, 400, "invalid_request"),
        ({"network": "fd00::/120"}, 400, "invalid_request"),
        ({"network": "10.88.0.0/21", "id": "x"}, 400, "invalid_request"),
        ({"ports": list(range(1, 18))}, 400, "invalid_request"),
        ({"ports": [0]}, 400, "invalid_request"),
        ({"ports": [65536]}, 400, "invalid_request"),
        ({"ports": ["80"]}, 400, "invalid_request"),
        ({"timeoutMs": 199}, 400, "invalid_request"),
        ({"timeoutMs": 5001}, 400, "invalid_request"),
        ({"resolveNames": "yes"}, 400, "invalid_request"),
        ({"extra": True}, 400, "invalid_request"),
        ({"network": "10.99.0.0/24"}, 403, "network_not_local"),
        ({"network": "10.0.0.0/22"}, 403, "network_not_local"),
    ]
    for change, status, code in cases:
        resp = agent.request("POST", PATH, json_body={**good, **change})
        assert (resp.status, resp.error) == (status, code), change
    body = {k: v for k, v in good.items() if k != "resolveNames"}
    assert agent.request("POST", PATH, json_body=body).status == 400
    # a /32, a /31 and a "+"-signed prefix are fine
    for network, total in (("10.88.0.3/32", 1), ("10.88.0.2/31", 2), ("10.88.0.0/+30", 2)):
        status, events = agent.sweep(network, timeout_ms=200)
        assert status == 200 and events[0]["total"] == total and events[-1]["type"] == "end", network


def test_private_network_switch(lan_agent):
    agent = lan_agent(args=())
    status, code = agent.sweep("10.88.0.0/24")
    assert (status, code) == (403, "private_network_denied")


@wine_cannot("its SendARP always answers ERROR_NOT_SUPPORTED, and the neighbour-table fallback cannot tell an "
             "earlier answer (or a stale entry, which Wine lists as reachable) from a fresh one")
def test_hosts_that_left_are_not_reported(lan_agent, lan):
    """Only an answer to this sweep counts: a host seen by an earlier sweep that has left since, and
    an address the neighbour table remembers as stale, are not reported."""
    agent = lan_agent()
    host, gone, remembered = lan.client.rsplit("-", 1)[0] + "-gone", "10.88.0.6", "10.88.0.7"
    subprocess.run(["ip", "netns", "add", host], check=True)
    try:
        subprocess.run(["ip", "link", "add", "eth0", "netns", host, "type", "veth", "peer", "name", "p-gone",
                        "netns", lan.ns["sw"]], check=True)
        subprocess.run(["ip", "-n", lan.ns["sw"], "link", "set", "p-gone", "master", "br0", "up"], check=True)
        subprocess.run(["ip", "-n", host, "addr", "add", f"{gone}/16", "dev", "eth0"], check=True)
        subprocess.run(["ip", "-n", host, "link", "set", "eth0", "up"], check=True)
        status, events = agent.sweep(f"{gone}/31")
        assert status == 200 and hosts_of(events)[gone]["via"] == ["icmp", "arp"], events
    finally:
        subprocess.run(["ip", "netns", "del", host], check=False)
    subprocess.run(["ip", "-n", lan.client, "neigh", "replace", remembered, "lladdr", "02:00:00:00:00:07", "dev",
                    "eth0", "nud", "stale"], check=True)
    try:
        status, events = agent.sweep(f"{gone}/31")
        assert status == 200 and hosts_of(events) == {}, events
        assert events[-1]["done"] == 2 and events[-1]["found"] == 0
    finally:
        subprocess.run(["ip", "-n", lan.client, "neigh", "del", remembered, "dev", "eth0"], check=False)
