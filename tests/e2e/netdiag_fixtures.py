"""Peers for the network diagnostics tests: a dnsmasq zone and silent name servers on their own
loopback addresses, an agent whose /etc/resolv.conf points at them (private mount namespace),
small WHOIS servers on port 43, and network namespaces with a dropping firewall rule."""

import ctypes
import os
import random
import shlex
import socket
import subprocess
import threading
import time
import uuid

import pytest

from conftest import WINE as UNDER_WINE

CLONE_NEWNET = 0x40000000


def wine_cannot(reason):
    """Skips a test of the Windows agent that Wine cannot serve; the README's "Checked only on real
    Windows" gives the manual check that stands for it."""
    return pytest.mark.skipif(UNDER_WINE, reason=f"Wine cannot serve this: {reason}")
_libc = ctypes.CDLL(None, use_errno=True)


def loopback_address(second_octet):
    """A random address of 127.<second_octet>.0.0/16, so parallel tests do not share ports."""
    return f"127.{second_octet}.{random.randint(1, 254)}.{random.randint(1, 254)}"


# ---- name servers ----

ZONE_ARGS = [
    "--auth-ttl=30",
    "--local-ttl=30",
    "--auth-zone=zone.test,192.0.2.0/24,2001:db8::/64,10.0.0.0/8",
    "--auth-soa=2024010101,hostmaster.zone.test,1200,180,1209600",
    "--host-record=www.zone.test,192.0.2.10,2001:db8::10",
    "--host-record=private.zone.test,10.0.0.1",
    "--cname=alias.zone.test,www.zone.test",
    "--mx-host=zone.test,mail.zone.test,10",
    "--txt-record=txt.zone.test,first,second",
    "--ptr-record=10.2.0.192.in-addr.arpa,www.zone.test",
]


class Dnsmasq:
    """dnsmasq answering authoritatively for zone.test on address:53."""

    def __init__(self):
        self.address = loopback_address(53)
        self.proc = subprocess.Popen(
            ["dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--port=53",
             f"--listen-address={self.address}", "--bind-interfaces",
             f"--auth-server=ns1.zone.test,{self.address}", *ZONE_ARGS],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 5
        while not self._answers():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("dnsmasq did not start: " + self.proc.stderr.read().decode())
            time.sleep(0.05)

    def _answers(self):
        query = bytes.fromhex("abcd01000001000000000000") + b"\x04zone\x04test\x00\x00\x06\x00\x01"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(query, (self.address, 53))
                return s.recv(512)[:2] == b"\xab\xcd"
            except OSError:
                return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


class SilentNameServer:
    """Takes queries on address:53 and never answers; counts what arrives."""

    def __init__(self):
        self.address = loopback_address(53)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, 53))
        self.sock.settimeout(0.1)
        self.packets = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                self.packets.append(self.sock.recv(4096))
            except socket.timeout:
                pass

    @property
    def queries(self):
        return len(self.packets)

    def stop(self):
        self._stop = True
        self._thread.join()
        self.sock.close()


@pytest.fixture
def dnsmasq():
    server = Dnsmasq()
    yield server
    server.stop()


@pytest.fixture
def silent_dns():
    server = SilentNameServer()
    yield server
    server.stop()


def start_with_resolver(start_agent, tmp_home, nameserver, args=(), options="timeout:1 attempts:1"):
    """An agent whose /etc/resolv.conf names only `nameserver`, bind-mounted in a private mount
    namespace so the host's file is untouched."""
    conf = tmp_home / f"resolv-{uuid.uuid4().hex[:8]}.conf"
    conf.write_text(f"nameserver {nameserver}\noptions {options}\n")
    script = f"mount --bind {shlex.quote(str(conf))} /etc/resolv.conf && exec \"$0\" \"$@\""
    return start_agent(args=args, wrapper=["unshare", "-m", "sh", "-c", script])


# ---- WHOIS servers ----

class WhoisServer:
    """Accepts on address:43 and runs `behaviour(conn)` for each connection after reading the
    query line, which is kept in `queries`."""

    def __init__(self, behaviour):
        self.address = loopback_address(43)
        self.behaviour = behaviour
        self.queries = []
        self.connections = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((self.address, 43))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self._stop = threading.Event()
        self._threads = []
        self._accept = threading.Thread(target=self._run, daemon=True)
        self._accept.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn):
        with conn:
            line = b""
            conn.settimeout(5)
            try:
                while not line.endswith(b"\r\n"):
                    chunk = conn.recv(1024)
                    if not chunk:
                        break
                    line += chunk
            except OSError:
                return
            self.queries.append(line)
            self.behaviour(conn, self._stop)

    def stop(self):
        self._stop.set()
        self._accept.join()
        for t in self._threads:
            t.join(10)
        self.sock.close()


def send_and_close(data):
    def behaviour(conn, stop):
        conn.sendall(data)
    return behaviour


def send_and_hold(data=b""):
    def behaviour(conn, stop):
        if data:
            conn.sendall(data)
        stop.wait(15)
    return behaviour


@pytest.fixture
def whois_server():
    """whois_server(behaviour) starts a server; all are stopped at the end of the test."""
    servers = []

    def start(behaviour):
        server = WhoisServer(behaviour)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


# ---- network namespaces ----

@pytest.fixture
def netns():
    """A fresh network namespace with loopback up; removed at the end of the test."""
    name = f"qf-nd-{uuid.uuid4().hex[:10]}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
    yield name
    subprocess.run(["ip", "netns", "del", name], check=False)


def drop_tcp_port(ns, port):
    """Silently drops TCP segments to `port` inside namespace `ns`."""
    subprocess.run(["ip", "netns", "exec", ns, "iptables", "-A", "INPUT", "-p", "tcp", "--dport", str(port),
                    "-j", "DROP"], check=True)


def in_netns(ns, fn, *args, **kwargs):
    """Runs fn in a thread that has joined namespace `ns`. Sockets it opens and processes it
    starts (an agent) live there; the rest of the test process stays where it was."""
    outcome = {}

    def run():
        fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        try:
            outcome["value"] = fn(*args, **kwargs)
        except BaseException as e:  # re-raised in the calling thread
            outcome["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def parallel(fn, count):
    """Starts `count` calls of fn in threads; returns (threads, results list filled as they end)."""
    results = []
    threads = [threading.Thread(target=lambda: results.append(fn()), daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    return threads, results


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        time.sleep(0.01)


def remove_netns_etc(etc):
    """Removes the files a test wrote into its namespace's /etc/netns/NAME, then the directory."""
    for name in ("hosts", "resolv.conf"):
        (etc / name).unlink(missing_ok=True)
    try:
        etc.rmdir()
    except OSError:
        pass  # gone already, or holds a file of someone else's: left in place
