"""Peers for the WebSocket tests, all on loopback: python3-websockets servers (plain, TLS with the test
CA, TLS asking for a client certificate) and a raw server of our own that answers the opening
handshake by hand and then writes frames byte for byte."""

import asyncio
import base64
import hashlib
import http
import http.client
import json
import socket
import ssl
import struct
import threading
import time

import websockets
import websockets.exceptions

from http_fixtures import NdjsonLines, RawServer, new_id

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class WsServer:
    """A python3-websockets server on its own event loop thread. Paths:
    /echo        echoes every message;
    /greet       sends a text and a binary message, then waits;
    /close       closes with 4001 "bye";
    /big         sends a 2 MiB text message;
    /flood       sends 64 KiB binary messages as fast as the connection takes them;
    /reveal      sends the x-token header back as text and as binary, and closes with it as reason;
    /forbidden   refuses the upgrade with 403 and the x-token header in a header and the body;
    /auth        refuses the upgrade with 401."""

    def __init__(self, tls=None, host="127.0.0.1", port=0):
        self.host = host
        self.handshakes = []  # request headers of each upgrade, as (name, value) pairs in order
        self.closes = []      # (code, reason) as the server saw each connection end
        self.flood_sent = 0
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(websockets.serve(
                self._handle, host, port, ssl=tls, subprotocols=["chat", "superchat"],
                process_request=self._process, max_size=4 * 1024 * 1024, ping_interval=None))
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()

        threading.Thread(target=run, daemon=True).start()
        assert ready.wait(5)
        self.scheme = "wss" if tls else "ws"

    def url(self, path, host=None):
        return f"{self.scheme}://{host or self.host}:{self.port}{path}"

    async def _process(self, path, headers):
        self.handshakes.append(list(headers.raw_items()))
        token = headers.get("x-token", "")
        if path == "/forbidden":
            return http.HTTPStatus.FORBIDDEN, [("X-Seen", token), ("Content-Type", "text/plain")], f"no entry for {token}\n".encode()
        if path == "/auth":
            return http.HTTPStatus.UNAUTHORIZED, [("WWW-Authenticate", 'Bearer realm="ws"')], b"who are you?"
        return None

    async def _handle(self, ws, path):
        path = path.split("?")[0]
        try:
            if path == "/echo":
                async for message in ws:
                    await ws.send(message)
            elif path == "/greet":
                await ws.send("hello")
                await ws.send(b"\x00\x01\xff")
                await ws.wait_closed()
            elif path == "/close":
                await ws.close(4001, "bye")
            elif path == "/big":
                await ws.send("x" * (2 * 1024 * 1024))
                await ws.wait_closed()
            elif path == "/flood":
                chunk = b"\x00" * 65536
                while True:
                    await ws.send(chunk)
                    self.flood_sent += len(chunk)
            elif path == "/reveal":
                token = ws.request_headers.get("x-token", "")
                await ws.send(f"token={token}")
                await ws.send(token.encode())
                await ws.close(4002, f"was {token}")
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            await ws.wait_closed()
            self.closes.append((ws.close_code, ws.close_reason))

    def stop(self):
        async def shutdown():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(shutdown(), self.loop).result(5)
        self.loop.call_soon_threadsafe(self.loop.stop)


def server_tls(ca, require_client=False):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ca.path("server.pem"), ca.path("server.key"))
    if require_client:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(ca.path("ca.pem"))
    return context


# ---- a server of our own: the handshake by hand, then raw frames ----

def frame(opcode, payload=b"", fin=True, length=None):
    """A server frame (unmasked). `length` overrides the length field."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def close_frame(code=None, reason=b""):
    return frame(8, b"" if code is None else struct.pack("!H", code) + reason)


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def read_frames(conn, stop_after_close=True, timeout=10):
    """Reads the client's frames (unmasked) until its close frame or the end: [(opcode, payload)]."""
    conn.settimeout(timeout)
    data, frames = b"", []
    while True:
        while len(data) >= 2:
            n = data[1] & 0x7F
            at = 2
            if n == 126:
                if len(data) < 4:
                    break
                n, at = struct.unpack("!H", data[2:4])[0], 4
            elif n == 127:
                if len(data) < 10:
                    break
                n, at = struct.unpack("!Q", data[2:10])[0], 10
            if len(data) < at + 4 + n:
                break
            mask = data[at:at + 4]
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(data[at + 4:at + 4 + n]))
            frames.append((data[0] & 0x0F, payload))
            data = data[at + 4 + n:]
            if stop_after_close and frames[-1][0] == 8:
                return frames
        try:
            chunk = conn.recv(65536)
        except OSError:
            return frames
        if not chunk:
            return frames
        data += chunk


class ScriptedWsServer:
    """Answers each upgrade with 101 (or `answer(exchange)` bytes), then runs `script(conn, exchange)`.
    Keeps what each script returned in `results`."""

    def __init__(self, script, answer=None):
        self.script, self.answer = script, answer
        self.results = []
        self.raw = RawServer(self._serve)
        self.port = self.raw.port

    def url(self, path="/"):
        return f"ws://127.0.0.1:{self.port}{path}"

    def _serve(self, ex, conn, stopped):
        if self.answer:
            reply = self.answer(ex)
        else:
            reply = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     f"Sec-WebSocket-Accept: {accept_key(ex.header('sec-websocket-key'))}\r\n\r\n").encode()
        if reply is None:
            stopped.wait(30)
            return
        conn.sendall(reply)
        if self.script:
            self.results.append(self.script(conn, ex))

    def stop(self):
        self.raw.stop()


# ---- the agent side ----

def connect_body(url, **extra):
    body = {"id": new_id(), "url": url, "timeoutMs": 10000}
    body.update(extra)
    return body


class Session(NdjsonLines):
    """An open /v1/ws/connect answer, read line by line."""

    def __init__(self, agent, token, body, timeout=20):
        self.agent, self.token, self.id = agent, token, body["id"]
        self.conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=timeout)
        self.conn.request("POST", "/v1/ws/connect", body=json.dumps(body),
                          headers={"Origin": agent.origin, "Authorization": "Bearer " + token,
                                   "Content-Type": "application/json"})
        self.sock = self.conn.sock
        self.resp = self.conn.getresponse()
        self.status = self.resp.status
        if self.status != 200:
            self.error = json.loads(self.resp.read())["error"]["code"]

    def send(self, text=None, binary=None, token=None):
        body = {"id": self.id}
        if text is not None:
            body["text"] = text
        if binary is not None:
            body["binaryBase64"] = base64.b64encode(binary).decode()
        return self.agent.request("POST", "/v1/ws/send", token=token or self.token, json_body=body)

    def close(self, code=None, reason=None, token=None):
        body = {"id": self.id}
        if code is not None:
            body["code"] = code
        if reason is not None:
            body["reason"] = reason
        return self.agent.request("POST", "/v1/ws/close", token=token or self.token, json_body=body)

    def drop(self):
        """The page goes away without reading on."""
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


def wait_until(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True
