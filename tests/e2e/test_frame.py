"""The request frame: origin and host gate, preflights, routing, content type, body limit and the
error envelope, against the real binary."""

import json
import random
import socket
import time

import pytest

from conftest import WINE, raise_descriptor_limit

CORS = {
    "access-control-allow-methods": "GET, POST, DELETE, OPTIONS",
    "access-control-allow-headers": "Authorization, Content-Type",
    "access-control-allow-private-network": "true",
    "access-control-max-age": "600",
    "vary": "Origin",
    "cache-control": "no-store",
    "x-content-type-options": "nosniff",
}


def assert_envelope(resp, status, code):
    assert resp.status == status, resp
    assert resp.header("content-type") == "application/json"
    assert resp.body == json.dumps({"error": {"code": code}}, separators=(",", ":")).encode()


def assert_cors(resp, origin):
    assert resp.header("access-control-allow-origin") == origin
    for name, value in CORS.items():
        assert resp.header(name) == value, name


def test_info_carries_cors_headers(agent):
    resp = agent.request("GET", "/v1/info")
    assert resp.status == 200
    assert_cors(resp, agent.origin)
    info = resp.json()
    assert list(info) == ["protocolVersion", "features", "version", "capabilities", "privateNetworkAllowed",
                          "vaultAvailable", "limits"]
    assert info["version"] == "0.4.0" and info["protocolVersion"] == 1
    assert info["privateNetworkAllowed"] is False and info["vaultAvailable"] is True


@pytest.mark.parametrize("origin", [False, "http://127.0.0.1:1", "https://evil.example", "http://127.0.0.1:4321/"])
def test_unknown_or_missing_origin_is_forbidden_without_cors(agent, origin):
    resp = agent.request("GET", "/v1/info", origin=origin)
    assert_envelope(resp, 403, "forbidden")
    assert resp.header("access-control-allow-origin") is None


def test_origin_is_compared_byte_for_byte(agent):
    resp = agent.request("GET", "/v1/info", origin=agent.origin.upper())
    assert_envelope(resp, 403, "forbidden")


def test_wrong_host_is_forbidden_with_cors(agent):
    resp = agent.request("GET", "/v1/info", headers={"Host": f"localhost:{agent.port}"})
    assert_envelope(resp, 403, "forbidden")
    assert_cors(resp, agent.origin)


@pytest.mark.parametrize("path,method,req_headers,status", [
    ("/v1/session", "DELETE", None, 204),
    ("/v1/session", "POST", None, 403),
    ("/v1/pair", "POST", "Content-Type, Authorization", 204),
    ("/v1/pair", "POST", "authorization,CONTENT-TYPE", 204),
    ("/v1/pair", "POST", " content-type ", 204),
    ("/v1/pair", "POST", "content-type, x-custom", 403),
    ("/v1/info", "GET", None, 204),
    ("/v1/info", "get", None, 403),
    ("/v1/unknown", "GET", None, 403),
    ("/v1/info", None, None, 403),
])
def test_preflight_rules(agent, path, method, req_headers, status):
    headers = {}
    if method:
        headers["Access-Control-Request-Method"] = method
    if req_headers:
        headers["Access-Control-Request-Headers"] = req_headers
    resp = agent.request("OPTIONS", path, headers=headers)
    assert resp.status == status
    assert_cors(resp, agent.origin)
    if status == 204:
        assert resp.body == b""
    else:
        assert_envelope(resp, 403, "forbidden")


def test_unknown_path_and_wrong_method(agent):
    assert_envelope(agent.request("GET", "/v1/pair"), 405, "invalid_request")
    assert_envelope(agent.request("POST", "/v1/nothing", json_body={}), 404, "invalid_request")
    assert_envelope(agent.request("GET", "/v1/info/"), 404, "invalid_request")
    assert_envelope(agent.request("GET", "/v1/info?x=1"), 404, "invalid_request")


@pytest.mark.parametrize("content_type,status", [
    ("application/json", 401),
    ("Application/JSON ; charset=utf-8", 401),
    ("text/plain", 400),
    (None, 400),
])
def test_content_type_rule(agent, content_type, status):
    body = json.dumps({"code": "0" * 32, "capabilities": ["dns.lookup"]}).encode()
    resp = agent.request("POST", "/v1/pair", body=body, content_type=content_type)
    if status == 401:
        assert_envelope(resp, 401, "pairing_invalid")
    else:
        assert_envelope(resp, 400, "invalid_request")


def test_body_over_two_mebibytes_is_refused(agent):
    big = b'{"code":"' + b"a" * (3 * 1024 * 1024) + b'"}'
    assert_envelope(agent.request("POST", "/v1/pair", body=big), 413, "request_too_large")
    # Just under the limit is read and parsed (and refused for its content, not its size).
    fits = b'{"code":"' + b"a" * (2 * 1024 * 1024 - 41) + b'","capabilities":["dns.lookup"]}'
    assert len(fits) == 2 * 1024 * 1024
    assert_envelope(agent.request("POST", "/v1/pair", body=fits), 401, "pairing_invalid")


def test_chunked_body_over_limit_is_refused(agent):
    with socket.create_connection(("127.0.0.1", agent.port)) as s:
        s.sendall((f"POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1:{agent.port}\r\nOrigin: {agent.origin}\r\n"
                   "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode())
        chunk = b"x" * 65536
        try:
            for _ in range(40):
                s.sendall(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
        except OSError:
            pass
        data = s.recv(65536)
    assert data.startswith(b"HTTP/1.1 413")
    assert data.endswith(b'{"error":{"code":"request_too_large"}}')


@pytest.mark.parametrize("body", [b"{", b"[]", b'{"code":"x"}', b'{"code":"x","capabilities":["dns.lookup"],"x":1}',
                                  b'{"code":"a","code":"b","capabilities":["dns.lookup"]}',
                                  b'{"code":1,"capabilities":["dns.lookup"]}'])
def test_malformed_records_are_invalid_requests(agent, body):
    assert_envelope(agent.request("POST", "/v1/pair", body=body), 400, "invalid_request")


def raw_exchange(agent, data, timeout=3):
    with socket.create_connection(("127.0.0.1", agent.port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except socket.timeout:
            pass
        return out


@pytest.mark.parametrize("raw", [
    b"GARBAGE\r\n\r\n",
    b"GET /v1/info HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
    b"GET /v1/info HTTP/1.1\r\n" + b"X-Long: " + b"a" * 70000 + b"\r\n\r\n",
])
def test_malformed_requests_get_an_envelope_or_a_close(agent, raw):
    out = raw_exchange(agent, raw)
    assert out == b"" or out.startswith(b"HTTP/1.1 400")
    assert agent.request("GET", "/v1/info").status == 200


@pytest.mark.parametrize("coding", ["identity", "gzip", "xchunked", "chunked, gzip", "gzip, chunked",
                                    "chunked, chunked", "chunked;q=1", ","])
def test_transfer_encoding_other_than_chunked_is_refused_and_closes(agent, coding):
    # The body, read as chunked or not at all, would be a valid pairing attempt or a second request.
    pair = json.dumps({"code": "0" * 32, "capabilities": ["dns.lookup"]}).encode()
    smuggled = f"GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1:{agent.port}\r\nOrigin: {agent.origin}\r\n\r\n"
    body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(pair), pair) + smuggled.encode()
    out = raw_exchange(agent, f"POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1:{agent.port}\r\nOrigin: {agent.origin}\r\n"
                              f"Content-Type: application/json\r\nTransfer-Encoding: {coding}\r\n\r\n".encode() + body)
    assert out.startswith(b"HTTP/1.1 400") and out.count(b"HTTP/1.1") == 1, out
    assert out.endswith(b'{"error":{"code":"invalid_request"}}')


def test_chunked_body_is_read(agent):
    pair = json.dumps({"code": "0" * 32, "capabilities": ["dns.lookup"]}).encode()
    out = raw_exchange(agent, f"POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1:{agent.port}\r\nOrigin: {agent.origin}\r\n"
                              "Content-Type: application/json\r\nTransfer-Encoding: Chunked\r\n"
                              "Connection: close\r\n\r\n".encode() + b"%x\r\n%s\r\n0\r\n\r\n" % (len(pair), pair))
    assert out.startswith(b"HTTP/1.1 401") and out.endswith(b'{"error":{"code":"pairing_invalid"}}')


def test_non_ascii_origin_and_authorization(agent):
    with socket.create_connection(("127.0.0.1", agent.port), timeout=3) as s:
        s.sendall(b"GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://\xc3\xa9\r\n\r\n" % agent.port)
        assert s.recv(4096).startswith(b"HTTP/1.1 403")
    token = agent.pair(["dns.lookup"])
    with socket.create_connection(("127.0.0.1", agent.port), timeout=3) as s:
        s.sendall(b"DELETE /v1/session HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
                  b"Authorization: Bearer \xff%s\r\n\r\n" % (agent.port, agent.origin.encode(), token.encode()[1:]))
        reply = s.recv(4096)
        assert reply.startswith(b"HTTP/1.1 400") and reply.endswith(b'{"error":{"code":"invalid_request"}}')


def test_slow_client_does_not_hold_up_others(agent):
    slow = socket.create_connection(("127.0.0.1", agent.port))
    slow.sendall(b"GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1:")
    started = time.monotonic()
    for _ in range(20):
        assert agent.request("GET", "/v1/info").status == 200
    assert time.monotonic() - started < 2
    slow.close()


def test_idle_connections_at_the_cap_make_room_for_new_ones(agent):
    # More connections than the agent holds, none sending a byte: each newcomer closes the one
    # that has waited longest, so a page is still served at once.
    raise_descriptor_limit(4096)
    idle = [socket.create_connection(("127.0.0.1", agent.port)) for _ in range(1100)]
    try:
        for i in range(20):
            started = time.monotonic()
            # Under Wine each accept is a round trip to the wineserver, so the first answer waits
            # until the agent has taken in the whole backlog.
            first_under_wine = WINE and i == 0
            assert agent.request("GET", "/v1/info", timeout=30 if first_under_wine else 2).status == 200
            assert first_under_wine or time.monotonic() - started < 1
        # The ones closed to make room were among the oldest (accepts spread over the worker
        # threads, so the order is only roughly the order of connecting).
        closed = []
        deadline = time.monotonic() + 2
        while not closed and time.monotonic() < deadline:
            for i, s in enumerate(idle[:300]):
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        closed.append(i)
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed.append(i)
            time.sleep(0.05)
        assert closed
    finally:
        for s in idle:
            s.close()


def test_keep_alive_serves_several_requests(agent):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", agent.port)
    for _ in range(3):
        conn.request("GET", "/v1/info", headers={"Origin": agent.origin})
        resp = conn.getresponse()
        assert resp.status == 200
        resp.read()
    conn.close()


STATUSES = {200, 204, 400, 401, 403, 404, 408, 409, 410, 413, 429, 500, 502, 503, 504, 507}


def test_hostile_bodies_on_every_route_leave_the_agent_answering(start_agent):
    # Seeded random records against every POST route. Work that fails at once on a pool thread
    # also wakes its connection at once, which once freed a wake-up before it was delivered.
    # Hosts are loopback literals or invalid, so nothing leaves the machine.
    agent = start_agent(args=["--allow-private"])
    token = agent.pair()
    routes = ["/v1/pair", "/v1/http/cancel", "/v1/tcp/connect", "/v1/whois/lookup", "/v1/asn/lookup",
              "/v1/vault/document/read", "/v1/vault/document/write", "/v1/vault/document/delete",
              "/v1/vault/secret/write", "/v1/vault/secret/delete", "/v1/vault/certificate/write",
              "/v1/vault/certificate/delete"]
    values = [None, True, 0, -1, 2**63, 2**64, 1e308, 0.5, "", "a" * 300, "é", "\u0000", "127.0.0.1", "::1",
              "[::1]", "1.0.0.1", "::/0", [], [""], ["a"] * 20, {}, {"a": 1}, "{{secret:x}}", 65536, 1, 50]
    keys = ["id", "code", "capabilities", "name", "host", "port", "timeoutMs", "query", "server", "value", "hosts",
            "baseRevision", "data", "certificatePem", "keyPem"]
    rng = random.Random(1)
    for _ in range(600):
        body = {k: rng.choice(values) for k in rng.sample(keys, rng.randint(0, 5))}
        route = rng.choice(routes)
        r = agent.request("POST", route, token=token, json_body=body)
        assert r.status in STATUSES, (route, body, r)
        if r.status >= 400:
            assert set(r.json()) == {"error"}
    assert agent.proc.poll() is None
