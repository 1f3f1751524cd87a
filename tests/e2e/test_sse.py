"""Event streams handed over by http.request and read through /v1/sse/stream as ndjson lines."""

import http.client
import json
import threading
import time

import pytest

from http_fixtures import NdjsonLines, http_body, new_id, own, script  # noqa: F401


@pytest.fixture
def client(start_agent):
    agent = start_agent(args=["--allow-private"])
    return agent, agent.pair()


def park(client, own, parts, **extra):
    agent, token = client
    body = http_body(own.url("/events?script=" + script(*parts)), streamEvents=True, **extra)
    resp = agent.request("POST", "/v1/http/request", token=token, json_body=body)
    return body["id"], resp


class Lines(NdjsonLines):
    """An open /v1/sse/stream answer read line by line as the agent sends them."""

    def __init__(self, client, id_):
        agent, token = client
        self.conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=20)
        self.conn.request("POST", "/v1/sse/stream", body=json.dumps({"id": id_}),
                          headers={"Origin": agent.origin, "Authorization": "Bearer " + token,
                                   "Content-Type": "application/json"})
        self.resp = self.conn.getresponse()


def test_stream_is_parked_and_read_line_by_line(client, own):
    id_, resp = park(client, own, [b"\xef\xbb\xbfid: 7\r\nretry: 3000\r", b"\ndata: a\ndata: b\n\n", 1.0,
                                   b"event: x\n\n: comment\nevent: tick\ndata: 2\r\n\r\n", b"data: partial"])
    assert resp.status == 200, resp
    result = resp.json()
    assert result["stream"] == "sse" and result["bodyBase64"] == "" and result["status"] == 200
    assert list(result)[-1] == "stream"
    lines = Lines(client, id_)
    assert lines.resp.status == 200 and lines.resp.getheader("content-type") == "application/x-ndjson"
    start = time.monotonic()
    assert lines.next() == {"type": "event", "event": "message", "data": "a\nb", "id": "7", "retry": 3000}
    assert time.monotonic() - start < 0.8  # sent before the server's pause ends
    assert lines.rest() == [{"type": "event", "event": "tick", "data": "2", "id": "7"}, {"type": "end"}]
    # Claimed once only.
    agent, token = client
    again = agent.request("POST", "/v1/sse/stream", token=token, json_body={"id": id_})
    assert again.status == 404 and again.error == "not_found"


def test_not_an_event_stream_is_read_as_a_body(client, own):
    agent, token = client
    result = agent.request("POST", "/v1/http/request", token=token,
                           json_body=http_body(own.url("/events-404"), streamEvents=True)).json()
    assert result["status"] == 404 and "stream" not in result and result["bodyBase64"]
    resp = agent.request("POST", "/v1/http/request", token=token,
                         json_body=http_body(own.url("/events?script=" + script(b"data: x\n\n", "hold")),
                                             timeoutMs=700))
    assert resp.status == 408 and resp.error == "timeout"


def wait_until(condition, seconds=3.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.02)


def test_cancel_ends_the_stream_without_a_last_line(client, own):
    agent, token = client
    id_, _ = park(client, own, [b"data: first\n\n", "hold"])
    lines = Lines(client, id_)
    assert lines.next()["data"] == "first"
    assert agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": id_}).status == 204
    assert lines.rest() == []


def test_page_going_away_closes_a_silent_upstream_at_once(client, own):
    wait_until(lambda: own.open == 0)
    id_, _ = park(client, own, [b"data: first\n\n", "hold"])
    lines = Lines(client, id_)
    assert lines.next()["data"] == "first" and own.open == 1
    lines.resp.close()
    lines.conn.close()
    wait_until(lambda: own.open == 0, 2.0)


@pytest.mark.parametrize("path,lines", [
    ("/events-big?n=1048570", [{"type": "event", "event": "message", "data": "x" * 1048570}, {"type": "end"}]),
    ("/events-big?n=1048571", [{"type": "error", "code": "event_too_large"}]),
    # A stream has no cap on its total, only on each line and event.
    ("/events-big?n=1000000&times=17", [{"type": "event", "event": "message", "data": "x" * 1000000}] * 17
     + [{"type": "end"}]),
    ("/events-broken", [{"type": "event", "event": "message", "data": "first"},
                        {"type": "error", "code": "network_error"}]),
    ("/events?script=" + script(b"data: whole\n\ndata: half"), [
        {"type": "event", "event": "message", "data": "whole"}, {"type": "end"}]),
])
def test_stream_endings(client, own, path, lines):
    agent, token = client
    body = http_body(own.url(path), streamEvents=True)
    assert agent.request("POST", "/v1/http/request", token=token, json_body=body).json()["stream"] == "sse"
    assert Lines(client, body["id"]).rest() == lines


def test_stream_parked_for_thirty_seconds_expires(client, own):
    agent, token = client
    id_, _ = park(client, own, [b"data: x\n\n", "hold"])
    time.sleep(30.2)
    late = agent.request("POST", "/v1/sse/stream", token=token, json_body={"id": id_})
    assert late.status == 404 and late.error == "not_found"


def test_parking_limits(client, own):
    agent, token = client
    ids = [park(client, own, [b"data: x\n\n", "hold"])[0] for _ in range(9)]
    first = agent.request("POST", "/v1/sse/stream", token=token, json_body={"id": ids[0]})
    assert first.status == 404 and first.error == "not_found"
    assert Lines(client, ids[8]).next()["data"] == "x"
    unknown = agent.request("POST", "/v1/sse/stream", token=token, json_body={"id": new_id()})
    assert unknown.status == 404


def test_secret_echoed_in_any_field_of_an_event_is_redacted(start_agent, tmp_path, own):
    agent = start_agent(args=["--allow-private", "--data-dir", str(tmp_path / "vault")])
    token = agent.pair()
    assert agent.request("POST", "/v1/vault/secret/write", token=token,
                         json_body={"name": "k", "value": "hush-hush", "hosts": ["127.0.0.1"]}).status == 204
    body = http_body(own.url("/events?script=" + script(b"event: e-hush-hush\nid: i-hush-hush\ndata: key=hush-hush\n\n")),
                     streamEvents=True, headers=[{"name": "X-Key", "value": "{{secret:k}}"}])
    assert agent.request("POST", "/v1/http/request", token=token, json_body=body).status == 200
    assert Lines((agent, token), body["id"]).rest() == [
        {"type": "event", "event": "e-{{secret:k}}", "data": "key={{secret:k}}", "id": "i-{{secret:k}}"},
        {"type": "end"}]
