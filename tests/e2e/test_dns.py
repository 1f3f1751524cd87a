"""DNS lookups through the real binary, against dnsmasq reached through the agent's own
/etc/resolv.conf."""

import time

import pytest

from netdiag_fixtures import (UNDER_WINE, dnsmasq, parallel, silent_dns, start_with_resolver,  # noqa: F401
                              wait_until, wine_cannot)

PATH = "/v1/dns/lookup"


def rec(name, type_, data, preference=None, ttl=30):
    return {"name": name, "type": type_, "ttl": ttl, "data": data, "preference": preference}


@pytest.fixture
def zone_agent(start_agent, tmp_home, dnsmasq):
    agent = start_with_resolver(start_agent, tmp_home, dnsmasq.address)
    return agent, agent.pair(["dns.lookup"])


def lookup(agent, token, name, type_):
    return agent.request("POST", PATH, token=token, json_body={"name": name, "type": type_})


@pytest.mark.parametrize("name,type_,records", [
    ("www.zone.test", "A", [rec("www.zone.test", "A", "192.0.2.10")]),
    ("www.zone.test", "AAAA", [rec("www.zone.test", "AAAA", "2001:db8::10")]),
    ("alias.zone.test", "A", [rec("alias.zone.test", "CNAME", "www.zone.test"),
                              rec("www.zone.test", "A", "192.0.2.10")]),
    pytest.param("alias.zone.test", "CNAME", [rec("alias.zone.test", "CNAME", "www.zone.test")],
                 marks=wine_cannot("DnsQuery_A fails a query for the CNAME type itself")),
    pytest.param("zone.test", "MX", [rec("zone.test", "MX", "mail.zone.test", 10)],
                 marks=wine_cannot("DnsQuery_A fails MX answers with 9502")),
    pytest.param("zone.test", "NS", [rec("zone.test", "NS", "ns1.zone.test")],
                 marks=wine_cannot("DnsQuery_A fails NS answers")),
    ("txt.zone.test", "TXT", [rec("txt.zone.test", "TXT", "firstsecond")]),
    ("zone.test", "SOA", [rec("zone.test", "SOA", "ns1.zone.test hostmaster.zone.test 2024010101 1200 180 1209600 30")]),
    pytest.param("192.0.2.10", "PTR", [rec("10.2.0.192.in-addr.arpa", "PTR", "www.zone.test")],
                 marks=wine_cannot("DnsQuery_A fails PTR answers with 9502")),
])
def test_every_record_type(zone_agent, name, type_, records):
    agent, token = zone_agent
    resp = lookup(agent, token, name, type_)
    assert resp.status == 200, resp
    body = resp.json()
    assert list(body) == ["name", "type", "status", "records"]
    assert body["type"] == type_ and body["status"] == "noerror"
    assert body["records"] == records
    assert all(list(r) == ["name", "type", "ttl", "data", "preference"] for r in body["records"])


def test_name_is_asked_in_lower_case_without_trailing_dots(zone_agent):
    agent, token = zone_agent
    body = lookup(agent, token, "  WWW.Zone.TEST.. ", "A").json()
    assert body["name"] == "www.zone.test" and body["status"] == "noerror"
    if not UNDER_WINE:  # Wine's DnsQuery_A fails PTR answers with 9502
        assert lookup(agent, token, "192.0.2.10", "PTR").json()["name"] == "10.2.0.192.in-addr.arpa"


def test_absent_name_is_an_answer(zone_agent):
    agent, token = zone_agent
    absent = lookup(agent, token, "absent.zone.test", "A")
    assert absent.status == 200
    assert absent.json() == {"name": "absent.zone.test", "type": "A", "status": "nxdomain", "records": []}


@wine_cannot("DnsQuery_A answers a name without records of the type with 9003 (name error), not 9501")
def test_absent_type_is_an_answer(zone_agent):
    agent, token = zone_agent
    nodata = lookup(agent, token, "txt.zone.test", "MX")
    assert nodata.status == 200
    assert nodata.json() == {"name": "txt.zone.test", "type": "MX", "status": "nodata", "records": []}


# Wine's DnsQuery_A reports a resolver time-out with another status than ERROR_TIMEOUT (1460), which the
# agent answers as "dns_unavailable"; real Windows gives 1460 ("dns_timeout").
TIMED_OUT = "dns_unavailable" if UNDER_WINE else "dns_timeout"


def test_silent_server_times_out(start_agent, tmp_home, silent_dns):
    agent = start_with_resolver(start_agent, tmp_home, silent_dns.address)
    token = agent.pair(["dns.lookup"])
    start = time.monotonic()
    resp = lookup(agent, token, "www.zone.test", "A")
    # The resolver configuration's "timeout:1 attempts:1" is followed.
    assert resp.error == TIMED_OUT and resp.status == (503 if UNDER_WINE else 504)
    assert 0.9 < time.monotonic() - start < 3
    assert silent_dns.queries == 1
    # A name of the hosts file is asked of the server all the same.
    assert lookup(agent, token, "localhost", "A").error == TIMED_OUT


BAD_BODIES = [
    {"name": "www.zone.test", "type": "a"},
    {"name": "www.zone.test", "type": "ANY"},
    {"name": "192.0.2.10", "type": "A"},
    {"name": "a" * 64 + ".zone.test", "type": "A"},
    {"name": "-www.zone.test", "type": "A"},
    {"name": "www..zone.test", "type": "A"},
    {"name": ".zone.test", "type": "A"},
    {"name": "", "type": "A"},
    {"name": "http://zone.test", "type": "A"},
    {"name": "w w.zone.test", "type": "A"},
    {"name": "b\u00fccher.test", "type": "A"},
    {"name": "www.zone.test"},
    {"name": "www.zone.test", "type": "A", "class": "IN"},
    {"name": ["www.zone.test"], "type": "A"},
    {"name": "www.zone.test", "type": 1},
]


def test_invalid_requests_touch_no_server(start_agent, tmp_home, silent_dns):
    agent = start_with_resolver(start_agent, tmp_home, silent_dns.address)
    token = agent.pair(["dns.lookup"])
    for body in BAD_BODIES:
        resp = agent.request("POST", PATH, token=token, json_body=body)
        assert resp.status == 400 and resp.error == "invalid_request", body
    resp = agent.request("POST", PATH, token=token, body=b'{"name":"a.test","type":"A","type":"A"}')
    assert resp.status == 400 and resp.error == "invalid_request"
    # An underscore label is a valid service name.
    assert lookup(agent, token, "_sip._tcp.zone.test", "TXT").error == TIMED_OUT
    assert silent_dns.queries == 1


def test_ninth_concurrent_lookup_is_busy(start_agent, tmp_home, silent_dns):
    agent = start_with_resolver(start_agent, tmp_home, silent_dns.address, options="timeout:3 attempts:1")
    token = agent.pair(["dns.lookup"])
    threads, results = parallel(lambda: lookup(agent, token, "www.zone.test", "A"), 8)
    wait_until(lambda: silent_dns.queries >= 8)
    busy = lookup(agent, token, "www.zone.test", "A")
    assert busy.status == 429 and busy.error == "busy"
    for t in threads:
        t.join()
    assert [r.error for r in results] == [TIMED_OUT] * 8
    # The slots are free again.
    assert lookup(agent, token, "www.zone.test", "A").error == TIMED_OUT
