"""Streams of the scan routes read line by line as they arrive, and the cancel call."""

import http.client
import json
import time
import uuid


class EventStream:
    """One POST answered with an ndjson stream; events are read as they arrive, each with the
    time it came in."""

    def __init__(self, agent, token, path, body, timeout=30):
        self.conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=timeout)
        self.conn.request("POST", path, body=json.dumps(body).encode(), headers={
            "Origin": agent.origin, "Authorization": "Bearer " + token, "Content-Type": "application/json"})
        self.resp = self.conn.getresponse()
        self.status = self.resp.status
        self.events = []
        self.times = []
        self.raw = []

    def error(self):
        return json.loads(self.resp.read())["error"]["code"]

    def next(self):
        line = self.resp.readline()
        if not line:
            return None
        self.raw.append(line)
        self.times.append(time.monotonic())
        self.events.append(json.loads(line))
        return self.events[-1]

    def read_all(self):
        while self.next() is not None:
            pass
        return self.events

    def close(self):
        self.resp.close()  # the response holds the socket open otherwise
        self.conn.close()


def new_id():
    return str(uuid.uuid4())


def cancel(agent, token, op_id):
    resp = agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": op_id})
    assert resp.status == 204, resp
