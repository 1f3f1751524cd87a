"""http.request through the real binary against nginx, nghttpd, tinyproxy, openssl s_server and a
server of our own, all on loopback."""

import base64
import ctypes
import functools
import http.client
import json
import os
import pathlib
import socket
import threading
import time

import pytest

from conftest import status_bytes
from http_fixtures import (ClientAuthServer, Nghttpd, RawServer, RecordingProxy, Tinyproxy, ca,  # noqa: F401
                           http_body, new_id, nginx, own, own_handler, respond)

LIBC = ctypes.CDLL(None, use_errno=True)

PATH = "/v1/http/request"
RESULT_MEMBERS = ["status", "statusText", "url", "headers", "bodyBase64", "elapsedMs", "httpVersion",
                  "remoteAddress", "timings", "redirects", "tls"]


@pytest.fixture
def client(start_agent):
    agent = start_agent(args=["--allow-private"])
    return agent, agent.pair()


def send(client, url=None, body=None, **extra):
    agent, token = client
    return agent.request("POST", PATH, token=token, json_body=body or http_body(url, **extra), timeout=60)


def ok(resp):
    assert resp.status == 200, resp
    return resp.json()


def body_of(result):
    return base64.b64decode(result["bodyBase64"])


def header(result, name):
    return [h["value"] for h in result["headers"] if h["name"] == name]


def test_plain_and_tls_results_over_http1_and_http2(client, nginx):
    plain = ok(send(client, nginx.http("/files/1k")))
    assert list(plain) == RESULT_MEMBERS
    assert plain["status"] == 200 and plain["statusText"] == "OK" and plain["httpVersion"] == "HTTP/1.1"
    assert body_of(plain) == nginx.files["1k"]
    assert plain["remoteAddress"] == f"127.0.0.1:{nginx.http_port}" and plain["tls"] is None
    assert list(plain["timings"]) == ["dnsMs", "connectMs", "tlsMs", "firstByteMs", "downloadMs"]
    assert plain["timings"]["tlsMs"] is None and plain["redirects"] == 0
    assert all(h["name"] == h["name"].lower() for h in plain["headers"])

    for version, expected in (("auto", "HTTP/2"), ("http2", "HTTP/2"), ("http1", "HTTP/1.1")):
        result = ok(send(client, nginx.https("/files/1k"), verifyTls=False, httpVersion=version))
        assert result["httpVersion"] == expected, version
        assert body_of(result) == nginx.files["1k"]
        assert result["tls"]["protocol"] == "TLSv1_3" and result["tls"]["verified"] is False
        assert result["tls"]["cipher"].startswith("TLS13_")
        assert result["timings"]["tlsMs"] > 0
        assert result["statusText"] == "OK"


def test_http2_preference_against_an_http1_only_tls_server(client, nginx):
    url = f"https://localhost:{nginx.http1_tls_port}/files/1k"
    for version in ("auto", "http1"):
        result = ok(send(client, url, verifyTls=False, httpVersion=version))
        assert result["httpVersion"] == "HTTP/1.1" and body_of(result) == nginx.files["1k"], version
    resp = send(client, url, verifyTls=False, httpVersion="http2")
    assert resp.status == 502 and resp.error == "http2_unsupported"


def test_unknown_root_is_refused_when_verifying(client, nginx):
    resp = send(client, nginx.https("/files/1k"))
    assert resp.status == 502 and resp.error == "tls_certificate_invalid"


def test_h2_prior_knowledge_and_its_absence(client, tmp_path, nginx):
    server = Nghttpd(tmp_path / "h2c")
    try:
        result = ok(send(client, f"http://127.0.0.1:{server.port}/hello.txt", httpVersion="http2"))
        assert result["httpVersion"] == "HTTP/2" and body_of(result) == b"hello over h2c\n"
        assert result["statusText"] == "OK"
    finally:
        server.stop()
    resp = send(client, nginx.http("/files/1k"), httpVersion="http2")
    assert resp.status == 502 and resp.error == "http2_unsupported"


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_exact_body_sizes(client, nginx, scheme):
    url = nginx.http if scheme == "http" else nginx.https
    full = ok(send(client, url("/files/16m"), verifyTls=False))
    assert body_of(full) == nginx.files["16m"]
    resp = send(client, url("/files/16m1"), verifyTls=False)
    assert resp.status == 413 and resp.error == "response_too_large"


def test_body_framings_and_limits(client, own, nginx):
    chunked = ok(send(client, own.url("/chunked?n=16777216")))
    assert len(body_of(chunked)) == 16777216
    resp = send(client, own.url("/chunked?n=16777217"))
    assert resp.status == 413 and resp.error == "response_too_large"
    until_close = ok(send(client, own.url("/until-close?n=300000")))
    assert until_close["httpVersion"] == "HTTP/1.0" and until_close["statusText"] == "Fine"
    assert body_of(until_close) == b"u" * 300000
    start = time.monotonic()
    resp = send(client, own.url("/declared"))
    assert resp.status == 413 and resp.error == "response_too_large" and time.monotonic() - start < 3
    assert ok(send(client, own.url("/headers?n=256")))["status"] == 200
    resp = send(client, own.url("/headers?n=257"))
    assert resp.status == 413 and resp.error == "response_too_large"
    # nginx's sub_filter answers without a length, in chunks.
    filtered = ok(send(client, nginx.http("/chunked/text")))
    assert "chunked" in header(filtered, "transfer-encoding")
    assert body_of(filtered) == nginx.files["text"].replace(b"needle", b"NEEDLE")


def test_a_long_body_is_answered_while_it_arrives_and_a_break_leaves_the_answer_unfinished(client, own):
    agent, token = client
    # A long body of declared length is sent on as it arrives, in chunks; the document is the same.
    conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=60)
    headers = {"Origin": agent.origin, "Authorization": "Bearer " + token, "Content-Type": "application/json"}
    for _ in range(2):  # the connection carries the next request after a whole answer
        conn.request("POST", PATH, body=json.dumps(http_body(own.url("/bytes?n=3000001"))), headers=headers)
        resp = conn.getresponse()
        assert resp.status == 200 and resp.getheader("transfer-encoding") == "chunked"
        assert resp.getheader("content-length") is None
        result = json.loads(resp.read())
        assert list(result)[:len(RESULT_MEMBERS)] == RESULT_MEMBERS and body_of(result) == b"b" * 3000001
        assert result["timings"]["downloadMs"] >= 0 and result["elapsedMs"] >= 0
    # Broken off after the answer began: the answer ends without its last chunk, and the connection with it.
    conn.request("POST", PATH, body=json.dumps(http_body(own.url("/cut?n=4000000&sent=2000000"))), headers=headers)
    resp = conn.getresponse()
    assert resp.status == 200 and resp.getheader("transfer-encoding") == "chunked"
    with pytest.raises(http.client.IncompleteRead):
        resp.read()
    conn.close()
    # A short body broken off is still answered with the error.
    resp = send(client, own.url("/cut?n=100000&sent=5000"))
    assert resp.status == 502 and resp.error == "network_error"


def test_answers_without_a_body_are_not_judged_by_their_length(client, own, nginx):
    for url in (nginx.http("/files/16m1"), nginx.https("/files/16m1")):
        result = ok(send(client, url, method="HEAD", verifyTls=False))
        assert result["status"] == 200 and body_of(result) == b"", url
        assert header(result, "content-length") == ["16777217"]
    for status in (204, 304):
        result = ok(send(client, own.url(f"/no-body?status={status}")))
        assert result["status"] == status and body_of(result) == b""


@pytest.mark.parametrize("status,method,sent_method,keeps_body", [
    (301, "POST", "GET", False), (302, "POST", "GET", False), (303, "PUT", "GET", False),
    (303, "HEAD", "HEAD", False), (307, "POST", "POST", True), (308, "PUT", "PUT", True),
    (302, "PUT", "PUT", True),
])
def test_redirect_methods_and_bodies(client, own, status, method, sent_method, keeps_body):
    target = own.url("/echo")
    payload = base64.b64encode(b"payload").decode()
    result = ok(send(client, body=http_body(own.url(f"/redirect?status={status}&to={target}"), method=method,
                                            bodyBase64=payload,
                                            headers=[{"name": "Content-Type", "value": "text/plain"}])))
    assert result["redirects"] == 1 and result["url"] == target
    if sent_method == "HEAD":
        assert own.requests[-1].method == "HEAD"
        return
    echo = json.loads(body_of(result))
    assert echo["method"] == sent_method
    assert base64.b64decode(echo["body"]) == (b"payload" if keeps_body else b"")
    assert any(k.lower() == "content-type" for k, _ in echo["headers"]) == keeps_body


def test_redirects_of_nginx(client, nginx):
    for status in (301, 302, 303, 307, 308):
        result = ok(send(client, nginx.http(f"/r{status}")))
        assert result["redirects"] == 1 and result["url"] == nginx.http("/files/1k")
        assert body_of(result) == nginx.files["1k"]
        unfollowed = ok(send(client, nginx.http(f"/r{status}"), followRedirects=False))
        assert unfollowed["status"] == status and header(unfollowed, "location")
    five = ok(send(client, nginx.http("/chain/5")))
    assert five["redirects"] == 5 and body_of(five) == b"end of chain"
    resp = send(client, nginx.http("/chain/6"))
    assert resp.status == 502 and resp.error == "network_error"
    resp = send(client, nginx.https("/to-plain"), verifyTls=False)
    assert resp.status == 403 and resp.error == "target_denied"


def test_cross_origin_redirect_drops_authorization(client, own):
    assert ok(send(client, own.url("/no-location")))["status"] == 302
    same = own.url("/echo")
    headers = [{"name": "Authorization", "value": "Bearer t"}, {"name": "Accept-Language", "value": "de"}]
    ok(send(client, body=http_body(own.url(f"/redirect?to={same}"), headers=headers)))
    assert own.requests[-1].header("authorization") == "Bearer t"
    other = own.url("/echo").replace("127.0.0.1", "localhost")
    ok(send(client, body=http_body(own.url(f"/redirect?to={other}"), headers=headers)))
    assert own.requests[-1].header("authorization") is None
    assert own.requests[-1].header("accept-language") == "de"


def test_relative_redirect_with_user_info_in_its_query(client, own):
    result = ok(send(client, own.url("/redirect?to=/echo%3Fnext=http://user@host/")))
    assert result["redirects"] == 1 and json.loads(body_of(result))["target"] == "/echo?next=http://user@host/"
    resp = send(client, own.url(f"/redirect?to=http://user@127.0.0.1:{own.port}/echo"))
    assert resp.status == 502 and resp.error == "network_error"


def test_request_head_as_sent(client, own):
    result = ok(send(client, body=http_body(own.url("/echo?x=1#frag"), method="patch",
                                            headers=[{"name": "X-One", "value": "a"},
                                                     {"name": "x-one", "value": "b"}])))
    echo = json.loads(body_of(result))
    assert echo["method"] == "patch" and echo["target"] == "/echo?x=1"
    sent = [(k.lower(), v) for k, v in echo["headers"]]
    assert ("host", f"127.0.0.1:{own.port}") in sent
    assert ("user-agent", "Quillforge-Local-Agent/0.4.0") in sent and ("accept", "*/*") in sent
    assert [v for k, v in sent if k == "x-one"] == ["a", "b"]
    assert ("content-length", "0") not in sent or echo["method"] != "GET"


def test_set_cookie_through_redirect_and_jar(client, nginx):
    jar = [{"name": "old", "value": "1", "domain": "127.0.0.1", "path": "/"}]
    result = ok(send(client, nginx.http("/cookie"), cookies=jar))
    names = [c["name"] for c in result["cookies"]]
    assert names == ["session", "theme"]
    assert result["cookies"][0]["httpOnly"] is True and result["cookies"][1]["sameSite"] == "Lax"
    assert "cookies" not in ok(send(client, nginx.http("/cookie")))
    assert ok(send(client, nginx.http("/files/1k"), cookies=[]))["cookies"] == []


def test_timeout_and_cancel_drop_the_connection(client, own):
    start = time.monotonic()
    resp = send(client, own.url("/slow-head?s=10"), timeoutMs=500)
    assert resp.status == 408 and resp.error == "timeout" and time.monotonic() - start < 3
    resp = send(client, own.url("/slow-body?s=10"), timeoutMs=500)
    assert resp.status == 408 and resp.error == "timeout"

    agent, token = client
    body = http_body(own.url("/slow-head?s=10"))
    answer = {}
    t = threading.Thread(target=lambda: answer.update(r=send(client, body=body)))
    t.start()
    time.sleep(0.5)
    assert agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": body["id"]}).status == 204
    t.join(5)
    assert answer["r"].status == 409 and answer["r"].error == "cancelled"
    # A cancel that arrives first makes the later request fail at once.
    early = new_id()
    assert agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": early}).status == 204
    resp = send(client, body=http_body(own.url("/echo"), id=early))
    assert resp.status == 409 and resp.error == "cancelled"


def agent_sockets_and_threads(agent):
    pid = agent.proc.pid
    sockets = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            sockets += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:  # closed meanwhile
            pass
    return sockets, len(os.listdir(f"/proc/{pid}/task"))


def test_many_cancels_leave_nothing_behind(client, own):
    agent, token = client
    ok(send(client, own.url("/echo")))
    before = agent_sockets_and_threads(agent)
    for _ in range(10):
        ids = [new_id() for _ in range(20)]
        threads = [threading.Thread(target=send, args=(client,), kwargs={"body": http_body(
            own.url("/slow-head?s=30"), id=i)}) for i in ids]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 10
        while own.open < 20 and time.monotonic() < deadline:
            time.sleep(0.02)
        for i in ids:
            agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": i})
        for t in threads:
            t.join(10)
    results = []
    threads = [threading.Thread(target=lambda: results.append(send(client, own.url("/bytes?n=1000"))))
               for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert [r.status for r in results] == [200] * 16
    deadline = time.monotonic() + 5
    while agent_sockets_and_threads(agent) != before and time.monotonic() < deadline:
        time.sleep(0.1)
    sockets, threads_now = agent_sockets_and_threads(agent)
    assert sockets <= before[0] and threads_now <= before[1] + 1


def test_proxies(client, tmp_path, own, nginx):
    open_proxy = Tinyproxy(tmp_path / "open")
    locked = Tinyproxy(tmp_path / "locked", ("user", "pass"))
    narrow = Tinyproxy(tmp_path / "narrow", connect_ports=[1])
    try:
        resp = send(client, nginx.https("/files/1k"), verifyTls=False, proxy={"url": narrow.url})
        assert resp.status == 502 and resp.error == "proxy_failed"
        plain = ok(send(client, own.url("/echo"), proxy={"url": open_proxy.url}))
        assert plain["remoteAddress"] == f"127.0.0.1:{open_proxy.port}"
        assert json.loads(body_of(plain))["target"] == "/echo"  # the proxy forwards in origin form
        tunnel = ok(send(client, nginx.https("/files/1k"), verifyTls=False, proxy={"url": open_proxy.url}))
        assert tunnel["remoteAddress"] == f"127.0.0.1:{open_proxy.port}" and tunnel["httpVersion"] == "HTTP/2"
        resp = send(client, nginx.https("/files/1k"), verifyTls=False, proxy={"url": locked.url})
        assert resp.status == 502 and resp.error == "proxy_auth_required"
        with_auth = ok(send(client, nginx.https("/files/1k"), verifyTls=False,
                            proxy={"url": locked.url, "username": "user", "password": "pass"}))
        assert body_of(with_auth) == nginx.files["1k"]
        plain_auth = ok(send(client, own.url("/echo"),
                             proxy={"url": locked.url, "username": "user", "password": "pass"}))
        assert plain_auth["status"] == 200
        bypassed = ok(send(client, own.url("/echo"), proxy={"url": locked.url, "bypass": ["[127.0.0.1]"]}))
        assert bypassed["remoteAddress"] == f"127.0.0.1:{own.port}"
    finally:
        open_proxy.stop()
        locked.stop()
        narrow.stop()
    resp = send(client, nginx.https("/files/1k"), verifyTls=False, proxy={"url": open_proxy.url})
    assert resp.status == 502 and resp.error == "network_error"


def test_ip_literal_behind_a_proxy_is_checked(start_agent, tmp_path):
    agent = start_agent()
    token = agent.pair()
    proxy = Tinyproxy(tmp_path / "p")
    try:
        # The switch is off: the proxy itself (loopback) and a metadata literal are refused.
        resp = agent.request("POST", PATH, token=token,
                             json_body=http_body("http://169.254.169.254/", proxy={"url": proxy.url}))
        assert resp.status == 403 and resp.error == "target_denied"
        resp = agent.request("POST", PATH, token=token, json_body=http_body("http://example.test/",
                                                                            proxy={"url": proxy.url}))
        assert resp.status == 403 and resp.error == "private_network_denied"
    finally:
        proxy.stop()


def test_client_certificate_from_the_vault(start_agent, tmp_path, ca):
    agent = start_agent(args=["--allow-private", "--data-dir", str(tmp_path / "vault")])
    token = agent.pair()
    server = ClientAuthServer(ca)
    try:
        write = agent.request("POST", "/v1/vault/certificate/write", token=token, json_body={
            "name": "me", "hosts": ["127.0.0.1"], "certificatePem": ca.text("client.pem"),
            "keyPem": ca.text("client.key")})
        assert write.status == 204, write
        url = f"https://127.0.0.1:{server.port}/"
        with_cert = ok(agent.request("POST", PATH, token=token,
                                     json_body=http_body(url, verifyTls=False, clientCertificate="me")))
        assert with_cert["status"] == 200 and with_cert["tls"]["protocol"] == "TLSv1_2"
        assert with_cert["tls"]["cipher"].startswith("TLS_")
        without = agent.request("POST", PATH, token=token, json_body=http_body(url, verifyTls=False))
        assert without.status == 502 and without.error in ("tls_handshake_failed", "network_error")
    finally:
        server.stop()


def test_secret_reaches_only_allowed_hosts_and_is_redacted(start_agent, tmp_path, own):
    agent = start_agent(args=["--allow-private", "--data-dir", str(tmp_path / "vault")])
    token = agent.pair()
    write = agent.request("POST", "/v1/vault/secret/write", token=token,
                          json_body={"name": "api", "value": "s3cr3t-value", "hosts": ["127.0.0.1"]})
    assert write.status == 204, write
    headers = [{"name": "Authorization", "value": "Bearer {{secret:api}}"}]
    result = ok(agent.request("POST", PATH, token=token, json_body=http_body(own.url("/echo"), headers=headers)))
    assert own.requests[-1].header("authorization") == "Bearer s3cr3t-value"
    assert b"s3cr3t-value" not in body_of(result) and b"{{secret:api}}" in body_of(result)
    # A redirect to a host the secret does not allow is not followed: the 3xx is the answer.
    other = own.url("/echo").replace("127.0.0.1", "localhost")
    count = len(own.requests)
    result = ok(agent.request("POST", PATH, token=token, json_body=http_body(
        own.url(f"/redirect?to={other}"), headers=headers)))
    assert result["status"] == 302 and result["redirects"] == 0 and len(own.requests) == count + 1
    resp = agent.request("POST", PATH, token=token, json_body=http_body(other, headers=headers))
    assert resp.status == 403 and resp.error == "secret_host_denied"


@pytest.fixture
def vault_client(start_agent, tmp_path):
    agent = start_agent(args=["--allow-private", "--data-dir", str(tmp_path / "vault")])
    return agent, agent.pair()


def write_secret(client, name, value, hosts):
    agent, token = client
    resp = agent.request("POST", "/v1/vault/secret/write", token=token,
                         json_body={"name": name, "value": value, "hosts": hosts})
    assert resp.status == 204, resp


def test_secrets_pass_a_proxy_only_where_it_cannot_read_them_or_is_allowed(vault_client, own, nginx):
    write_secret(vault_client, "api", "s3cr3t-for-servers", ["127.0.0.1", "localhost"])
    write_secret(vault_client, "wide", "s3cr3t-for-the-proxy-too", ["127.0.0.1", "127.0.0.2"])
    proxy = RecordingProxy()  # on 127.0.0.2
    via = {"url": proxy.url}
    header = [{"name": "Authorization", "value": "Bearer {{secret:api}}"}]
    try:
        # In clear, or over TLS the proxy could answer itself: refused before the proxy is even dialled.
        for body in (http_body(own.url("/echo"), headers=header, proxy=via),
                     http_body(own.url("/echo?k={{secret:api}}"), proxy=via),
                     http_body(own.url("/echo"), basicAuth={"username": "u", "password": "{{secret:api}}"}, proxy=via),
                     http_body(nginx.https("/files/1k"), headers=header, proxy=via, verifyTls=False)):
            resp = send(vault_client, body=body)
            assert resp.status == 403 and resp.error == "secret_host_denied", body
        assert proxy.received == []
        # A verified TLS tunnel is allowed: the proxy relays the handshake, which fails on the test CA.
        resp = send(vault_client, body=http_body(nginx.https("/files/1k"), headers=header, proxy=via))
        assert resp.status == 502 and resp.error == "tls_certificate_invalid"
        assert proxy.everything().startswith(f"CONNECT localhost:{nginx.https_port} ".encode())
        # A proxy the secret allows may read it.
        ok(send(vault_client, body=http_body(own.url("/echo"), proxy=via,
                                             headers=[{"name": "X-Key", "value": "{{secret:wide}}"}])))
        assert own.requests[-1].header("x-key") == "s3cr3t-for-the-proxy-too"
        assert b"s3cr3t-for-the-proxy-too" in proxy.everything()
        # A redirect from a hop that bypasses the proxy to one through it is not followed.
        connections = len(proxy.received)
        other = own.url("/echo").replace("127.0.0.1", "localhost")
        result = ok(send(vault_client, body=http_body(own.url(f"/redirect?to={other}"), headers=header,
                                                      proxy=dict(via, bypass=["127.0.0.1"]))))
        assert result["status"] == 302 and result["redirects"] == 0 and len(proxy.received) == connections
        assert b"s3cr3t-for-servers" not in proxy.everything()
    finally:
        proxy.stop()


def test_references_cannot_grow_a_request_without_bound(vault_client):
    # A 1 MiB body of references to an 8 KiB secret would expand to 600 MB; it is refused for its
    # size with the agent's memory barely moved.
    agent, token = vault_client
    write_secret(vault_client, "big", "x" * 8192, ["127.0.0.1"])
    pid = agent.proc.pid
    pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")  # resets the peak
    before = status_bytes(pid, "VmHWM")
    body = ("{{secret:big}}" * (1_048_576 // 14)).encode()
    resp = agent.request("POST", PATH, token=token, json_body=http_body(
        "http://127.0.0.1:9/", bodyBase64=base64.b64encode(body).decode()), timeout=60)
    assert resp.status == 413 and resp.error == "request_too_large"
    assert status_bytes(pid, "VmHWM") - before < 64 * 1024 * 1024


def test_a_sixth_redirect_fails_even_where_a_secret_would_end_the_chain(vault_client):
    write_secret(vault_client, "api", "s3cr3t-value", ["127.0.0.1"])

    def hops(ex, conn, stopped):  # /hop/N redirects to /hop/N-1, /hop/0 to another host
        n = int(ex.target.rsplit("/", 1)[1])
        respond(conn, 302, [("Location", f"/hop/{n - 1}" if n else f"http://localhost:{server.port}/hop/0")])

    server = RawServer(hops)
    headers = [{"name": "X-Key", "value": "{{secret:api}}"}]
    try:
        stopped = ok(send(vault_client, body=http_body(server.url("/hop/4"), headers=headers)))
        assert stopped["status"] == 302 and stopped["redirects"] == 4
        resp = send(vault_client, body=http_body(server.url("/hop/5"), headers=headers))
        assert resp.status == 502 and resp.error == "network_error"
    finally:
        server.stop()


def test_every_text_the_server_chose_is_scrubbed(vault_client):
    value = "S3cr3T-Reflected"
    write_secret(vault_client, "tok", value, ["127.0.0.1"])

    def reflect(ex, conn, stopped):
        tok = ex.header("x-token")
        respond(conn, headers=[(f"X-{tok}", "1"), ("Set-Cookie", f"c-{tok}=v; Path=/{tok}")], reason=f"Fine {tok}")

    server = RawServer(reflect)
    try:
        result = ok(send(vault_client, body=http_body(server.url("/"), cookies=[],
                                                      headers=[{"name": "X-Token", "value": "{{secret:tok}}"}])))
    finally:
        server.stop()
    assert server.requests[-1].header("x-token") == value
    assert value.lower() not in json.dumps(result).lower()
    assert result["statusText"] == "Fine {{secret:tok}}"
    assert "x-{{secret:tok}}" in [h["name"] for h in result["headers"]]
    assert [(c["name"], c["path"]) for c in result["cookies"]] == [("c-{{secret:tok}}", "/{{secret:tok}}")]


def in_namespace_of(pid, fn):
    """Runs `fn` on a thread that has entered the network namespace of process `pid`; sockets it
    creates stay in that namespace."""
    out = {}

    def run():
        fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
        try:
            if LIBC.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        try:
            out["value"] = fn()
        except Exception as e:  # noqa: BLE001
            out["error"] = e
    t = threading.Thread(target=run)
    t.start()
    t.join(60)
    if "error" in out:
        raise out["error"]
    return out["value"]


def test_private_targets_need_the_switch(start_agent, tmp_home):
    """The agent runs with the switch off in a network namespace of its own, where 11.0.0.1 stands
    for a public server; nothing outside the namespace can be reached."""
    hosts = tmp_home / "hosts"
    hosts.write_text("127.0.0.1 localhost\n11.0.0.1 mixed.test\n10.0.0.1 mixed.test\n")
    setup = (f"ip link set lo up && ip addr add 11.0.0.1/32 dev lo && "
             f"mount --bind {hosts} /etc/hosts && exec \"$0\" \"$@\"")
    agent = start_agent(wrapper=["unshare", "-mn", "sh", "-c", setup], wait=False)
    agent.code(5)
    inside = functools.partial(in_namespace_of, agent.proc.pid)

    def ready():
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", agent.port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    assert inside(ready)
    token = inside(agent.pair)
    public = inside(lambda: RawServer(own_handler, host="11.0.0.1"))
    try:
        assert inside(lambda: agent.request("POST", PATH, token=token,
                                            json_body=http_body(public.url("/echo")))).status == 200
        for url, code in (("http://mixed.test/", "private_network_denied"),
                          ("http://127.0.0.1:9/", "private_network_denied"),
                          ("http://[::1]:9/", "private_network_denied"),
                          ("http://169.254.169.254/", "target_denied"),
                          (public.url("/redirect?to=http://127.0.0.1:9/"), "private_network_denied"),
                          (public.url("/redirect?to=http://mixed.test/"), "private_network_denied"),
                          (public.url("/redirect?to=http://169.254.169.254/"), "target_denied")):
            resp = inside(lambda: agent.request("POST", PATH, token=token, json_body=http_body(url)))
            assert resp.status == 403 and resp.error == code, url
    finally:
        public.stop()
