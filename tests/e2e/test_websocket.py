"""WebSocket sessions through the real binary against python3-websockets, tinyproxy and a raw server
of the tests' own."""

import base64
import concurrent.futures
import json
import random
import threading
import time

import pytest

from conftest import free_port, status_bytes
from http_fixtures import RecordingProxy, Tinyproxy, ca, new_id  # noqa: F401
from ws_fixtures import (ScriptedWsServer, Session, WsServer, accept_key, close_frame, connect_body, frame, read_frames,
                         server_tls, wait_until)


@pytest.fixture(scope="module")
def ws_server():
    server = WsServer()
    yield server
    server.stop()


@pytest.fixture
def client(start_agent):
    agent = start_agent(args=["--allow-private"])
    return agent, agent.pair()


def test_open_messages_and_close_by_the_page(client, ws_server):
    agent, token = client
    body = connect_body(ws_server.url("/echo?x=1"), protocols=["superchat", "chat"],
                        headers=[{"name": "X-Extra", "value": "one"}])
    s = Session(agent, token, body)
    assert s.status == 200 and s.resp.getheader("content-type") == "application/x-ndjson"
    opened = s.next()
    assert list(opened) == ["type", "status", "headers", "protocol", "remoteAddress", "tls"]
    assert opened["type"] == "open" and opened["status"] == 101 and opened["tls"] is None
    assert opened["protocol"] in ("superchat", "chat")
    assert opened["remoteAddress"] == f"127.0.0.1:{ws_server.port}"
    names = [h["name"] for h in opened["headers"]]
    assert "upgrade" in names and "sec-websocket-accept" in names and names == [n.lower() for n in names]
    handshake = ws_server.handshakes[-1]
    assert [n.lower() for n, _ in handshake] == ["host", "connection", "upgrade", "sec-websocket-version",
                                                 "sec-websocket-key", "sec-websocket-protocol", "x-extra"]
    assert dict(handshake)["Host"] == f"127.0.0.1:{ws_server.port}"
    assert dict(handshake)["Connection"] == "Upgrade" and dict(handshake)["Sec-WebSocket-Protocol"] == "superchat, chat"

    assert s.send(text="héllo").status == 204
    assert s.next() == {"type": "message", "kind": "text", "data": "héllo"}
    assert s.send(binary=b"\x00\xff" * 1000).status == 204
    assert s.next() == {"type": "message", "kind": "binary",
                        "dataBase64": base64.b64encode(b"\x00\xff" * 1000).decode()}
    big = "y" * (1024 * 1024)
    assert s.send(text=big).status == 204
    assert s.next()["data"] == big
    assert s.close(4000, "done").status == 204
    assert s.rest() == [{"type": "close", "code": 4000, "reason": "done", "initiator": "client"}]
    # The session is over: commands find nothing.
    assert s.send(text="late").error == "not_found"
    assert s.close().error == "not_found"


def test_server_messages_and_close(client, ws_server):
    agent, token = client
    s = Session(agent, token, connect_body(ws_server.url("/greet")))
    assert s.next()["protocol"] is None
    assert s.next() == {"type": "message", "kind": "text", "data": "hello"}
    assert s.next() == {"type": "message", "kind": "binary", "dataBase64": base64.b64encode(b"\x00\x01\xff").decode()}
    assert s.close().status == 204
    assert s.rest() == [{"type": "close", "code": 1000, "reason": "", "initiator": "client"}]
    s = Session(agent, token, connect_body(ws_server.url("/close")))
    assert s.next()["type"] == "open"
    assert s.rest() == [{"type": "close", "code": 4001, "reason": "bye", "initiator": "server"}]


def test_a_message_over_one_mebibyte_ends_the_session(client, ws_server):
    agent, token = client
    s = Session(agent, token, connect_body(ws_server.url("/big")))
    assert s.next()["type"] == "open"
    assert s.rest() == [{"type": "error", "code": "message_too_large"}]
    assert wait_until(lambda: ws_server.closes and ws_server.closes[-1][0] == 1009)


def test_commands_of_another_paired_session_find_nothing(client, ws_server):
    agent, token = client
    s = Session(agent, token, connect_body(ws_server.url("/echo")))
    assert s.next()["type"] == "open"
    other = agent.pair()
    assert s.send(text="x", token=other).error == "not_found"
    assert s.close(token=other).error == "not_found"
    assert s.send(text="mine").status == 204
    assert s.next()["data"] == "mine"
    s.close()
    assert s.rest()[-1]["type"] == "close"


@pytest.mark.parametrize("scheme, port, shown", [
    ("ws", 443, ":443"), ("wss", 80, ":80"), ("ws", 80, ""), ("wss", 443, ""),
])
def test_host_header_drops_only_the_default_port_of_the_scheme(client, ca, scheme, port, shown):
    agent, token = client
    # A loopback address of this test's own, so the well-known port is free.
    host = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
    server = WsServer(server_tls(ca) if scheme == "wss" else None, host=host, port=port)
    try:
        s = Session(agent, token, connect_body(server.url("/echo"), verifyTls=False))
        assert s.next()["type"] == "open"
        assert dict(server.handshakes[-1])["Host"] == host + shown
        s.close()
        s.rest()
    finally:
        server.stop()


def test_cancel_and_the_end_of_the_paired_session_close_as_the_agent(client, ws_server):
    agent, token = client
    s = Session(agent, token, connect_body(ws_server.url("/echo")))
    assert s.next()["type"] == "open"
    assert agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": s.id}).status == 204
    assert s.rest() == [{"type": "close", "code": 1001, "reason": "", "initiator": "agent"}]
    assert wait_until(lambda: ws_server.closes[-1] == (1001, ""))

    s = Session(agent, token, connect_body(ws_server.url("/echo")))
    assert s.next()["type"] == "open"
    assert agent.request("DELETE", "/v1/session", token=token).status == 204
    assert s.rest() == [{"type": "close", "code": 1001, "reason": "", "initiator": "agent"}]


def test_an_id_cancelled_before_connecting(client, ws_server):
    agent, token = client
    id_ = new_id()
    assert agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": id_}).status == 204
    s = Session(agent, token, dict(connect_body(ws_server.url("/echo")), id=id_))
    assert s.status == 409 and s.error == "cancelled"


def test_a_page_that_stops_reading_stops_the_socket(client, ws_server):
    agent, token = client
    pid = agent.proc.pid
    before = status_bytes(pid)
    sessions = [Session(agent, token, connect_body(ws_server.url("/flood"))) for _ in range(4)]
    for s in sessions:
        assert s.next()["type"] == "open"
    time.sleep(2)
    sent = ws_server.flood_sent
    time.sleep(1)
    # The server is held back by full buffers: at most a few MiB per session moved meanwhile.
    assert ws_server.flood_sent - sent < 4 * 4 * 1024 * 1024
    # (A sanitized agent keeps freed memory in quarantine: only the flow is checked there.)
    if "libasan" not in open(f"/proc/{pid}/maps").read():
        assert status_bytes(pid) - before < 96 * 1024 * 1024
    # Reading resumes the flow.
    for _ in range(200):
        assert sessions[0].next()["kind"] == "binary"
    # A page that goes away: the agent closes the connection without further events.
    closes = len(ws_server.closes)
    for s in sessions:
        s.drop()
    assert wait_until(lambda: len(ws_server.closes) >= closes + 4, 8)
    assert all(code == 1001 for code, _ in ws_server.closes[closes:])
    # Every stream slot is free again.
    more = [Session(agent, token, connect_body(ws_server.url("/echo"))) for _ in range(16)]
    assert all(s.next()["type"] == "open" for s in more)
    assert Session(agent, token, connect_body(ws_server.url("/echo"))).error == "busy"
    for s in more:
        s.close()
        assert s.rest()[-1]["type"] == "close"


def test_sends_to_a_server_that_does_not_read_are_bounded(client):
    agent, token = client
    release = threading.Event()
    server = ScriptedWsServer(lambda conn, ex: release.wait(60))  # never reads
    try:
        s = Session(agent, token, connect_body(server.url()))
        assert s.next()["type"] == "open"
        pid = agent.proc.pid
        before = status_bytes(pid)
        body = json.dumps({"id": s.id, "text": "m" * (1024 * 1024)}).encode()

        def send(_):
            return agent.request("POST", "/v1/ws/send", token=token, body=body, timeout=15).status

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            statuses = list(pool.map(send, range(120)))
        # Every send is answered at once: queued, or refused while the session holds its fill.
        assert set(statuses) <= {204, 429} and statuses.count(429) > 60, statuses
        if "libasan" not in open(f"/proc/{pid}/maps").read():
            assert status_bytes(pid) - before < 48 * 1024 * 1024
    finally:
        release.set()
        server.stop()


def test_secrets_are_sent_and_scrubbed_from_every_event(start_agent, tmp_path, ws_server):
    agent = start_agent(args=["--allow-private", "--data-dir", str(tmp_path / "vault")])
    token = agent.pair()
    assert agent.request("POST", "/v1/vault/secret/write", token=token,
                         json_body={"name": "tok", "value": "s3cr3t", "hosts": ["127.0.0.1"]}).status == 204
    headers = [{"name": "X-Token", "value": "{{secret:tok}}"}]
    s = Session(agent, token, connect_body(ws_server.url("/reveal"), headers=headers))
    assert s.next()["type"] == "open"
    assert dict(ws_server.handshakes[-1])["x-token"] == "s3cr3t"
    events = s.rest()
    assert events[0] == {"type": "message", "kind": "text", "data": "token={{secret:tok}}"}
    assert base64.b64decode(events[1]["dataBase64"]) == b"{{secret:tok}}"
    assert events[2] == {"type": "close", "code": 4002, "reason": "was {{secret:tok}}", "initiator": "server"}

    for path, status in (("/forbidden", 403), ("/auth", 401)):
        s = Session(agent, token, connect_body(ws_server.url(path), headers=headers))
        events = s.rest()
        assert len(events) == 1 and list(events[0]) == ["type", "status", "headers", "bodyBase64"]
        assert events[0]["type"] == "rejected" and events[0]["status"] == status
        assert "s3cr3t" not in json.dumps(events[0])
        if status == 403:
            assert {"name": "x-seen", "value": "{{secret:tok}}"} in events[0]["headers"]
            assert base64.b64decode(events[0]["bodyBase64"]) == b"no entry for {{secret:tok}}\n"
    # Secrets need vault.secrets, and reach only the hosts they allow.
    limited = agent.pair(["websocket.connect"])
    assert Session(agent, limited, connect_body(ws_server.url("/echo"), headers=headers)).error == "forbidden"
    denied = Session(agent, token, connect_body(ws_server.url("/echo", host="localhost"), headers=headers))
    assert denied.status == 403 and denied.error == "secret_host_denied"


def test_header_names_the_server_chose_are_scrubbed(start_agent, tmp_path):
    agent = start_agent(args=["--allow-private", "--data-dir", str(tmp_path / "vault")])
    token = agent.pair()
    assert agent.request("POST", "/v1/vault/secret/write", token=token,
                         json_body={"name": "tok", "value": "S3cr3T-Named", "hosts": ["127.0.0.1"]}).status == 204

    def answer(ex):
        tok = ex.header("x-token")
        if ex.target == "/refuse":
            return f"HTTP/1.1 403 No {tok}\r\nX-{tok}: 1\r\nContent-Length: 0\r\n\r\n".encode()
        return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Accept: {accept_key(ex.header('sec-websocket-key'))}\r\nX-{tok}: 1\r\n\r\n").encode()

    server = ScriptedWsServer(None, answer)
    headers = [{"name": "X-Token", "value": "{{secret:tok}}"}]
    try:
        for path, kind in (("/", "open"), ("/refuse", "rejected")):
            event = Session(agent, token, connect_body(server.url(path), headers=headers)).next()
            assert event["type"] == kind
            assert {"name": "x-{{secret:tok}}", "value": "1"} in event["headers"]
            assert "s3cr3t" not in json.dumps(event).lower()
    finally:
        server.stop()


def test_secrets_reach_a_proxy_only_through_a_verified_tunnel(start_agent, tmp_path, ws_server, ca):
    agent = start_agent(args=["--allow-private", "--data-dir", str(tmp_path / "vault")])
    token = agent.pair()
    assert agent.request("POST", "/v1/vault/secret/write", token=token, json_body={
        "name": "tok", "value": "s3cr3t-ws", "hosts": ["127.0.0.1", "localhost"]}).status == 204
    proxy = RecordingProxy()  # on 127.0.0.2
    tls_server = WsServer(server_tls(ca))
    headers = [{"name": "X-Token", "value": "{{secret:tok}}"}]
    try:
        for url, verify in ((ws_server.url("/echo"), True), (tls_server.url("/echo", host="localhost"), False)):
            s = Session(agent, token, connect_body(url, headers=headers, verifyTls=verify, proxy={"url": proxy.url}))
            assert (s.status, s.error) == (403, "secret_host_denied"), url
        assert proxy.received == []
        # Verified, the tunnel is allowed; the handshake then fails on the test CA.
        s = Session(agent, token, connect_body(tls_server.url("/echo", host="localhost"), headers=headers,
                                               proxy={"url": proxy.url}))
        assert (s.status, s.error) == (502, "tls_certificate_invalid")
        assert proxy.everything().startswith(f"CONNECT localhost:{tls_server.port} ".encode())
        assert b"s3cr3t-ws" not in proxy.everything()
    finally:
        proxy.stop()
        tls_server.stop()


def test_wss_with_a_test_ca_and_a_client_certificate(start_agent, tmp_path, ca):
    agent = start_agent(args=["--allow-private", "--data-dir", str(tmp_path / "vault")])
    token = agent.pair()
    plain_tls = WsServer(server_tls(ca))
    client_tls = WsServer(server_tls(ca, require_client=True))
    try:
        s = Session(agent, token, connect_body(plain_tls.url("/echo", host="localhost"), verifyTls=False))
        opened = s.next()
        assert opened["tls"]["protocol"] == "TLSv1_3" and opened["tls"]["verified"] is False
        assert opened["tls"]["cipher"].startswith("TLS13_")
        s.send(text="over tls")
        assert s.next()["data"] == "over tls"
        s.close()
        assert s.rest()[-1]["initiator"] == "client"
        # The test CA is not one of the built-in roots.
        refused = Session(agent, token, connect_body(plain_tls.url("/echo", host="localhost")))
        assert refused.status == 502 and refused.error == "tls_certificate_invalid"

        assert agent.request("POST", "/v1/vault/certificate/write", token=token, json_body={
            "name": "me", "hosts": ["127.0.0.1"], "certificatePem": ca.text("client.pem"),
            "keyPem": ca.text("client.key")}).status == 204
        s = Session(agent, token, connect_body(client_tls.url("/greet"), verifyTls=False, clientCertificate="me"))
        assert s.next()["type"] == "open"
        assert s.next()["data"] == "hello"
        s.close()
        s.rest()
        # Without the certificate the server ends the connection during or right after the handshake.
        s = Session(agent, token, connect_body(client_tls.url("/greet"), verifyTls=False))
        if s.status == 200:
            assert s.next()["type"] == "open" and s.rest()[-1]["type"] in ("close", "error")
        else:
            assert s.error in ("network_error", "tls_handshake_failed", "websocket_handshake_failed")
        denied = Session(agent, token, connect_body(client_tls.url("/greet", host="localhost"), verifyTls=False,
                                                    clientCertificate="me"))
        assert denied.status == 403 and denied.error == "certificate_host_denied"
    finally:
        plain_tls.stop()
        client_tls.stop()


def test_through_a_proxy_tunnel(client, ws_server, tmp_path):
    agent, token = client
    proxy = Tinyproxy(tmp_path / "proxy", connect_ports=[ws_server.port])
    try:
        s = Session(agent, token, connect_body(ws_server.url("/echo"), proxy={"url": proxy.url}))
        opened = s.next()
        assert opened["type"] == "open" and opened["remoteAddress"] == f"127.0.0.1:{proxy.port}"
        s.send(text="tunnelled")
        assert s.next()["data"] == "tunnelled"
        s.close()
        assert s.rest()[-1]["type"] == "close"
    finally:
        proxy.stop()


@pytest.mark.parametrize("body, code, error", [
    ({"url": "http://127.0.0.1/"}, 400, "invalid_request"),
    ({"url": "ws://u:p@127.0.0.1/"}, 400, "invalid_request"),
    ({"url": "ws://127.0.0.1:0/"}, 400, "invalid_request"),
    ({"url": "ws://127.0.0.1/#f"}, 400, "invalid_request"),
    ({"timeoutMs": 0}, 400, "invalid_request"),
    ({"timeoutMs": 120001}, 400, "invalid_request"),
    ({"id": "not-a-uuid"}, 400, "invalid_request"),
    ({"headers": [{"name": "Sec-WebSocket-Extensions", "value": "x"}]}, 400, "invalid_request"),
    ({"protocols": ["a b"]}, 400, "invalid_request"),
    ({"protocols": ["p"] * 17}, 400, "invalid_request"),
    ({"extra": 1}, 400, "invalid_request"),
    ({"url": "ws://169.254.169.254/"}, 403, "target_denied"),
    ({"clientCertificate": "me"}, 403, "forbidden"),
])
def test_connect_input_errors(client, body, code, error):
    agent, token = client
    limited = agent.pair(["websocket.connect"])
    s = Session(agent, limited, dict(connect_body("ws://127.0.0.1:9/"), **body))
    assert (s.status, s.error) == (code, error)


def test_send_and_close_input_errors(client, ws_server):
    agent, token = client
    s = Session(agent, token, connect_body(ws_server.url("/echo")))
    assert s.next()["type"] == "open"
    cases = [
        ("/v1/ws/send", {"id": s.id}, 400, "invalid_request"),
        ("/v1/ws/send", {"id": s.id, "text": "a", "binaryBase64": ""}, 400, "invalid_request"),
        ("/v1/ws/send", {"id": s.id, "binaryBase64": "!!"}, 400, "invalid_request"),
        ("/v1/ws/send", {"id": s.id, "text": "x" * (1024 * 1024 + 1)}, 413, "request_too_large"),
        ("/v1/ws/send", {"id": new_id(), "text": "a"}, 404, "not_found"),
        ("/v1/ws/close", {"id": s.id, "code": 1001}, 400, "invalid_request"),
        ("/v1/ws/close", {"id": s.id, "code": 5000}, 400, "invalid_request"),
        ("/v1/ws/close", {"id": s.id, "reason": "r" * 124}, 400, "invalid_request"),
        ("/v1/ws/close", {"id": new_id()}, 404, "not_found"),
    ]
    for path, body, code, error in cases:
        resp = agent.request("POST", path, token=token, json_body=body)
        assert (resp.status, resp.error) == (code, error), (path, body)
    no_cap = agent.pair(["http.request"])
    assert agent.request("POST", "/v1/ws/send", token=no_cap, json_body={"id": s.id, "text": "a"}).status == 403
    # A running id cannot be opened twice.
    assert Session(agent, token, connect_body(ws_server.url("/echo"), id=s.id)).error == "invalid_request"
    s.close(3000, "r" * 123)
    assert s.rest() == [{"type": "close", "code": 3000, "reason": "r" * 123, "initiator": "client"}]


def test_connection_failures(client):
    agent, token = client
    # Nothing listens.
    s = Session(agent, token, connect_body(f"ws://127.0.0.1:{free_port()}/"))
    assert (s.status, s.error) == (502, "network_error")
    # A server that never answers the upgrade.
    silent = ScriptedWsServer(None, answer=lambda ex: None)  # never answers the upgrade
    bad_accept = ScriptedWsServer(lambda conn, ex: None, answer=lambda ex: (
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"))
    foreign_protocol = ScriptedWsServer(lambda conn, ex: None, answer=lambda ex: (
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        f"Sec-WebSocket-Protocol: other\r\nSec-WebSocket-Accept: "
        f"{accept_key(ex.header('sec-websocket-key'))}\r\n\r\n").encode())
    hang_up = ScriptedWsServer(None, answer=lambda ex: b"HTTP/1.1 101 Switch")
    try:
        start = time.monotonic()
        s = Session(agent, token, connect_body(silent.url(), timeoutMs=400))
        assert (s.status, s.error) == (408, "timeout") and time.monotonic() - start < 2
        s = Session(agent, token, connect_body(bad_accept.url()))
        assert (s.status, s.error) == (502, "websocket_handshake_failed")
        s = Session(agent, token, connect_body(foreign_protocol.url(), protocols=["chat"]))
        assert (s.status, s.error) == (502, "websocket_handshake_failed")
        s = Session(agent, token, connect_body(hang_up.url()))
        assert (s.status, s.error) == (502, "network_error")
    finally:
        for server in (silent, bad_accept, foreign_protocol, hang_up):
            server.stop()


BIG_REFUSAL = bytes(range(256)) * (9 * 4096)  # 9 MiB


@pytest.mark.parametrize("headers, framing, body, shown", [
    (200, f"Content-Length: {len(BIG_REFUSAL)}\r\n", BIG_REFUSAL, BIG_REFUSAL[:65536]),
    (2, "Connection: close\r\n", b"short until the end", b"short until the end"),
    (257, "Content-Length: 0\r\n", b"", None),
], ids=["large head and body", "body until the end", "too many header values"])
def test_a_refusal_is_read_with_the_limits_of_a_response_head(client, headers, framing, body, shown):
    agent, token = client
    head = "HTTP/1.1 403 Forbidden\r\n" + "".join(f"X-Filler-{i}: {'v' * 100}\r\n" for i in range(headers - 1))
    server = ScriptedWsServer(None, answer=lambda ex: (head + framing + "\r\n").encode() + body)
    try:
        s = Session(agent, token, connect_body(server.url()))
        if shown is None:  # more header values than any answer may have
            assert (s.status, s.error) == (502, "websocket_handshake_failed")
            return
        events = s.rest()
        assert [e["type"] for e in events] == ["rejected"] and events[0]["status"] == 403
        assert len(events[0]["headers"]) == headers
        assert base64.b64decode(events[0]["bodyBase64"]) == shown
    finally:
        server.stop()


# Frame sequences a server may send, and how the session ends (RFC 6455 and the agent's events).
FRAME_CASES = [
    ("fragmented text", [frame(1, b"he", fin=False), frame(0, b"ll", fin=False), frame(0, b"o"), close_frame(1000)],
     [{"type": "message", "kind": "text", "data": "hello"},
      {"type": "close", "code": 1000, "reason": "", "initiator": "server"}]),
    ("ping between fragments", [frame(2, b"\x01", fin=False), frame(9, b"p"), frame(0, b"\x02"), close_frame()],
     [{"type": "message", "kind": "binary", "dataBase64": "AQI="},
      {"type": "close", "code": 1005, "reason": "", "initiator": "server"}]),
    ("pong without ping", [frame(10, b"x"), frame(1, b"after"), close_frame(4100, b"r")],
     [{"type": "message", "kind": "text", "data": "after"},
      {"type": "close", "code": 4100, "reason": "r", "initiator": "server"}]),
    ("invalid utf-8 in text", [frame(1, b"\xff\xfe")], [{"type": "error", "code": "network_error"}]),
    ("invalid utf-8 across fragments", [frame(1, b"\xe2\x82", fin=False), frame(0, b"x")],
     [{"type": "error", "code": "network_error"}]),
    ("text ending inside a character", [frame(1, b"\xe9", fin=False), frame(0, b"")],
     [{"type": "error", "code": "network_error"}]),
    ("oversized control frame", [frame(9, b"p" * 126)], [{"type": "error", "code": "network_error"}]),
    ("fragmented control frame", [frame(9, b"p", fin=False)], [{"type": "error", "code": "network_error"}]),
    ("continuation without start", [frame(0, b"x")], [{"type": "error", "code": "network_error"}]),
    ("reserved opcode", [frame(3, b"x")], [{"type": "error", "code": "network_error"}]),
    ("reserved bits", [bytes([0xC1, 1]) + b"x"], [{"type": "error", "code": "network_error"}]),
    ("masked server frame", [bytes([0x81, 0x81, 1, 2, 3, 4, ord("x") ^ 1])],
     [{"type": "error", "code": "network_error"}]),
    ("frame over the limit", [frame(2, length=1024 * 1024 + 1)], [{"type": "error", "code": "message_too_large"}]),
    ("fragments over the limit", [frame(2, b"a" * 600000, fin=False), frame(0, b"b" * 600000)],
     [{"type": "error", "code": "message_too_large"}]),
    ("close with invalid code", [close_frame(999)], [{"type": "error", "code": "network_error"}]),
    ("close with a one-byte body", [frame(8, b"\x03")], [{"type": "error", "code": "network_error"}]),
    ("close reason not utf-8", [close_frame(1000, b"\xff")], [{"type": "error", "code": "network_error"}]),
    ("end without a close frame", [frame(1, b"last")],
     [{"type": "message", "kind": "text", "data": "last"},
      {"type": "close", "code": 1006, "reason": "", "initiator": "server"}]),
]


@pytest.mark.parametrize("name, frames, expected", FRAME_CASES, ids=[c[0] for c in FRAME_CASES])
def test_frames_from_the_server(client, name, frames, expected):
    agent, token = client

    def script(conn, ex):
        for f in frames:
            conn.sendall(f)
        return read_frames(conn, timeout=3)

    server = ScriptedWsServer(script)
    try:
        s = Session(agent, token, connect_body(server.url()))
        assert s.next()["type"] == "open"
        assert s.rest() == expected
        assert wait_until(lambda: server.results, 5)
    finally:
        server.stop()


def test_a_server_that_ignores_the_close(client):
    agent, token = client

    def script(conn, ex):
        frames = read_frames(conn, timeout=10)
        time.sleep(7)
        return frames

    server = ScriptedWsServer(script)
    try:
        s = Session(agent, token, connect_body(server.url()))
        assert s.next()["type"] == "open"
        start = time.monotonic()
        assert s.close(4500, "bye").status == 204
        assert s.rest() == [{"type": "close", "code": 1006, "reason": "", "initiator": "client"}]
        assert 4.5 < time.monotonic() - start < 6.5
        assert wait_until(lambda: server.results, 10)
        assert server.results[0][-1] == (8, b"\x11\x94bye")
    finally:
        server.stop()
