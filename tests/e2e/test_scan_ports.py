"""Port scans through the real binary: loopback listeners the test opens, filtered ports inside a
network namespace whose firewall drops them, cancel, a page that goes away and the scan pool."""

import json
import socket
import subprocess
import time

import pytest

from conftest import free_port
from netdiag_fixtures import in_netns, netns, wait_until  # noqa: F401
from scan_fixtures import EventStream, cancel, new_id

PATH = "/v1/scan/ports"
CAPS = ["port.scan", "http.request"]  # cancelling goes through /v1/http/cancel


def scan(agent, token, ranges, host="127.0.0.1", timeout_ms=1000, op_id=None, **extra):
    body = {"id": op_id or new_id(), "host": host, "ports": ranges, "timeoutMs": timeout_ms, **extra}
    return EventStream(agent, token, PATH, body)


@pytest.fixture
def private_agent(start_agent):
    agent = start_agent(args=["--allow-private"])
    return agent, agent.pair(CAPS)


@pytest.fixture
def listener():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        yield s.getsockname()[1]


def by_type(events, kind):
    return [e for e in events if e["type"] == kind]


def test_open_closed_and_own_port_with_overlapping_ranges(private_agent, listener):
    agent, token = private_agent
    closed = free_port()
    stream = scan(agent, token, [[listener, listener], [listener, listener], [closed, closed],
                                 [agent.port, agent.port]])
    assert stream.status == 200 and stream.resp.getheader("content-type") == "application/x-ndjson"
    events = stream.read_all()
    assert events[0] == {"type": "start", "address": "127.0.0.1", "total": 3}
    assert list(events[0]) == ["type", "address", "total"]
    ports = {e["port"]: e for e in by_type(events, "port")}
    assert {p: e["status"] for p, e in ports.items()} == {listener: "open", closed: "closed", agent.port: "denied"}
    assert all(list(e) == ["type", "port", "status", "elapsedMs"] for e in ports.values())
    end = events[-1]
    assert list(end) == ["type", "done", "open", "closed", "filtered", "other", "elapsedMs", "stopped"]
    assert end["done"] == 3 and (end["open"], end["closed"], end["filtered"], end["other"]) == (1, 1, 0, 1)
    assert end["stopped"] is False
    # one compact object per line
    assert all(line.endswith(b"\n") and b": " not in line for line in stream.raw)


def test_ipv6_loopback(private_agent):
    agent, token = private_agent
    port = free_port()
    events = scan(agent, token, [[port, port]], host="[::1]").read_all()
    assert events[0]["address"] == "::1" and by_type(events, "port")[0]["status"] == "closed"


def test_port_events_for_every_port_up_to_1024_then_only_open_ones(private_agent, listener):
    agent, token = private_agent
    events = scan(agent, token, [[listener - 1023, listener]]).read_all()
    assert events[0]["total"] == 1024 and len(by_type(events, "port")) == 1024
    events = scan(agent, token, [[listener - 1024, listener]]).read_all()
    assert events[0]["total"] == 1025 and events[-1]["done"] == 1025
    opened = by_type(events, "port")
    assert listener in [e["port"] for e in opened] and all(e["status"] == "open" for e in opened)


def test_request_rules(private_agent):
    agent, token = private_agent
    good = {"id": new_id(), "host": "127.0.0.1", "ports": [[80, 81]], "timeoutMs": 500}
    bad = [
        {"ports": [[0, 10]]}, {"ports": [[10, 9]]}, {"ports": []}, {"ports": [[1, 1]] * 1025},
        {"ports": [[1, 65536]]}, {"ports": [[1]]}, {"ports": [[1, 2, 3]]}, {"ports": [[1.0, 2]]}, {"ports": [80]},
        {"parallel": 0}, {"parallel": 65}, {"timeoutMs": 199}, {"timeoutMs": 5001}, {"id": "not-a-uuid"},
        {"host": "a,b"}, {"host": "80-443"}, {"extra": 1}, {"timeoutMs": None},
    ]
    for change in bad:
        resp = agent.request("POST", PATH, token=token, json_body={**good, **change})
        assert resp.status == 400 and resp.error == "invalid_request", change
    for member in ("id", "host", "ports", "timeoutMs"):
        body = {k: v for k, v in good.items() if k != member}
        assert agent.request("POST", PATH, token=token, json_body=body).status == 400, member
    # the bounds are accepted; 1024 ranges and no `parallel` (64)
    port = free_port()
    events = scan(agent, token, [[port, port]] * 1024, timeout_ms=200).read_all()
    assert events[-1]["type"] == "end"
    events = scan(agent, token, [[port, port]], timeout_ms=5000, parallel=1).read_all()
    assert events[-1]["type"] == "end"


def test_target_policy_and_capability(start_agent):
    agent = start_agent()
    token = agent.pair(CAPS)
    for host, code in (("127.0.0.1", "private_network_denied"), ("192.0.2.1", "target_denied"),
                       ("0.0.0.0", "target_denied"), ("[fe80::1]", "target_denied")):
        resp = agent.request("POST", PATH, token=token,
                             json_body={"id": new_id(), "host": host, "ports": [[1, 2]], "timeoutMs": 500})
        assert resp.status == 403 and resp.error == code, host
    other = agent.pair(["tcp.connect"])
    resp = agent.request("POST", PATH, token=other,
                         json_body={"id": new_id(), "host": "127.0.0.1", "ports": [[1, 2]], "timeoutMs": 500})
    assert resp.status == 403 and resp.error == "forbidden"


# ---- inside a namespace whose firewall drops SYNs to ports 1000-1999 ----

def drop_ports(ns):
    subprocess.run(["ip", "netns", "exec", ns, "iptables", "-A", "INPUT", "-p", "tcp", "--dport", "1000:1999",
                    "-j", "DROP"], check=True)


def test_filtered_ports_and_paced_progress(start_agent, netns):
    drop_ports(netns)

    def scenario():
        agent = start_agent(args=["--allow-private"])
        token = agent.pair(CAPS)
        stream = scan(agent, token, [[1000, 1099]], timeout_ms=200, parallel=25)
        events = stream.read_all()
        ports = by_type(events, "port")
        assert len(ports) == 100 and all(e["status"] == "filtered" and e["elapsedMs"] >= 200 for e in ports)
        assert events[-1]["filtered"] == 100 and events[-1]["elapsedMs"] >= 800
        progress = [t for e, t in zip(stream.events, stream.times) if e["type"] == "progress"]
        assert len(progress) >= 2
        assert all(b - a >= 0.2 for a, b in zip(progress, progress[1:]))  # 250 ms on the agent's clock

    in_netns(netns, scenario)


def test_cancel_page_close_and_every_slot_freed(start_agent, netns):
    drop_ports(netns)

    def scenario():
        agent = start_agent(args=["--allow-private"])
        token = agent.pair(CAPS)
        # cancel by id ends the stream with stopped true at once
        op_id = new_id()
        stream = scan(agent, token, [[1000, 1999]], timeout_ms=5000, op_id=op_id)
        assert stream.next()["type"] == "start"
        started = time.monotonic()
        cancel(agent, token, op_id)
        events = stream.read_all()
        assert events[-1]["type"] == "end" and events[-1]["stopped"] is True
        assert time.monotonic() - started < 1.0

        # a cancel that arrives before its scan refuses the scan
        early = new_id()
        cancel(agent, token, early)
        resp = agent.request("POST", PATH, token=token,
                             json_body={"id": early, "host": "127.0.0.1", "ports": [[1, 2]], "timeoutMs": 500})
        assert resp.status == 409 and resp.error == "cancelled"

        # 64 scans started and cancelled, four at a time, with a fifth refused while four run
        for round_ in range(16):
            ids = [new_id() for _ in range(4)]
            streams = [scan(agent, token, [[1000, 1999]], timeout_ms=5000, op_id=i) for i in ids]
            assert all(s.status == 200 and s.next()["type"] == "start" for s in streams)
            if round_ == 0:
                busy = agent.request("POST", PATH, token=token, json_body={
                    "id": new_id(), "host": "127.0.0.1", "ports": [[1, 2]], "timeoutMs": 500})
                assert busy.status == 429 and busy.error == "busy"
                dup = agent.request("POST", PATH, token=token, json_body={
                    "id": ids[0], "host": "127.0.0.1", "ports": [[1, 2]], "timeoutMs": 500})
                assert dup.status in (400, 429)
            for i in ids:
                cancel(agent, token, i)
            for s in streams:
                assert s.read_all()[-1]["stopped"] is True
                s.close()

        # pages that close their streams free their slots without a cancel
        streams = [scan(agent, token, [[1000, 1999]], timeout_ms=5000) for _ in range(4)]
        assert all(s.next()["type"] == "start" for s in streams)
        for s in streams:
            s.close()

        def four_run():
            port = free_port()
            again = [scan(agent, token, [[port, port]], timeout_ms=200) for _ in range(4)]
            ok = all(s.status == 200 for s in again)
            for s in again:
                s.read_all() if s.status == 200 else s.error()
                s.close()
            return ok
        wait_until(four_run, timeout=1.0)

    in_netns(netns, scenario)
