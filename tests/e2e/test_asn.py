"""asn.lookup against the real binary and the table built into it."""

import concurrent.futures

import pytest


def lookup(agent, token, body):
    return agent.request("POST", "/v1/asn/lookup", token=token, json_body=body)


@pytest.fixture
def paired(agent):
    return agent, agent.pair(["asn.lookup"])


def test_first_lookups_share_one_table_load(paired):
    agent, token = paired
    # Several first requests at once: all wait for the same load and answer alike (or are
    # refused as busy beyond the four slots).
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(lambda _: lookup(agent, token, {"query": "1.0.0.1"}), range(4)))
    ok = [a for a in answers if a.status == 200]
    assert ok and all(a.error == "busy" for a in answers if a.status != 200)
    for a in ok:
        assert a.body == (b'{"query":"1.0.0.1","address":"1.0.0.1","prefix":"1.0.0.0/24","asn":13335,'
                          b'"name":"Cloudflare, Inc.","status":"found","covers":true}')


@pytest.mark.parametrize("query, expected", [
    ("1.0.0.0/16", {"query": "1.0.0.0/16", "prefix": "1.0.0.0/24", "asn": 13335, "status": "found", "covers": False}),
    ("::ffff:1.0.0.1/128", {"query": "1.0.0.1", "address": "1.0.0.1", "asn": 13335, "covers": True}),
    ("10.1.2.3", {"prefix": None, "asn": None, "name": "", "status": "reserved", "covers": False}),
    ("fe80::1", {"prefix": None, "asn": None, "status": "reserved"}),
    ("8.8.8.8/0", {"query": "0.0.0.0/0", "status": "reserved"}),
    ("2606:4700::1111", {"asn": 13335, "status": "found"}),
])
def test_answers(paired, query, expected):
    agent, token = paired
    resp = lookup(agent, token, {"query": query})
    assert resp.status == 200, resp
    answer = resp.json()
    assert list(answer) == ["query", "address", "prefix", "asn", "name", "status", "covers"]
    assert {k: answer[k] for k in expected} == expected


@pytest.mark.parametrize("body", [
    {"query": "8.8.8.8/33"}, {"query": "1.0.0.0-1.0.0.255"}, {"query": "8.8.8.8/08"}, {"query": "8.8.8.8/"},
    {"query": "8.8.8.8/1/2"}, {}, {"query": "1.0.0.1", "other": 1}, {"query": 1},
])
def test_bad_requests(paired, body):
    agent, token = paired
    resp = lookup(agent, token, body)
    assert resp.status == 400 and resp.error == "invalid_request"


def test_needs_the_capability(agent):
    token = agent.pair(["dns.lookup"])
    resp = lookup(agent, token, {"query": "1.0.0.1"})
    assert resp.status == 403 and resp.error == "forbidden"
