"""TCP connects through the real binary: refused, open, dropped (inside a network namespace the
test builds), the target policy and the request rules."""

import socket
import time

import pytest

from conftest import free_port
from netdiag_fixtures import (dnsmasq, drop_tcp_port, in_netns, netns, parallel, start_with_resolver,  # noqa: F401
                              wait_until)

PATH = "/v1/tcp/connect"


def connect(agent, token, host, port, timeout_ms=1000):
    return agent.request("POST", PATH, token=token, json_body={"host": host, "port": port, "timeoutMs": timeout_ms})


@pytest.fixture
def private_agent(start_agent):
    agent = start_agent(args=["--allow-private"])
    return agent, agent.pair(["tcp.connect"])


def test_closed_port_is_refused_and_open_port_open(private_agent):
    agent, token = private_agent
    closed = free_port()
    resp = connect(agent, token, "127.0.0.1", closed)
    assert resp.status == 200, resp
    body = resp.json()
    assert list(body) == ["host", "port", "address", "status", "elapsedMs"]
    assert body["host"] == "127.0.0.1" and body["port"] == closed and body["address"] == "127.0.0.1"
    assert body["status"] == "refused" and 0 <= body["elapsedMs"] < 500
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        body = connect(agent, token, "127.0.0.1", listener.getsockname()[1]).json()
        assert body["status"] == "open"


def test_bracketed_ipv6_literal_is_echoed_without_brackets(private_agent):
    agent, token = private_agent
    body = connect(agent, token, " [::1] ", free_port()).json()
    assert body["host"] == "::1" and body["address"] == "::1" and body["status"] == "refused"


def test_agents_own_port_is_denied_even_with_private_networks_allowed(private_agent):
    agent, token = private_agent
    for host in ("127.0.0.1", "127.1.2.3", "[::1]", "::ffff:127.0.0.1"):
        resp = connect(agent, token, host, agent.port)
        assert resp.status == 403 and resp.error == "target_denied", host


def test_loopback_needs_the_private_network_switch(start_agent):
    agent = start_agent()
    token = agent.pair(["tcp.connect"])
    resp = connect(agent, token, "127.0.0.1", free_port())
    assert resp.status == 403 and resp.error == "private_network_denied"
    resp = connect(agent, token, "192.0.2.1", 80)
    assert resp.status == 403 and resp.error == "target_denied"


def test_names_resolve_through_the_system_resolver(start_agent, tmp_home, dnsmasq):
    agent = start_with_resolver(start_agent, tmp_home, dnsmasq.address)
    token = agent.pair(["tcp.connect"])
    resp = connect(agent, token, "private.zone.test", 80)
    assert resp.status == 403 and resp.error == "private_network_denied"
    resp = connect(agent, token, "www.zone.test", 80)
    assert resp.status == 403 and resp.error == "target_denied"
    resp = connect(agent, token, "absent.zone.test", 80)
    assert resp.status == 400 and resp.error == "name_not_found"


BAD_BODIES = [
    {"host": "127.0.0.1", "port": 80, "timeoutMs": 199},
    {"host": "127.0.0.1", "port": 80, "timeoutMs": 10001},
    {"host": "127.0.0.1", "port": 80},
    {"host": "127.0.0.1", "port": 0, "timeoutMs": 500},
    {"host": "127.0.0.1", "port": 65536, "timeoutMs": 500},
    {"host": "127.0.0.1", "port": "80", "timeoutMs": 500},
    {"host": "127.0.0.1", "port": 80, "timeoutMs": 500, "tls": False},
    {"host": "a,b", "port": 80, "timeoutMs": 500},
    {"host": "a%b", "port": 80, "timeoutMs": 500},
    {"host": "a*b", "port": 80, "timeoutMs": 500},
    {"host": "a b", "port": 80, "timeoutMs": 500},
    {"host": "http://example.com", "port": 80, "timeoutMs": 500},
    {"host": "80-443", "port": 80, "timeoutMs": 500},
    {"host": "[example.com]", "port": 80, "timeoutMs": 500},
    {"host": "127.0.0.1:80", "port": 80, "timeoutMs": 500},
]


def test_request_rules(private_agent):
    agent, token = private_agent
    for body in BAD_BODIES:
        resp = agent.request("POST", PATH, token=token, json_body=body)
        assert resp.status == 400 and resp.error == "invalid_request", body
    for timeout_ms in (200, 10000):
        assert connect(agent, token, "127.0.0.1", free_port(), timeout_ms).json()["status"] == "refused"


def test_dropped_port_times_out_and_fifth_connect_is_busy(start_agent, netns):
    """Inside a namespace whose firewall drops SYNs to one port."""
    drop_tcp_port(netns, 9)

    def scenario():
        agent = start_agent(args=["--allow-private"])
        token = agent.pair(["tcp.connect"])
        start = time.monotonic()
        body = connect(agent, token, "127.0.0.1", 9, 500).json()
        took = time.monotonic() - start
        assert body["status"] == "timeout" and body["address"] == "127.0.0.1"
        assert 500 <= body["elapsedMs"] < 700 and took < 1.5

        threads, results = parallel(lambda: connect(agent, token, "127.0.0.1", 9, 2000), 4)
        # The four connects are in flight once their SYNs are being dropped.
        wait_until(lambda: syn_sent(4))
        busy = connect(agent, token, "127.0.0.1", 9, 2000)
        assert busy.status == 429 and busy.error == "busy"
        for t in threads:
            t.join()
        assert [r.json()["status"] for r in results] == ["timeout"] * 4
        assert connect(agent, token, "127.0.0.1", free_port(), 500).json()["status"] == "refused"

    in_netns(netns, scenario)


def syn_sent(count):
    """True when `count` connects to port 9 wait for an answer in this namespace."""
    # /proc/net follows the main thread; this thread is the one inside the namespace.
    with open("/proc/thread-self/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    # state 02 is SYN_SENT; the remote address column ends with the port in hex
    return sum(1 for r in rows if r[3] == "02" and r[2].endswith(":0009")) >= count
