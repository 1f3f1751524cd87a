"""TLS inspection through the real binary against openssl s_server instances serving certificates the
tests make: untrusted, expired, misnamed, long and oddly named chains, single-version servers, and
services that do not speak TLS."""

import datetime
import hashlib
import socket
import subprocess
import threading

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from conftest import free_port
from http_fixtures import stop, wait_port

PATH = "/v1/tls/inspect"
NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def name(*attributes):
    return x509.Name([x509.RelativeDistinguishedName([x509.NameAttribute(o, v) for o, v in rdn])
                      for rdn in attributes])


class Issued:
    def __init__(self, subject, key, cert):
        self.subject, self.key, self.cert = subject, key, cert

    @property
    def der(self):
        return self.cert.public_bytes(serialization.Encoding.DER)

    @property
    def pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)


def issue(subject, issuer=None, ca=False, dns=("localhost",), start=NOW - DAY, end=NOW + DAY):
    key = ec.generate_private_key(ec.SECP256R1())
    builder = (x509.CertificateBuilder().subject_name(subject)
               .issuer_name(issuer.subject if issuer else subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if dns:
        builder = builder.add_extension(x509.SubjectAlternativeName([x509.DNSName(d) for d in dns]), critical=False)
    cert = builder.sign(issuer.key if issuer else key, hashes.SHA256())
    return Issued(subject, key, cert)


def cn(text):
    return name([(NameOID.COMMON_NAME, text)])


class Servers:
    """openssl s_server instances, each presenting one leaf and the chain given."""

    def __init__(self, directory):
        self.dir, self.procs = directory, []

    def serve(self, leaf, chain=(), args=()):
        n = len(self.procs)
        cert, key, more = self.dir / f"{n}.pem", self.dir / f"{n}.key", self.dir / f"{n}-chain.pem"
        cert.write_bytes(leaf.pem)
        key.write_bytes(leaf.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        more.write_bytes(b"".join(c.pem for c in chain))
        port = free_port()
        cmd = ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", str(cert), "-key", str(key),
               "-quiet", *args]
        if chain:
            cmd += ["-cert_chain", str(more)]
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        wait_port(port, proc)
        return port


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    s = Servers(tmp_path_factory.mktemp("tls-inspect"))
    yield s
    for proc in s.procs:
        stop(proc)


@pytest.fixture
def inspector(start_agent):
    agent = start_agent(args=["--allow-private"])
    token = agent.pair(["tls.inspect"])

    def inspect(port, host="localhost", timeout_ms=3000, expect=200):
        resp = agent.request("POST", PATH, token=token, json_body={"host": host, "port": port, "timeoutMs": timeout_ms})
        assert resp.status == expect, resp
        return resp.json()
    inspect.agent, inspect.token = agent, token
    return inspect


def summary(issued):
    return issued.cert.subject.rfc4514_string(), hashlib.sha256(issued.der).hexdigest()


def test_untrusted_chains_are_inspected_and_judged(inspector, servers):
    root = issue(cn("Inspect Root"), ca=True, dns=())
    middle = issue(cn("Inspect Intermediate"), root, ca=True, dns=())
    leaf = issue(cn("localhost"), middle)
    self_signed = issue(cn("localhost"))
    expired = issue(cn("localhost"), start=NOW - 10 * DAY, end=NOW - 2 * DAY)
    misnamed = issue(cn("elsewhere.test"), dns=("elsewhere.test",))
    cases = [
        ("self-signed", self_signed, []),
        ("expired", expired, []),
        ("wrong name", misnamed, []),
        ("chain of a test CA", leaf, [middle]),
        ("chain under an untrusted root", leaf, [middle, root]),
    ]
    for label, presented, chain in cases:
        body = inspector(servers.serve(presented, chain))
        assert list(body) == ["host", "port", "address", "status", "elapsedMs", "protocol", "cipher", "trusted",
                              "certificates"], label
        assert body["status"] == "ok" and body["trusted"] is False, (label, body)
        assert body["address"] == "127.0.0.1" and body["host"] == "localhost", label
        shown = [(c["subject"], c["sha256"]) for c in body["certificates"]]
        assert shown == [(f"CN={c.cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value}",
                          hashlib.sha256(c.der).hexdigest()) for c in [presented, *chain]], label
        first = body["certificates"][0]
        assert list(first) == ["subject", "issuer", "notBefore", "notAfter", "sha256"]
        assert first["notAfter"] == presented.cert.not_valid_after.strftime("%Y-%m-%dT%H:%M:%SZ"), label
    assert body["certificates"][0]["issuer"] == "CN=Inspect Intermediate"


def test_single_version_servers_report_protocol_and_suite(inspector, servers):
    leaf = issue(cn("localhost"))
    tls12 = inspector(servers.serve(leaf, args=["-tls1_2"]))
    assert tls12["protocol"] == "TLSv1_2" and tls12["cipher"].startswith("TLS_ECDHE_ECDSA_WITH_"), tls12
    tls13 = inspector(servers.serve(leaf, args=["-tls1_3"]))
    assert tls13["protocol"] == "TLSv1_3" and tls13["cipher"].startswith("TLS13_"), tls13
    # By address: no server name is sent, and the certificate names no address.
    by_address = inspector(servers.serve(leaf), host="127.0.0.1")
    assert by_address["status"] == "ok" and by_address["trusted"] is False


def test_long_chains_list_the_first_sixteen(inspector, servers):
    chain = [issue(cn("Link 0"), ca=True, dns=())]
    for i in range(1, 18):
        chain.append(issue(cn(f"Link {i}"), chain[-1], ca=True, dns=()))
    leaf = issue(cn("localhost"), chain[-1])
    presented = [leaf, *reversed(chain)]
    body = inspector(servers.serve(leaf, presented[1:]))
    assert body["status"] == "ok" and len(presented) == 19
    assert [c["sha256"] for c in body["certificates"]] == [hashlib.sha256(c.der).hexdigest() for c in presented[:16]]


def test_names_with_several_attributes_and_two_digit_years(inspector, servers):
    subject = name([(NameOID.COUNTRY_NAME, "NL")],
                   [(NameOID.COMMON_NAME, "localhost"), (NameOID.ORGANIZATION_NAME, "Two Attributes")],
                   [(NameOID.SERIAL_NUMBER, "1234")])
    leaf = issue(subject, start=datetime.datetime(1950, 1, 1, tzinfo=datetime.timezone.utc),
                 end=datetime.datetime(2049, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc))
    cert = inspector(servers.serve(leaf))["certificates"][0]
    assert cert["subject"] in ("C=NL,CN=localhost+O=Two Attributes,OID=1234", "C=NL,O=Two Attributes+CN=localhost,OID=1234")
    assert cert["issuer"] == cert["subject"]
    assert (cert["notBefore"], cert["notAfter"]) == ("1950-01-01T00:00:00Z", "2049-12-31T23:59:59Z")


def listener(greeting=None):
    """A TCP service that greets every connection with `greeting` (or stays silent) and holds it."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    held = []

    def serve():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            held.append(conn)
            if greeting:
                conn.sendall(greeting)
    threading.Thread(target=serve, daemon=True).start()
    return sock, held


def test_services_without_tls_and_failed_connects(inspector):
    sock, held = listener(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
    silent, held2 = listener()
    try:
        plain = inspector(sock.getsockname()[1])
        assert plain["status"] == "handshake_failed", plain
        assert (plain["protocol"], plain["cipher"], plain["trusted"], plain["certificates"]) == (None, None, None, [])
        quiet = inspector(silent.getsockname()[1], timeout_ms=300)
        assert quiet["status"] == "timeout" and 290 <= quiet["elapsedMs"] < 1500, quiet
        closed = inspector(free_port())
        assert closed["status"] == "refused" and closed["certificates"] == []
    finally:
        for s in [sock, silent, *held, *held2]:
            s.close()


def test_request_rules_and_policy(inspector, start_agent):
    for host in ("a..b", "-x.test", "bücher.test", "a b"):
        assert inspector(443, host=host, expect=400)["error"]["code"] == "invalid_request", host
    assert inspector(443, timeout_ms=199, expect=400)["error"]["code"] == "invalid_request"
    strict = start_agent()
    token = strict.pair(["tls.inspect"])
    resp = strict.request("POST", PATH, token=token, json_body={"host": "127.0.0.1", "port": 443, "timeoutMs": 500})
    assert resp.status == 403 and resp.error == "private_network_denied"
    other = strict.pair(["tcp.connect"])
    resp = strict.request("POST", PATH, token=other, json_body={"host": "127.0.0.1", "port": 443, "timeoutMs": 500})
    assert resp.status == 403 and resp.error == "forbidden"
