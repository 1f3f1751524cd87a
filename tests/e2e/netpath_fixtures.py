r"""A routed test network built from network namespaces and veth pairs (as root), torn down at
the end of the test. Nothing in it can reach the outside.

    client (agent) --- r1 ===(MTU 1400)=== r2 --- dest
                                            \--- [delay forwarder] --- far

  client eth0 10.9.1.2/24   fd09:1::2/64      default via r1
  r1     west 10.9.1.1      fd09:1::1         east 10.9.2.1 / fd09:2::1   (MTU 1400)
  r2     west 10.9.2.2      fd09:2::2 (1400)  east 10.9.3.1 / fd09:3::1
  dest   eth0 10.9.3.2 and 10.9.3.3, fd09:3::2 and fd09:3::3
  r2     far  10.9.4.1 / fd09:4::1;  far eth0 10.9.4.2 / fd09:4::2

The link from r2 to far passes through a user-space forwarder (delay_forwarder.py in its own
namespace) that holds frames towards far for FAR_DELAY_MS, so round trips to far take that much
longer than to dest.

dest answers echo on .2/::2 and drops echo requests to .3/::3; r2 rejects traffic for .3/::3
with "host unreachable", so a trace to .3 sees r2 repeat at every hop from 2 on.

Processes started with `ip netns exec` in the client namespace see /etc/netns/<client>/hosts
and resolv.conf instead of the system's: the routers have reverse names there (HOSTS), and the
name server is 127.0.0.1, where nothing answers, so no lookup leaves the namespace.
"""

import pathlib
import subprocess
import sys
import uuid

import pytest

from conftest import Agent, free_port
from netdiag_fixtures import in_netns, remove_netns_etc

DEST = "10.9.3.2"
DEST6 = "fd09:3::2"
SILENT = "10.9.3.3"
SILENT6 = "fd09:3::3"
R1, R1_6 = "10.9.1.1", "fd09:1::1"
R2, R2_6 = "10.9.2.2", "fd09:2::2"
CLIENT, CLIENT6 = "10.9.1.2", "fd09:1::2"
FAR, FAR6 = "10.9.4.2", "fd09:4::2"
FAR_DELAY_MS = 20
HOSTS = {R1: "r1.path.test", R2: "r2.path.test", DEST: "dest.path.test", R1_6: "r1.path.test"}


def sh(ns, *cmd, check=True):
    return subprocess.run(["ip", "netns", "exec", ns, *cmd], check=check, capture_output=True, text=True)


class Topology:
    def __init__(self):
        tag = uuid.uuid4().hex[:6]
        self.ns = {role: f"qfi-{tag}-{role}" for role in ("c", "r1", "r2", "d", "w", "far")}
        self.created = []
        self.forwarder = None
        try:
            self._build()
        except BaseException:
            self.teardown()
            raise

    @property
    def client(self):
        return self.ns["c"]

    def _ip(self, ns, *args):
        subprocess.run(["ip", "-n", ns, *args], check=True)

    def _link(self, a, a_dev, b, b_dev, mtu=None):
        subprocess.run(["ip", "link", "add", a_dev, "netns", a, "type", "veth", "peer", "name", b_dev, "netns", b],
                       check=True)
        for ns, dev in ((a, a_dev), (b, b_dev)):
            if mtu:
                self._ip(ns, "link", "set", dev, "mtu", str(mtu))
            self._ip(ns, "link", "set", dev, "up")

    def _addr(self, ns, dev, *cidrs):
        for cidr in cidrs:
            extra = ["nodad"] if ":" in cidr else []
            self._ip(ns, "addr", "add", cidr, "dev", dev, *extra)

    def _build(self):
        for ns in self.ns.values():
            subprocess.run(["ip", "netns", "add", ns], check=True)
            self.created.append(ns)
            self._ip(ns, "link", "set", "lo", "up")
            sh(ns, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0",
               "net.ipv4.icmp_ratelimit=0", "net.ipv6.icmp.ratelimit=0")
        c, r1, r2, d = (self.ns[k] for k in ("c", "r1", "r2", "d"))
        self.etc = pathlib.Path("/etc/netns") / c
        self.etc.mkdir(parents=True, exist_ok=True)
        (self.etc / "hosts").write_text("127.0.0.1 localhost\n" + "".join(f"{a} {n}\n" for a, n in HOSTS.items()))
        (self.etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        sh(c, "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647")
        for r in (r1, r2):
            sh(r, "sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1")
        self._link(c, "eth0", r1, "west")
        self._link(r1, "east", r2, "west", mtu=1400)
        self._link(r2, "east", d, "eth0")
        self._addr(c, "eth0", "10.9.1.2/24", "fd09:1::2/64")
        self._addr(r1, "west", "10.9.1.1/24", "fd09:1::1/64")
        self._addr(r1, "east", "10.9.2.1/24", "fd09:2::1/64")
        self._addr(r2, "west", "10.9.2.2/24", "fd09:2::2/64")
        self._addr(r2, "east", "10.9.3.1/24", "fd09:3::1/64")
        self._addr(d, "eth0", "10.9.3.2/24", "10.9.3.3/24", "fd09:3::2/64", "fd09:3::3/64")
        self._ip(c, "route", "add", "default", "via", R1)
        self._ip(c, "-6", "route", "add", "default", "via", R1_6)
        self._ip(r1, "route", "add", "10.9.3.0/24", "via", R2)
        self._ip(r1, "-6", "route", "add", "fd09:3::/64", "via", R2_6)
        self._ip(r2, "route", "add", "10.9.1.0/24", "via", "10.9.2.1")
        self._ip(r2, "-6", "route", "add", "fd09:1::/64", "via", "fd09:2::1")
        self._ip(d, "route", "add", "default", "via", "10.9.3.1")
        self._ip(d, "-6", "route", "add", "default", "via", "fd09:3::1")
        w, far = self.ns["w"], self.ns["far"]
        sh(w, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
        self._link(r2, "far", w, "wa")
        self._link(w, "wb", far, "eth0")
        for dev in ("wa", "wb"):
            self._ip(w, "link", "set", dev, "promisc", "on")
        self._addr(r2, "far", "10.9.4.1/24", "fd09:4::1/64")
        self._addr(far, "eth0", "10.9.4.2/24", "fd09:4::2/64")
        self._ip(far, "route", "add", "default", "via", "10.9.4.1")
        self._ip(far, "-6", "route", "add", "default", "via", "fd09:4::1")
        self._ip(r1, "route", "add", "10.9.4.0/24", "via", R2)
        self._ip(r1, "-6", "route", "add", "fd09:4::/64", "via", R2_6)
        self.forwarder = subprocess.Popen(
            ["ip", "netns", "exec", w, sys.executable, str(pathlib.Path(__file__).with_name("delay_forwarder.py")),
             "wa", "wb", str(FAR_DELAY_MS), "0"], stdout=subprocess.PIPE, text=True)
        assert self.forwarder.stdout.readline().strip() == "ready"
        sh(r2, "iptables", "-A", "FORWARD", "-d", SILENT, "-j", "REJECT", "--reject-with", "icmp-host-unreachable")
        sh(r2, "ip6tables", "-A", "FORWARD", "-d", SILENT6, "-j", "REJECT", "--reject-with", "icmp6-addr-unreachable")
        sh(d, "iptables", "-A", "INPUT", "-d", SILENT, "-p", "icmp", "--icmp-type", "echo-request", "-j", "DROP")
        sh(d, "ip6tables", "-A", "INPUT", "-d", SILENT6, "-p", "icmpv6", "--icmpv6-type", "echo-request", "-j", "DROP")
        # Resolve the neighbours once so the first measured probes do not wait for ARP/ND.
        for target in (DEST, DEST6, FAR, FAR6):
            sh(c, "ping", "-c1", "-W2", target, check=False)

    def teardown(self):
        if self.forwarder:
            self.forwarder.kill()
            self.forwarder.wait()
            self.forwarder = None
        for ns in reversed(self.created):
            subprocess.run(["ip", "netns", "del", ns], check=False)
        self.created = []
        if getattr(self, "etc", None):
            remove_netns_etc(self.etc)


def ping_stats(ns, target, count, interval=0.2):
    """iputils ping from namespace `ns`: {"min", "avg", "max", "mdev"} in milliseconds."""
    out = sh(ns, "ping", "-q", "-n", "-c", str(count), "-i", str(interval), target).stdout
    line = next(l for l in out.splitlines() if "min/avg/max" in l)
    values = [float(v) for v in line.split("=")[1].split()[0].split("/")]
    return dict(zip(["min", "avg", "max", "mdev"], values))


@pytest.fixture(scope="module")
def topology():
    topo = Topology()
    yield topo
    topo.teardown()


class NsAgent:
    """An agent running inside a namespace; requests are made from a thread that joined it."""

    def __init__(self, agent, ns):
        self.agent = agent
        self.ns = ns

    def request(self, *args, **kwargs):
        return in_netns(self.ns, self.agent.request, *args, **kwargs)

    def pair(self, *args, **kwargs):
        return in_netns(self.ns, self.agent.pair, *args, **kwargs)


@pytest.fixture
def ns_agent(tmp_home):
    """Starts the agent inside namespace `ns`: ns_agent(ns, args=()) -> NsAgent."""
    started = []

    def start(ns, args=("--allow-private",)):
        agent = Agent(tmp_home / f"agent{len(started)}", free_port(), f"http://127.0.0.1:{free_port()}", args,
                      None, ("ip", "netns", "exec", ns))
        started.append(agent)
        in_netns(ns, agent.wait_ready)
        return NsAgent(agent, ns)

    yield start
    for agent in started:
        agent.stop()
