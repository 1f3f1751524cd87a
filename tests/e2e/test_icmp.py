"""ICMP traces, MTU searches and the interface list through the real binary, on a routed network
of namespaces (see netpath_fixtures): client -- r1 ==MTU 1400== r2 -- dest."""

import ipaddress
import json
import pathlib
import random
import select
import socket
import struct
import subprocess
import threading
import time
import uuid

import pytest

from conftest import WINE, linux_only
from netdiag_fixtures import in_netns, remove_netns_etc, wine_cannot
from netpath_fixtures import (CLIENT, CLIENT6, DEST, DEST6, FAR, FAR_DELAY_MS, HOSTS, R1, R1_6, R2,  # noqa: F401
                              R2_6, SILENT, ns_agent, ping_stats, sh, topology)

ROW_MEMBERS = ["hop", "address", "name", "sent", "received", "lossPercent", "lastMs", "bestMs", "avgMs", "worstMs",
               "stdevMs", "jitterMs", "status"]


def trace_body(target, **overrides):
    body = {"id": str(uuid.uuid4()), "target": target, "intervalMs": 200, "payloadBytes": 56, "maxHops": 8,
            "timeoutMs": 500, "resolveNames": True}
    body.update(overrides)
    return body


def start_trace(agent, token, target, **overrides):
    body = trace_body(target, **overrides)
    resp = agent.request("POST", "/v1/icmp/trace", token=token, json_body=body)
    return body["id"], resp


def snapshot(agent, token, trace_id):
    resp = agent.request("POST", "/v1/icmp/snapshot", token=token, json_body={"id": trace_id})
    assert resp.status == 200, resp
    return resp.json()


def poll(agent, token, trace_id, done, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        snap = snapshot(agent, token, trace_id)
        if done(snap):
            return snap
        assert time.monotonic() < deadline, snap
        time.sleep(0.1)


def cancel(agent, token, trace_id):
    resp = agent.request("POST", "/v1/icmp/cancel", token=token, json_body={"id": trace_id})
    assert resp.status == 204, resp


def trace_threads(agent):
    """Names of the agent's threads that belong to traces."""
    names = []
    for task in pathlib.Path(f"/proc/{agent.agent.proc.pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
        except OSError:
            continue
        if name.startswith("icmp-"):
            names.append(name)
    return names


def wait_for_no_trace_threads(agent, limit):
    started = time.monotonic()
    while trace_threads(agent):
        assert time.monotonic() - started < limit, trace_threads(agent)
        time.sleep(0.01)


def mtu(agent, token, target, **extra):
    return agent.request("POST", "/v1/icmp/mtu", token=token, json_body={"target": target, "timeoutMs": 500, **extra})


@pytest.fixture
def client(topology, ns_agent):
    agent = ns_agent(topology.client)
    return agent, agent.pair(["icmp.trace"])


@pytest.mark.parametrize("family", ["ipv4", pytest.param("ipv6", marks=wine_cannot("Icmp6CreateFile is a stub"))])
def test_trace_reports_each_hop_and_stops_at_the_echo_reply(client, family):
    agent, token = client
    dest, r1, r2 = (DEST, R1, R2) if family == "ipv4" else (DEST6, R1_6, R2_6)
    trace_id, resp = start_trace(agent, token, f" {dest} ")
    assert resp.status == 200, resp
    first = resp.json()
    assert list(first) == ["id", "state", "target", "targetInput", "sourceAddress", "sourceInterface", "hops"]
    assert first["id"] == trace_id and first["state"] == "tracing" and first["targetInput"] == dest
    assert first["target"] == dest and first["sourceAddress"] is None

    names = [HOSTS.get(a) for a in (r1, r2, dest)]  # reverse names from the client's hosts file
    snap = poll(agent, token, trace_id,
                lambda s: len(s["hops"]) == 3 and all(h["received"] >= 4 for h in s["hops"])
                and [h["name"] for h in s["hops"]] == names)
    hops = snap["hops"]
    assert [list(h) for h in hops] == [ROW_MEMBERS] * 3
    assert [h["address"] for h in hops] == [r1, r2, dest]
    assert [h["status"] for h in hops] == ["ttl_expired", "ttl_expired", "echo_reply"]
    for h in hops:
        assert h["lossPercent"] == 0 and h["sent"] == h["received"]
        assert h["bestMs"] <= h["avgMs"] <= h["worstMs"] < 50
        assert isinstance(h["stdevMs"], (int, float)) and isinstance(h["jitterMs"], (int, float))
    # Hops beyond the destination never probed: the path stays three hops long.
    time.sleep(0.5)
    assert len(snapshot(agent, token, trace_id)["hops"]) == 3
    assert sorted(trace_threads(agent)) == ["icmp-hop-1", "icmp-hop-2", "icmp-hop-3", "icmp-trace"]

    cancel(agent, token, trace_id)
    # Every hop thread ends within 50 ms plus one probe timeout (500 ms) of the cancel.
    wait_for_no_trace_threads(agent, 0.55)
    stopped = snapshot(agent, token, trace_id)
    assert stopped["state"] == "idle" and len(stopped["hops"]) == 3


def test_silent_destination_path_ends_at_the_repeating_last_router(client):
    agent, token = client
    trace_id, resp = start_trace(agent, token, SILENT, maxHops=6, resolveNames=False)
    assert resp.status == 200, resp
    snap = poll(agent, token, trace_id, lambda s: len(s["hops"]) == 2 and s["hops"][1]["sent"] >= 3)
    assert [h["address"] for h in snap["hops"]] == [R1, R2]
    assert snap["hops"][1]["status"] == "ttl_expired"
    time.sleep(0.5)
    assert len(snapshot(agent, token, trace_id)["hops"]) == 2
    cancel(agent, token, trace_id)


@wine_cannot("it ignores IP_FLAG_DF, so oversized probes are fragmented and pass")
def test_mtu_search_finds_the_narrow_link(client):
    agent, token = client
    cases = [
        (DEST, {"status": "found", "mtu": 1400, "payloadBytes": 1372, "atCeiling": False, "minimumMtu": None}),
        (DEST6, {"status": "found", "mtu": 1400, "payloadBytes": 1352, "atCeiling": False, "minimumMtu": None}),
        (R1, {"status": "found", "mtu": 1500, "payloadBytes": 1472, "atCeiling": True, "minimumMtu": None}),
        # Too big at r1, then r2 rejects the small probe: nothing can be said.
        (SILENT, {"status": "inconclusive", "mtu": None, "payloadBytes": None, "atCeiling": False,
                  "minimumMtu": None}),
    ]
    for target, want in cases:
        resp = mtu(agent, token, target)
        assert resp.status == 200, resp
        body = resp.json()
        assert list(body) == ["target", "targetInput", "status", "mtu", "payloadBytes", "atCeiling", "minimumMtu",
                              "sourceAddress", "sourceInterface"]
        assert {k: body[k] for k in want} == want, (target, body)
    body = mtu(agent, token, DEST, sourceAddress=CLIENT, sourceInterface="eth0").json()
    assert body["mtu"] == 1400 and body["sourceAddress"] == CLIENT and body["sourceInterface"] == "eth0"
    assert mtu(agent, token, DEST, timeoutMs=99).error == "invalid_request"


def interface_entries(agent, token):
    resp = agent.request("GET", "/v1/icmp/interfaces", token=token)
    assert resp.status == 200, resp
    return [(e["name"], e["address"]) for e in resp.json()["interfaces"]]


def test_interface_list(client):
    agent, token = client
    entries = interface_entries(agent, token)
    assert len(entries) == len(set(entries))
    assert ("eth0", CLIENT) in entries and ("eth0", CLIENT6) in entries and ("lo", "127.0.0.1") in entries
    link_local = [a for n, a in entries if n == "eth0" and a.startswith("fe80:")]
    assert link_local and "%" not in link_local[0]
    assert entries == sorted(entries, key=lambda e: (e[0].encode(), ipaddress.ip_address(e[1]).version,
                                                     int(ipaddress.ip_address(e[1]))))


@wine_cannot("it sends from the routed address whatever source is given, and has no ICMPv6")
def test_sources(client):
    agent, token = client
    link_local = [a for n, a in interface_entries(agent, token) if n == "eth0" and a.startswith("fe80:")]
    trace_id, resp = start_trace(agent, token, DEST, sourceAddress=CLIENT, sourceInterface="eth0", maxHops=3)
    assert resp.status == 200, resp
    assert resp.json()["sourceAddress"] == CLIENT and resp.json()["sourceInterface"] == "eth0"
    snap = poll(agent, token, trace_id, lambda s: len(s["hops"]) == 3 and s["hops"][2]["received"] >= 1)
    assert snap["hops"][2]["address"] == DEST
    cancel(agent, token, trace_id)
    # A link-local source is bound with its interface's scope; r1 is on that link.
    body = mtu(agent, token, R1_6, sourceAddress=link_local[0], sourceInterface="eth0").json()
    assert body["status"] == "found" and body["atCeiling"] and body["sourceAddress"] == link_local[0]
    for source, interface, code in [(CLIENT, "lo", "source_unavailable"), (CLIENT6, "eth0", "source_unavailable"),
                                    ("10.9.1.99", "eth0", "source_unavailable"), ("10.9.1", "eth0",
                                                                                 "invalid_request")]:
        _, resp = start_trace(agent, token, DEST, sourceAddress=source, sourceInterface=interface)
        assert resp.error == code, (source, interface, resp)


@wine_cannot("one of the two operations is an ICMPv6 trace (Icmp6CreateFile is a stub); threads are counted by "
             "their Linux names")
def test_two_icmp_operations_at_most_and_early_cancel(client, topology):
    agent, token = client
    first, resp = start_trace(agent, token, DEST)
    assert resp.status == 200
    second, resp = start_trace(agent, token, DEST6)
    assert resp.status == 200
    _, resp = start_trace(agent, token, DEST)
    assert resp.status == 429 and resp.error == "busy"
    assert mtu(agent, token, DEST).error == "busy"
    cancel(agent, token, first)
    poll(agent, token, first, lambda s: s["state"] == "idle", timeout=3)
    assert mtu(agent, token, DEST).json()["mtu"] == 1400
    cancel(agent, token, second)

    # A cancel before the start: the start is refused; unknown snapshots are not found.
    early = str(uuid.uuid4())
    cancel(agent, token, early)
    _, resp = start_trace(agent, token, DEST, id=early)
    assert resp.status == 409 and resp.error == "cancelled"
    assert agent.request("POST", "/v1/icmp/snapshot", token=token, json_body={"id": early}).status == 404
    # An id already traced in this session is refused.
    poll(agent, token, second, lambda s: s["state"] == "idle", timeout=3)
    _, resp = start_trace(agent, token, DEST, id=second)
    assert resp.error == "invalid_request"

    other = agent.pair(["dns.lookup"])
    _, resp = start_trace(agent, other, DEST)
    assert resp.status == 403 and resp.error == "forbidden"

    # Ending the session stops its traces.
    third, resp = start_trace(agent, token, DEST, timeoutMs=1000)
    assert resp.status == 200
    wait_until = time.monotonic() + 3
    while len(trace_threads(agent)) < 2 and time.monotonic() < wait_until:
        time.sleep(0.01)
    assert agent.request("DELETE", "/v1/session", token=token).status == 204
    wait_for_no_trace_threads(agent, 1.05)


@linux_only("ping and raw sockets are the Linux agent's; Windows has the ICMP helper only")
def test_raw_sockets_serve_when_ping_sockets_are_not_allowed(topology, ns_agent):
    sh(topology.client, "sysctl", "-qw", "net.ipv4.ping_group_range=1 0")
    try:
        agent = ns_agent(topology.client)
        token = agent.pair(["icmp.trace"])
        trace_id, resp = start_trace(agent, token, DEST6, maxHops=4)
        assert resp.status == 200, resp
        snap = poll(agent, token, trace_id, lambda s: len(s["hops"]) == 3 and s["hops"][2]["received"] >= 2)
        assert [h["status"] for h in snap["hops"]] == ["ttl_expired", "ttl_expired", "echo_reply"]
        cancel(agent, token, trace_id)
        assert mtu(agent, token, DEST).json()["mtu"] == 1400
    finally:
        sh(topology.client, "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647")


def test_round_trips_on_a_delayed_link_match_ping(client, topology):
    """The far host sits behind a link that holds frames for 20 ms: the trace's figures for it
    agree with iputils ping measured at the same time over the same link."""
    agent, token = client
    trace_id, resp = start_trace(agent, token, FAR, maxHops=4, resolveNames=False, timeoutMs=1000)
    assert resp.status == 200, resp
    ping = ping_stats(topology.client, FAR, count=15)
    snap = poll(agent, token, trace_id, lambda s: len(s["hops"]) == 3 and s["hops"][2]["received"] >= 15)
    cancel(agent, token, trace_id)
    far = snap["hops"][2]
    assert far["address"] == FAR and far["lossPercent"] == 0
    assert FAR_DELAY_MS <= far["bestMs"] and FAR_DELAY_MS <= ping["min"]
    # Both ride the same user-space forwarder, whose scheduling noise dominates: compare means
    # and minimums loosely, and only the figures taken over the same seconds.
    assert abs(far["bestMs"] - ping["min"]) <= 1.5, (far, ping)
    assert abs(far["avgMs"] - ping["avg"]) <= 4, (far, ping)
    # The nearer hops do not see the delay. Under Wine every round trip passes through another
    # process (winedevice.exe), whose scheduling on a loaded machine adds single spikes.
    assert snap["hops"][1]["bestMs" if WINE else "worstMs"] < FAR_DELAY_MS


# ---- hops that answer from a new address every time ----

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xffff)
    total += total >> 16
    return ~total & 0xffff


class ShiftingHops:
    """client 10.66.1.2 --- 10.66.1.1 r, in namespaces of their own. r forwards nothing: it
    answers every echo request towards TARGET, whatever its time-to-live, with a time-exceeded
    from a new random address of 10.67.0.0/16, so every hop of a trace changes address at every
    probe; echo requests to SILENT_TARGET vanish without an answer. The client's resolver is a
    name server on 127.0.0.1 that takes queries and never answers."""

    TARGET = "10.66.9.9"
    SILENT_TARGET = "10.66.9.10"
    ROUTER = "10.66.1.1"

    def __init__(self):
        tag = uuid.uuid4().hex[:6]
        self.client, self.router = f"qfnd-{tag}-c", f"qfnd-{tag}-r"
        self.created = []
        self.etc = pathlib.Path("/etc/netns") / self.client
        self.stop = threading.Event()
        self.thread = None
        self.queries = 0
        self.silent_senders = set()
        try:
            self._build()
        except BaseException:
            self.teardown()
            raise

    def _build(self):
        for ns in (self.client, self.router):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            self.created.append(ns)
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "link", "add", "eth0", "netns", self.client, "type", "veth", "peer", "name", "west",
                        "netns", self.router], check=True)
        for ns, dev, cidr in ((self.client, "eth0", "10.66.1.2/24"), (self.router, "west", "10.66.1.1/24")):
            subprocess.run(["ip", "-n", ns, "addr", "add", cidr, "dev", dev], check=True)
            subprocess.run(["ip", "-n", ns, "link", "set", dev, "up"], check=True)
        subprocess.run(["ip", "-n", self.client, "route", "add", "default", "via", "10.66.1.1"], check=True)
        subprocess.run(["ip", "-n", self.router, "route", "add", "blackhole", "10.66.9.0/24"], check=True)
        sh(self.client, "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647")
        self.etc.mkdir(parents=True, exist_ok=True)
        (self.etc / "hosts").write_text("127.0.0.1 localhost\n")
        (self.etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
        self.name_server = in_netns(self.client, self._bind_name_server)
        self.listen, self.send = in_netns(self.router, self._open_router_sockets)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def _bind_name_server():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 53))
        s.setblocking(False)
        return s

    @staticmethod
    def _open_router_sockets():
        listen = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
        listen.bind(("west", 0x0800))
        listen.setblocking(False)
        return listen, socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)

    def _answer(self, packet):
        header = (packet[0] & 0x0f) * 4
        if len(packet) < header + 8 or packet[9] != 1 or packet[header] != 8:
            return
        destination = socket.inet_ntoa(packet[16:20])
        if destination == self.SILENT_TARGET:
            self.silent_senders.add(packet[header + 4:header + 6])  # echo identifier: one per socket
        if destination != self.TARGET:
            return
        quoted = packet[:header + 8]
        icmp = struct.pack("!BBHI", 11, 0, 0, 0) + quoted
        icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
        source = socket.inet_aton(f"10.67.{random.randint(0, 255)}.{random.randint(1, 254)}")
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0, 0, 64, 1, 0, source, packet[12:16])
        self.send.sendto(ip + icmp, (socket.inet_ntoa(packet[12:16]), 0))

    def _run(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.listen, self.name_server], [], [], 0.1)
            for s in ready:
                while True:
                    try:
                        data = s.recv(65536)
                    except BlockingIOError:
                        break
                    if s is self.name_server:
                        self.queries += 1  # taken, never answered
                    else:
                        self._answer(data)

    def teardown(self):
        self.stop.set()
        if self.thread:
            self.thread.join()
        for s in ("listen", "send", "name_server"):
            if hasattr(self, s):
                getattr(self, s).close()
        remove_netns_etc(self.etc)
        for ns in reversed(self.created):
            subprocess.run(["ip", "netns", "del", ns], check=False)


@pytest.fixture
def shifting_hops():
    network = ShiftingHops()
    yield network
    network.teardown()


def agent_load(agent):
    """(threads, open descriptors, reverse-lookup threads) of the agent."""
    pid = agent.agent.proc.pid
    tasks = list(pathlib.Path(f"/proc/{pid}/task").iterdir())
    lookups = 0
    for task in tasks:
        try:
            lookups += (task / "comm").read_text().strip() == "icmp-dns"
        except OSError:
            pass
    return len(tasks), len(list(pathlib.Path(f"/proc/{pid}/fd").iterdir())), lookups


@linux_only("threads and descriptors are counted through /proc by their Linux names")
def test_reverse_lookups_stay_bounded_when_every_probe_brings_a_new_address(shifting_hops, ns_agent):
    agent = ns_agent(shifting_hops.client)
    token = agent.pair(["icmp.trace"])
    traces = []
    for _ in range(2):
        trace_id, resp = start_trace(agent, token, ShiftingHops.TARGET, maxHops=8, resolveNames=True)
        assert resp.status == 200, resp
        traces.append(trace_id)
    for trace_id in traces:
        poll(agent, token, trace_id, lambda s: len(s["hops"]) == 8 and all(h["sent"] >= 2 for h in s["hops"]))
    first = agent_load(agent)
    seen = set()
    samples = []
    deadline = time.monotonic() + 9
    while time.monotonic() < deadline:
        time.sleep(0.5)
        samples.append(agent_load(agent))
        seen.update(h["address"] for h in snapshot(agent, token, traces[0])["hops"])
    # The hops kept changing address and the resolver was asked, yet the agent stayed flat.
    assert len(seen) > 100 and shifting_hops.queries > 0
    assert max(t for t, _, _ in samples) <= first[0] + 6, (first, samples)
    assert max(f for _, f, _ in samples) <= first[1] + 6, (first, samples)
    assert max(n for _, _, n in samples) <= 8, samples
    # Lookups still waiting for the resolver do not hold the traces up.
    for trace_id in traces:
        cancel(agent, token, trace_id)
    for trace_id in traces:
        poll(agent, token, trace_id, lambda s: s["state"] == "idle", timeout=1.5)
    assert not [n for n in trace_threads(agent) if n != "icmp-dns"]


@linux_only("an ICMP helper call cannot be interrupted: on Windows an abandoned search ends only when its "
            "probe's timeout (30 s here) has passed")
def test_an_abandoned_mtu_search_stops_and_frees_its_icmp_share(shifting_hops, ns_agent):
    agent = ns_agent(shifting_hops.client)
    token = agent.pair(["icmp.trace"])
    body = json.dumps({"target": ShiftingHops.SILENT_TARGET, "timeoutMs": 30000}).encode()
    head = (f"POST /v1/icmp/mtu HTTP/1.1\r\nHost: 127.0.0.1:{agent.agent.port}\r\n"
            f"Origin: {agent.agent.origin}\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()

    def send_search():
        s = socket.create_connection(("127.0.0.1", agent.agent.port))
        s.sendall(head + body)
        return s

    pages = [in_netns(shifting_hops.client, send_search) for _ in range(2)]
    # Both searches wait for answers that never come: a third ICMP operation is refused.
    deadline = time.monotonic() + 5
    while len(shifting_hops.silent_senders) < 2:
        assert time.monotonic() < deadline
        time.sleep(0.02)
    assert mtu(agent, token, ShiftingHops.ROUTER).error == "busy"
    for page in pages:
        page.close()
    started = time.monotonic()
    while (resp := mtu(agent, token, ShiftingHops.ROUTER)).status == 429:
        assert time.monotonic() - started < 2, "the abandoned searches still count"
        time.sleep(0.05)
    assert resp.status == 200 and resp.json()["mtu"] == 1500, resp
