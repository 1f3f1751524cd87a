"""WHOIS lookups through the real binary against small servers on port 43 of loopback
addresses."""

import time

import pytest

from conftest import STOP_SIGNAL
from netdiag_fixtures import (dnsmasq, loopback_address, parallel, send_and_close, send_and_hold,  # noqa: F401
                              start_with_resolver, wait_until, whois_server)

PATH = "/v1/whois/lookup"
MEMBERS = ["query", "server", "port", "address", "status", "elapsedMs", "truncated", "text"]


def lookup(agent, token, server, query="example.com", timeout_ms=2000):
    return agent.request("POST", PATH, token=token,
                         json_body={"query": query, "server": server, "timeoutMs": timeout_ms})


@pytest.fixture
def private_agent(start_agent):
    agent = start_agent(args=["--allow-private"])
    return agent, agent.pair(["whois.lookup"])


def test_answer_up_to_the_limit_is_whole(private_agent, whois_server):
    agent, token = private_agent
    server = whois_server(send_and_close(b"a" * 65536))
    resp = lookup(agent, token, server.address, " example.com ")
    assert resp.status == 200, resp
    body = resp.json()
    assert list(body) == MEMBERS
    assert body["query"] == "example.com" and body["server"] == server.address and body["port"] == 43
    assert body["address"] == server.address and body["status"] == "ok"
    assert body["truncated"] is False and body["text"] == "a" * 65536
    assert server.queries == [b"example.com\r\n"]


def test_one_byte_more_is_truncated(private_agent, whois_server):
    agent, token = private_agent
    server = whois_server(send_and_close(b"b" * 65537))
    body = lookup(agent, token, server.address).json()
    assert body["status"] == "ok" and body["truncated"] is True and body["text"] == "b" * 65536


def test_invalid_utf8_becomes_replacement_characters(private_agent, whois_server):
    agent, token = private_agent
    server = whois_server(send_and_close(b"caf\xc3\xa9 \xff\xfe ok \xe2\x82"))
    body = lookup(agent, token, server.address).json()
    assert body["text"] == "caf\u00e9 \ufffd\ufffd ok \ufffd"


def test_silent_server_times_out_with_nothing_kept(private_agent, whois_server):
    agent, token = private_agent
    server = whois_server(send_and_hold(b"partial answer"))
    start = time.monotonic()
    body = lookup(agent, token, server.address, timeout_ms=500).json()
    assert time.monotonic() - start < 2
    assert body["status"] == "timeout" and body["address"] == server.address
    assert body["text"] == "" and body["truncated"] is False
    assert 500 <= body["elapsedMs"] < 1000


def test_refused_connection(private_agent):
    agent, token = private_agent
    address = loopback_address(43)  # nothing listens there
    body = lookup(agent, token, f"[{address}]").json()
    assert body["status"] == "refused" and body["address"] == address and body["server"] == address
    assert body["text"] == "" and body["truncated"] is False


def test_target_policy(start_agent, whois_server):
    agent = start_agent()
    token = agent.pair(["whois.lookup"])
    server = whois_server(send_and_close(b"never read"))
    resp = lookup(agent, token, server.address)
    assert resp.status == 403 and resp.error == "private_network_denied"
    resp = lookup(agent, token, "[192.0.2.1]")
    assert resp.status == 403 and resp.error == "target_denied"
    assert server.connections == 0


def test_server_names_resolve_through_the_system_resolver(start_agent, tmp_home, dnsmasq):
    agent = start_with_resolver(start_agent, tmp_home, dnsmasq.address)
    token = agent.pair(["whois.lookup"])
    resp = lookup(agent, token, "absent.zone.test")
    assert resp.status == 400 and resp.error == "name_not_found"
    resp = lookup(agent, token, "private.zone.test")
    assert resp.status == 403 and resp.error == "private_network_denied"


BAD_BODIES = [
    {"query": "example.com", "timeoutMs": 199},
    {"query": "example.com", "timeoutMs": 10001},
    {"query": "example.com"},
    {"query": "example.com\nsecond", "timeoutMs": 500},
    {"query": "64496-64511", "timeoutMs": 500},
    {"query": "q" * 256, "timeoutMs": 500},
    {"query": "  ", "timeoutMs": 500},
    {"query": "http://example.com", "timeoutMs": 500},
    {"query": 5, "timeoutMs": 500},
    {"query": "example.com", "timeoutMs": 500, "port": 43},
]


def test_request_rules_send_nothing(private_agent, whois_server):
    agent, token = private_agent
    server = whois_server(send_and_close(b"answer"))
    for body in BAD_BODIES:
        resp = agent.request("POST", PATH, token=token, json_body={"server": server.address, **body})
        assert resp.status == 400 and resp.error == "invalid_request", body
    for bad_server in ("a,b", "[whois.example]", f"{server.address}:43", "80-443", "who is", "http://x"):
        resp = lookup(agent, token, bad_server)
        assert resp.status == 400 and resp.error == "invalid_request", bad_server
    assert server.connections == 0
    for timeout_ms in (200, 10000):
        assert lookup(agent, token, server.address, timeout_ms=timeout_ms).json()["text"] == "answer"


def test_fifth_concurrent_lookup_is_busy(private_agent, whois_server):
    agent, token = private_agent
    server = whois_server(send_and_hold())
    threads, results = parallel(lambda: lookup(agent, token, server.address, timeout_ms=2000), 4)
    wait_until(lambda: len(server.queries) >= 4)
    busy = lookup(agent, token, server.address)
    assert busy.status == 429 and busy.error == "busy"
    for t in threads:
        t.join()
    assert [r.json()["status"] for r in results] == ["timeout"] * 4


def test_shutdown_with_lookups_in_flight_ends_cleanly(private_agent, whois_server):
    # Lookups still waiting on a silent server when the agent stops finish after the server
    # loop has ended; the process must still end with status 0 within two seconds.
    import threading
    agent, token = private_agent
    server = whois_server(send_and_hold(b""))
    threads = [threading.Thread(target=lambda: _quiet(lambda: lookup(agent, token, server.address,
                                                                     timeout_ms=30000)))
               for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    started = time.monotonic()
    agent.proc.send_signal(STOP_SIGNAL)
    assert agent.proc.wait(5) == 0
    assert time.monotonic() - started < 2
    for t in threads:
        t.join()


def _quiet(fn):
    try:
        fn()
    except OSError:
        pass
