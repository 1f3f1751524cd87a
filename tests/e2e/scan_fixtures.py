"""Streams of the scan routes read line by line as they arrive, and the cancel call."""

import http.client
import json
import pathlib
import socket
import subprocess
import time
import uuid

import pytest

from netdiag_fixtures import in_netns, remove_netns_etc


class EventStream:
    """One POST answered with an ndjson stream; events are read as they arrive, each with the
    time it came in."""

    def __init__(self, agent, token, path, body, timeout=30):
        self.conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=timeout)
        self.conn.request("POST", path, body=json.dumps(body).encode(), headers={
            "Origin": agent.origin, "Authorization": "Bearer " + token, "Content-Type": "application/json"})
        self.resp = self.conn.getresponse()
        self.status = self.resp.status
        self.events = []
        self.times = []
        self.raw = []

    def error(self):
        return json.loads(self.resp.read())["error"]["code"]

    def next(self):
        line = self.resp.readline()
        if not line:
            return None
        self.raw.append(line)
        self.times.append(time.monotonic())
        self.events.append(json.loads(line))
        return self.events[-1]

    def read_all(self):
        while self.next() is not None:
            pass
        return self.events

    def close(self):
        self.resp.close()  # the response holds the socket open otherwise
        self.conn.close()


def new_id():
    return str(uuid.uuid4())


def cancel(agent, token, op_id):
    resp = agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": op_id})
    assert resp.status == 204, resp


# ---- a local network of namespaces ----

class Lan:
    """A /16 LAN on a bridge, built from network namespaces and veth pairs (as root) and torn
    down at the end of the test; nothing in it reaches the outside.

      client 10.88.0.2  the agent runs here (ping sockets allowed)
      arp    10.88.0.3  drops every IP packet: it answers ARP only
      tcp    10.88.0.4  drops echo requests; listens on TCP 8080 (8081 refused)
      icmp   10.88.0.5  answers echo, drops TCP; the client holds a static neighbour entry for it,
                        which proves nothing, so it is seen by ICMP only
    The client's /etc/hosts (through `ip netns exec`) names the three hosts.
    """

    CLIENT, ARP, TCP, ICMP = "10.88.0.2", "10.88.0.3", "10.88.0.4", "10.88.0.5"
    NAMES = {ARP: "arp-only.lan.test", TCP: "tcp-only.lan.test", ICMP: "icmp-only.lan.test"}

    def __init__(self):
        tag = uuid.uuid4().hex[:6]
        self.ns = {role: f"qfs-{tag}-{role}" for role in ("sw", "c", "arp", "tcp", "icmp")}
        self.created = []
        self.etc = pathlib.Path("/etc/netns") / self.ns["c"]
        self.listener = None
        try:
            self._build()
        except BaseException:
            self.teardown()
            raise

    @property
    def client(self):
        return self.ns["c"]

    def _sh(self, role, *cmd):
        subprocess.run(["ip", "netns", "exec", self.ns[role], *cmd], check=True, capture_output=True)

    def _ip(self, role, *args):
        subprocess.run(["ip", "-n", self.ns[role], *args], check=True)

    def _build(self):
        for ns in self.ns.values():
            subprocess.run(["ip", "netns", "add", ns], check=True)
            self.created.append(ns)
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        self._ip("sw", "link", "add", "br0", "type", "bridge", "stp_state", "0", "mcast_snooping", "0")
        self._ip("sw", "link", "set", "br0", "up")
        for role, address in (("c", self.CLIENT), ("arp", self.ARP), ("tcp", self.TCP), ("icmp", self.ICMP)):
            port = f"p-{role}"
            subprocess.run(["ip", "link", "add", "eth0", "netns", self.ns[role], "type", "veth", "peer", "name", port,
                            "netns", self.ns["sw"]], check=True)
            self._ip("sw", "link", "set", port, "master", "br0")
            self._ip("sw", "link", "set", port, "up")
            self._ip(role, "addr", "add", f"{address}/16", "dev", "eth0")
            self._ip(role, "link", "set", "eth0", "up")
        self._sh("c", "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647")
        self._sh("arp", "iptables", "-A", "INPUT", "-j", "DROP")
        self._sh("tcp", "iptables", "-A", "INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-j", "DROP")
        self._sh("icmp", "iptables", "-A", "INPUT", "-p", "tcp", "-j", "DROP")
        mac = subprocess.run(["ip", "-n", self.ns["icmp"], "-br", "link", "show", "eth0"], check=True,
                             capture_output=True, text=True).stdout.split()[2]
        self._ip("c", "neigh", "replace", self.ICMP, "lladdr", mac, "dev", "eth0", "nud", "permanent")
        self.listener = in_netns(self.ns["tcp"], socket.create_server, (self.TCP, 8080))
        self.etc.mkdir(parents=True, exist_ok=True)
        (self.etc / "hosts").write_text("127.0.0.1 localhost\n" +
                                        "".join(f"{a} {n}\n" for a, n in self.NAMES.items()))
        (self.etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

    def teardown(self):
        if self.listener:
            self.listener.close()
        remove_netns_etc(self.etc)
        for ns in reversed(self.created):
            subprocess.run(["ip", "netns", "del", ns], check=False)
        self.created = []


@pytest.fixture(scope="module")
def lan():
    network = Lan()
    yield network
    network.teardown()
