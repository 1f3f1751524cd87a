"""The encrypted vault through the agent's HTTP API: documents, secrets and certificates, site
isolation, parallel writers, crash and full-disk safety, and the key protectors."""

import base64
import hashlib
import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import ROOT, WINE, host_path_arg, linux_only, status_bytes

WEB_APP_ORIGIN = "https://app.quillforge.io"  # always allowed besides the test's own origin
TLS_FIXTURES = ROOT / "tests" / "unit" / "fixtures" / "tls"
CERT_PEM = (TLS_FIXTURES / "leaf-ec.pem").read_text()
KEY_PEM = (TLS_FIXTURES / "key-ec-sec1.pem").read_text()
KEYRING_WRAPPER = [str(ROOT / "tests" / "tools" / "keyring_session.sh")]


def vault_dir(agent):
    return agent.home / "data" / "Quillforge" / "Agent" / "vault"


def site_dir(agent, origin):
    return vault_dir(agent) / hashlib.sha256(origin.encode()).hexdigest()


def call(agent, token, path, body=None, origin=None):
    method = "GET" if body is None else "POST"
    return agent.request(method, path, json_body=body, token=token, origin=origin)


def write_doc(agent, token, name, base, data, origin=None):
    return call(agent, token, "/v1/vault/document/write", {"name": name, "baseRevision": base, "data": data}, origin)


def snapshot(root):
    """Every file under root with its bytes (temporary files included)."""
    out = {}
    for p in sorted(pathlib.Path(root).rglob("*")):
        if p.is_file():
            out[str(p.relative_to(root))] = p.read_bytes()
    return out


def test_document_flow(agent):
    token = agent.pair()
    assert call(agent, token, "/v1/vault/documents").json() == {"documents": []}
    # The first call, even a listing, creates the key, the site and its origin record.
    key_file = (vault_dir(agent) / "key.dpapi").read_bytes()
    # Windows: the DPAPI blob as CryptProtectData returns it (version 1 first); Linux: the user file.
    assert key_file.startswith(b"\x01\x00\x00\x00" if WINE else b"user-file:1\n")
    assert (site_dir(agent, agent.origin) / "origin.qfvt").exists()

    r = write_doc(agent, token, "notes", 0, {"text": "hello", "n": [1, 2.5, None]})
    assert (r.status, r.json()) == (200, {"revision": 1})
    r = write_doc(agent, token, "notes", 0, "again")
    assert (r.status, r.error) == (409, "revision_conflict")
    assert write_doc(agent, token, "notes", 1, [1, "two"]).json() == {"revision": 2}
    assert write_doc(agent, token, "alpha", 0, None).json() == {"revision": 1}

    doc = call(agent, token, "/v1/vault/document/read", {"name": "notes"}).json()
    assert set(doc) == {"name", "revision", "updatedAt", "data"}
    assert (doc["name"], doc["revision"], doc["data"]) == ("notes", 2, [1, "two"])
    assert len(doc["updatedAt"]) == 20 and doc["updatedAt"].endswith("Z")
    listed = call(agent, token, "/v1/vault/documents").json()["documents"]
    assert [(d["name"], d["revision"]) for d in listed] == [("alpha", 1), ("notes", 2)]

    r = call(agent, token, "/v1/vault/document/delete", {"name": "notes", "baseRevision": 1})
    assert (r.status, r.error) == (409, "revision_conflict")
    r = call(agent, token, "/v1/vault/document/delete", {"name": "notes", "baseRevision": 2})
    assert (r.status, r.body) == (204, b"")
    r = call(agent, token, "/v1/vault/document/read", {"name": "notes"})
    assert (r.status, r.error) == (404, "not_found")

    r = write_doc(agent, token, "big", 0, "x" * (1536 * 1024))
    assert (r.status, r.error) == (413, "request_too_large")


def test_document_with_a_huge_object_is_parsed_quickly(agent):
    token = agent.pair(["vault.data"])
    data = "{" + ",".join(f'"k{i}":0' for i in range(100000)) + "}"
    body = ('{"name":"wide","baseRevision":0,"data":' + data + '}').encode()
    started = time.monotonic()
    assert agent.request("POST", "/v1/vault/document/write", token=token, body=body).status == 200
    read = agent.request("POST", "/v1/vault/document/read", token=token, json_body={"name": "wide"})
    assert read.json()["data"] == json.loads(data)
    assert time.monotonic() - started < 5


def test_deeply_nested_data_is_refused_and_the_agent_lives_on(agent):
    token = agent.pair(["vault.data"])
    # The request object itself is one level.
    for depth, status in ((511, 200), (512, 400), (200000, 400)):
        nested = "[" * depth + "]" * depth
        body = ('{"name":"deep%d","baseRevision":0,"data":%s}' % (depth, nested)).encode()
        r = agent.request("POST", "/v1/vault/document/write", token=token, body=body)
        assert r.status == status, (depth, r)
    assert agent.request("GET", "/v1/info").status == 200


def test_data_comes_back_byte_for_byte(agent):
    token = agent.pair(["vault.data"])
    values = [b"12345678901234567890123", b"18446744073709551616", b"1E2", b"-0", b"1e-400", b"1e400",
              b'"\\u00e9\\/\\n"', b'{"z":1,"a":[2, {"y":null}],"m":-0.0}', b"[ 1 ,\n\t2 ]"]
    for i, value in enumerate(values):
        body = b'{"name":"exact%d","baseRevision":0,"data":%s}' % (i, value)
        r = agent.request("POST", "/v1/vault/document/write", token=token, body=body)
        assert (r.status, r.body) == (200, b'{"revision":1}'), value
        read = agent.request("POST", "/v1/vault/document/read", token=token, json_body={"name": "exact%d" % i})
        assert read.status == 200 and read.body.endswith(b',"data":' + value + b"}"), (value, read.body)


def test_anything_after_the_json_text_is_refused(agent):
    token = agent.pair(["vault.data"])
    for tail in (b"\x00", b"\x00garbage", b"\x00{}", b" x", b"{}"):
        body = b'{"name":"n2","baseRevision":0,"data":1}' + tail
        r = agent.request("POST", "/v1/vault/document/write", token=token, body=body)
        assert (r.status, r.error) == (400, "invalid_request"), tail
    assert agent.request("GET", "/v1/vault/documents", token=token).json() == {"documents": []}


@linux_only("the memory bound is measured on a native process")
def test_parallel_large_bodies_keep_memory_bounded(agent):
    """64 parallel 2 MiB bodies of the costliest shapes: the agent stays under 256 MiB and gives the
    memory back afterwards."""
    token = agent.pair(["vault.data"])
    pid = agent.proc.pid
    sanitized = "libasan" in pathlib.Path(f"/proc/{pid}/maps").read_text()
    size = 2 * 1024 * 1024 - 64
    def filled(head, item, tail):
        return head + item * ((size - len(head) - len(tail)) // len(item)) + tail
    shapes = [
        # Parsed in full and refused for its unknown member.
        filled(b'{"name":"n","baseRevision":0,"data":0,"x":[', b"{},", b"{}]}"),
        filled(b'{"name":"n","baseRevision":0,"data":0,"x":[', b"[],", b"[]]}"),
        filled(b'{"name":"n","baseRevision":0,"data":0,"x":[', b'"",', b'""]}'),
        # Kept as text and refused by the stored-size limit.
        filled(b'{"name":"big","baseRevision":0,"data":[', b"{},", b"{}]}"),
    ]
    # A sanitized agent keeps freed memory in quarantine and parses far more slowly.
    clients = 8 if sanitized else 64
    agent.request("GET", "/v1/vault/documents", token=token)
    idle = status_bytes(pid, "VmRSS")
    pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")  # resets the peak
    results = [None] * clients

    def send(i):
        r = agent.request("POST", "/v1/vault/document/write", token=token, body=shapes[i % len(shapes)],
                          timeout=120)
        results[i] = (r.status, r.error)

    threads = [threading.Thread(target=send, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = status_bytes(pid, "VmHWM")
    for i, result in enumerate(results):
        assert result == ((413, "request_too_large") if i % len(shapes) == 3 else (400, "invalid_request")), i
    assert agent.request("GET", "/v1/info").status == 200
    if sanitized:
        return
    # Freed memory goes back to the system when the last large request ends, or at the next
    # once-a-second tick for what its work freed later; blocking threads started for the burst
    # (their stacks and arenas) end after 10 s idle.
    deadline = time.monotonic() + 15
    while (after := status_bytes(pid, "VmRSS")) >= idle + 20 * 1024 * 1024 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert peak < 256 * 1024 * 1024, (peak, idle)
    assert after < idle + 20 * 1024 * 1024, (after, idle)


def test_secret_and_certificate_flow(agent):
    token = agent.pair()
    r = call(agent, token, "/v1/vault/secret/write",
             {"name": "Api.Key", "value": "s3cr3t-value", "hosts": [" API.example.com ", "*.svc.example.com"]})
    assert (r.status, r.body) == (204, b"")
    secrets = call(agent, token, "/v1/vault/secrets").json()["secrets"]
    assert [(s["name"], s["hosts"]) for s in secrets] == [("Api.Key", ["api.example.com", "*.svc.example.com"])]
    assert set(secrets[0]) == {"name", "hosts", "updatedAt"}
    r = call(agent, token, "/v1/vault/secret/write", {"name": "missing", "hosts": ["a.example"]})
    assert (r.status, r.error) == (404, "not_found")

    r = call(agent, token, "/v1/vault/certificate/write",
             {"name": "client", "hosts": ["mtls.example"], "certificatePem": CERT_PEM, "keyPem": KEY_PEM})
    assert r.status == 204, r
    certs = call(agent, token, "/v1/vault/certificates").json()["certificates"]
    assert [(c["name"], c["hosts"], c["notAfter"]) for c in certs] == [
        ("client", ["mtls.example"], "2126-11-21T03:01:07Z")]
    assert "leaf-ec" in certs[0]["subject"]
    r = call(agent, token, "/v1/vault/certificate/write",
             {"name": "half", "hosts": ["mtls.example"], "certificatePem": CERT_PEM})
    assert (r.status, r.error) == (400, "invalid_request")

    for path, name in (("/v1/vault/secret/delete", "Api.Key"), ("/v1/vault/certificate/delete", "client")):
        assert call(agent, token, path, {"name": name}).status == 204
        assert call(agent, token, path, {"name": name}).error == "not_found"


def test_routes_need_their_capability(agent):
    data_only = agent.pair(["vault.data"])
    assert call(agent, data_only, "/v1/vault/documents").status == 200
    r = call(agent, data_only, "/v1/vault/secrets")
    assert (r.status, r.error) == (403, "forbidden")
    secrets_only = agent.pair(["vault.secrets"])
    assert call(agent, secrets_only, "/v1/vault/document/read", {"name": "a"}).error == "forbidden"


def test_two_origins_never_see_each_others_data(agent):
    mine = agent.pair()
    theirs = agent.pair(origin=WEB_APP_ORIGIN)
    assert write_doc(agent, mine, "shared", 0, "mine").status == 200
    call(agent, mine, "/v1/vault/secret/write", {"name": "k", "value": "mine-secret", "hosts": ["a.example"]})

    r = call(agent, theirs, "/v1/vault/document/read", {"name": "shared"}, origin=WEB_APP_ORIGIN)
    assert (r.status, r.error) == (404, "not_found")
    assert call(agent, theirs, "/v1/vault/documents", origin=WEB_APP_ORIGIN).json() == {"documents": []}
    assert call(agent, theirs, "/v1/vault/secrets", origin=WEB_APP_ORIGIN).json() == {"secrets": []}
    assert write_doc(agent, theirs, "shared", 0, "theirs", origin=WEB_APP_ORIGIN).json() == {"revision": 1}
    assert call(agent, mine, "/v1/vault/document/read", {"name": "shared"}).json()["data"] == "mine"
    # A token is bound to its origin: it cannot reach the other site by sending the other Origin.
    r = call(agent, mine, "/v1/vault/documents", origin=WEB_APP_ORIGIN)
    assert r.status in (401, 403)


def test_parallel_writers_with_the_same_base_revision_one_wins(agent):
    tokens = [agent.pair(), agent.pair()]
    assert write_doc(agent, tokens[0], "race", 0, "start").status == 200
    for base in range(1, 21):
        barrier = threading.Barrier(2)
        results = [None, None]

        def writer(i):
            barrier.wait()
            results[i] = write_doc(agent, tokens[i], "race", base, {"by": i, "base": base})

        threads = [threading.Thread(target=writer, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        outcomes = sorted((r.status, r.body) for r in results)
        assert outcomes[0] == (200, json.dumps({"revision": base + 1}, separators=(",", ":")).encode())
        assert (outcomes[1][0], json.loads(outcomes[1][1])["error"]["code"]) == (409, "revision_conflict")
        winner = results[0] if results[0].status == 200 else results[1]
        doc = call(agent, tokens[0], "/v1/vault/document/read", {"name": "race"}).json()
        assert doc["revision"] == base + 1 and doc["data"]["by"] == results.index(winner)


def kill_during_writes(start, home, rounds, rng, window=(0.2, 0.6)):
    """Starts an agent on `home`, checks what survived the previous kill, lets four writers (one
    also rewriting a secret) run for a random moment in `window` seconds, then SIGKILLs the agent;
    `rounds` times. After every kill each document is at its last acknowledged revision or a
    later one, with matching data, and every record file opens under its own site, kind and
    name. Returns the number of record files opened and the final revisions summed."""
    names = [f"doc{i}" for i in range(4)]
    acked = {n: 0 for n in names}
    opened = 0
    for _ in range(rounds + 1):
        agent = start(home=home, origin=WEB_APP_ORIGIN)
        token = agent.pair(origin=WEB_APP_ORIGIN)
        # What survived the previous kill: each document at its acknowledged revision or later.
        listed = {d["name"]: d["revision"] for d in call(agent, token, "/v1/vault/documents").json()["documents"]}
        for n in names:
            # A write may have landed without its answer reaching the writer: then it is newer.
            assert n in listed or not acked[n], f"{n} at revision {acked[n]} was lost"
            if n in listed:
                r = call(agent, token, "/v1/vault/document/read", {"name": n})
                assert r.status == 200, r
                doc = r.json()
                assert doc["revision"] >= acked[n] and doc["revision"] == listed[n]
                assert doc["data"] == {"revision": doc["revision"], "pad": "p" * 20000}
                acked[n] = doc["revision"]
        assert call(agent, token, "/v1/vault/secrets").status == 200
        site = site_dir(agent, WEB_APP_ORIGIN)
        records = sorted(site.glob("*.qfvt"))
        allowed = {"origin.qfvt", "secrets.qfvt"} | {f"doc-{n}.qfvt" for n in names}
        assert {r.name for r in records} <= allowed and "origin.qfvt" in {r.name for r in records}
        for record in records:
            open_record(agent, record)
        opened += len(records)
        if _ == rounds:
            agent.stop()
            break

        stop = threading.Event()

        def writer(n):
            try:
                while not stop.is_set():
                    r = write_doc(agent, token, n, acked[n], {"revision": acked[n] + 1, "pad": "p" * 20000})
                    if r.status != 200:
                        return
                    acked[n] = r.json()["revision"]
                    if n == names[0]:
                        call(agent, token, "/v1/vault/secret/write",
                             {"name": "s", "value": f"value-{acked[n]}", "hosts": ["a.example"]})
            except OSError:
                return  # the agent was killed

        threads = [threading.Thread(target=writer, args=(n,)) for n in names]
        for t in threads:
            t.start()
        time.sleep(window[0] + rng.random() * (window[1] - window[0]))
        agent.proc.send_signal(signal.SIGKILL)
        agent.proc.wait()
        stop.set()
        for t in threads:
            t.join()
    assert all(acked[n] > 0 for n in names)
    return opened, sum(acked.values())


@linux_only("the test opens the records with the Linux user-file protector's key")
def test_killed_agent_leaves_every_record_whole(start_agent, tmp_home):
    """SIGKILL in the middle of a stream of writes, several times (bench/vault_kill runs it a
    thousand times)."""
    kill_during_writes(start_agent, tmp_home / "crash", 6, random.Random(7))


@pytest.fixture
def small_disk():
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root")
    d = pathlib.Path(tempfile.mkdtemp(prefix="qf-disk-"))
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", str(d)]).returncode != 0:
        d.rmdir()
        pytest.skip("cannot mount a tmpfs here")
    yield d
    subprocess.run(["umount", "-l", str(d)])
    d.rmdir()


def test_full_disk_answers_unavailable_and_keeps_the_previous_file(start_agent, small_disk):
    agent = start_agent(args=("--data-dir", host_path_arg(small_disk / "vault")))
    token = agent.pair()
    assert write_doc(agent, token, "doc", 0, "first version").status == 200
    site = small_disk / "vault" / hashlib.sha256(agent.origin.encode()).hexdigest()
    before = (site / "doc-doc.qfvt").read_bytes()
    # Leave less room than one more megabyte.
    with open(small_disk / "filler", "wb") as f:
        f.write(b"\0" * (3 * 1024 * 1024 + 512 * 1024))

    r = write_doc(agent, token, "doc", 1, "y" * (1024 * 1024))
    assert (r.status, r.error) == (503, "vault_unavailable")
    assert (site / "doc-doc.qfvt").read_bytes() == before
    assert not [p for p in site.iterdir() if p.name.startswith(".tmp-")]
    doc = call(agent, token, "/v1/vault/document/read", {"name": "doc"}).json()
    assert (doc["revision"], doc["data"]) == (1, "first version")

    # Once there is room again the same write is accepted.
    (small_disk / "filler").unlink()
    assert write_doc(agent, token, "doc", 1, "y" * (1024 * 1024)).json() == {"revision": 2}


BAD_REQUESTS = [
    ("/v1/vault/document/write", {"name": "Upper", "baseRevision": 0, "data": 1}, 400, "invalid_request"),
    ("/v1/vault/document/write", {"name": "a", "baseRevision": -1, "data": 1}, 400, "invalid_request"),
    ("/v1/vault/document/write", {"name": "a", "baseRevision": 0}, 400, "invalid_request"),
    ("/v1/vault/document/write", {"name": "a", "baseRevision": 0, "data": 1, "more": 1}, 400, "invalid_request"),
    ("/v1/vault/document/write", {"name": "doc", "baseRevision": 0, "data": 1}, 409, "revision_conflict"),
    ("/v1/vault/document/write", {"name": "doc", "baseRevision": 1, "data": "z" * 1600000}, 413,
     "request_too_large"),
    ("/v1/vault/document/delete", {"name": "doc", "baseRevision": 7}, 409, "revision_conflict"),
    ("/v1/vault/document/delete", {"name": "nothing", "baseRevision": 1}, 404, "not_found"),
    ("/v1/vault/secret/write", {"name": "s", "value": "bad\nvalue", "hosts": ["a.example"]}, 400, "invalid_request"),
    ("/v1/vault/secret/write", {"name": "s", "value": "v", "hosts": ["a.example:443"]}, 400, "invalid_request"),
    ("/v1/vault/secret/write", {"name": "s", "value": "v", "hosts": []}, 400, "invalid_request"),
    ("/v1/vault/secret/write", {"name": "-s", "value": "v", "hosts": ["a.example"]}, 400, "invalid_request"),
    ("/v1/vault/secret/delete", {"name": "nothing"}, 404, "not_found"),
    ("/v1/vault/certificate/write", {"name": "c", "hosts": ["a.example"], "keyPem": KEY_PEM}, 400,
     "invalid_request"),
    ("/v1/vault/certificate/write", {"name": "c", "hosts": ["a.example"], "certificatePem": "junk",
                                     "keyPem": KEY_PEM}, 400, "client_certificate_invalid"),
    ("/v1/vault/certificate/write", {"name": "c", "hosts": ["a.example"], "certificatePem": "x" * 70000,
                                     "keyPem": KEY_PEM}, 413, "request_too_large"),
]


def test_bad_input_leaves_the_vault_unchanged(agent):
    token = agent.pair()
    assert write_doc(agent, token, "doc", 0, {"keep": True}).status == 200
    assert call(agent, token, "/v1/vault/secret/write", {"name": "s", "value": "v", "hosts": ["a.example"]}).status == 204
    before = snapshot(vault_dir(agent))
    for path, body, status, code in BAD_REQUESTS:
        r = call(agent, token, path, body)
        assert (r.status, r.error) == (status, code), (path, body)
    for raw, content_type in ((b"{not json", "application/json"), (b'{"name":"doc"}', "text/plain"),
                              (b'{"name":"doc","name":"doc"}', "application/json")):
        r = agent.request("POST", "/v1/vault/document/read", body=raw, token=token, content_type=content_type)
        assert (r.status, r.error) == (400, "invalid_request")
    assert snapshot(vault_dir(agent)) == before


def open_user_file_key(agent):
    """The vault key, unwrapped the way the user-file protector seals it."""
    aead = pytest.importorskip("cryptography.hazmat.primitives.ciphers.aead")
    blob = (vault_dir(agent) / "key.dpapi").read_bytes()
    tag = b"user-file:1"
    assert blob.startswith(tag + b"\n")
    payload = blob[len(tag) + 1:]
    wrap = (agent.home / "config" / "Quillforge" / "LocalAgent" / "vault-wrapping.key").read_bytes()
    assert wrap[:5] == b"QFWK\x01" and wrap[5:21] == payload[:16]
    machine_id = pathlib.Path("/etc/machine-id").read_text().strip()
    aad = b"\0".join([b"Quillforge Local Agent vault key v1", tag, machine_id.encode(), str(os.getuid()).encode(),
                      payload[:16].hex().encode()])
    return aead.AESGCM(wrap[21:]).decrypt(payload[16:28], payload[28:], aad)


def open_record(agent, path):
    """The plaintext of a record file, opened with the key and the associated data it must carry."""
    aead = pytest.importorskip("cryptography.hazmat.primitives.ciphers.aead")
    name = path.name[:-len(".qfvt")]
    kind, doc = ("doc", name[4:]) if name.startswith("doc-") else (name, "")
    record = path.read_bytes()
    assert record[:5] == b"QFVT\x01"
    aad = b"\0".join([b"Quillforge vault v1", path.parent.name.encode(), kind.encode(), doc.encode()])
    return aead.AESGCM(open_user_file_key(agent)).decrypt(record[5:17], record[17:], aad)


@linux_only("the test opens the key with the Linux user-file protector's scheme")
def test_no_secret_or_key_leaves_the_vault_in_clear(agent):
    secret = "Zq7-unique-secret-value-48Xk"
    key_body = "".join(l for l in KEY_PEM.splitlines() if l and not l.startswith("-----"))[:40]
    token = agent.pair()
    responses = [
        call(agent, token, "/v1/vault/secret/write", {"name": "tok", "value": secret, "hosts": ["a.example"]}),
        call(agent, token, "/v1/vault/certificate/write",
             {"name": "c", "hosts": ["a.example"], "certificatePem": CERT_PEM, "keyPem": KEY_PEM}),
        call(agent, token, "/v1/vault/secret/write", {"name": "tok", "hosts": ["b.example"]}),
        call(agent, token, "/v1/vault/secrets"),
        call(agent, token, "/v1/vault/certificates"),
        call(agent, token, "/v1/vault/secret/write", {"name": "tok2", "value": secret + "\n", "hosts": ["a.example"]}),
    ]
    for r in responses:
        assert secret.encode() not in r.body and key_body.encode() not in r.body
    key = open_user_file_key(agent)
    assert len(key) == 32

    # The record format is what the store documents: the key opens the secrets file.
    plaintext = json.loads(open_record(agent, site_dir(agent, agent.origin) / "secrets.qfvt"))
    assert plaintext["tok"]["value"] == secret and plaintext["tok"]["hosts"] == ["b.example"]

    needles = [secret.encode(), key_body.encode(), key, key.hex().encode(), base64.b64encode(key)]
    agent.stop()
    stdout_and_err = b"".join(agent.lines[i].encode() for i in range(len(agent.lines))) + agent.stderr().encode()
    for path, data in snapshot(agent.home).items():
        for needle in needles:
            assert needle not in data, f"{needle[:8]!r}... found in {path}"
    for needle in needles:
        assert needle not in stdout_and_err


def agent_pid(root_pid):
    """The agent somewhere below a wrapper process."""
    children = subprocess.run(["pgrep", "-P", str(root_pid)], capture_output=True, text=True).stdout.split()
    for pid in map(int, children):
        try:
            argv0 = pathlib.Path(f"/proc/{pid}/cmdline").read_text().split("\0")[0]
            if argv0.endswith("quillforge-local-agent"):
                return pid
        except OSError:
            continue
        found = agent_pid(pid)
        if found:
            return found
    return None


def stop_wrapped(agent):
    """Ends the agent itself; the wrapper then stops its keyring and bus."""
    pid = agent_pid(agent.proc.pid)
    if pid:
        os.kill(pid, signal.SIGTERM)
    agent.proc.wait(10)


@pytest.mark.skipif(shutil.which("dbus-run-session") is None or shutil.which("gnome-keyring-daemon") is None,
                    reason="needs dbus-run-session and gnome-keyring")
@linux_only("the Secret Service is a Linux desktop's key protector")
def test_secret_service_protects_the_key_on_a_desktop(start_agent, tmp_home):
    home = tmp_home / "desktop"
    agent = start_agent(home=home, origin=WEB_APP_ORIGIN, wrapper=KEYRING_WRAPPER)
    token = agent.pair()
    assert write_doc(agent, token, "doc", 0, "kept in the keyring's care").status == 200
    sealed = (vault_dir(agent) / "key.dpapi").read_bytes()
    assert sealed.startswith(b"secret-service:1\n")
    assert not (home / "config" / "Quillforge" / "LocalAgent" / "vault-wrapping.key").exists()
    assert list((home / "data" / "keyrings").glob("*.keyring"))  # XDG_DATA_HOME/keyrings
    stop_wrapped(agent)

    # A new login session with the same keyring opens the same vault.
    agent = start_agent(home=home, origin=WEB_APP_ORIGIN, wrapper=KEYRING_WRAPPER)
    token = agent.pair()
    assert call(agent, token, "/v1/vault/document/read", {"name": "doc"}).json()["data"] == "kept in the keyring's care"
    stop_wrapped(agent)

    # Without the keyring the key stays sealed: no fallback, and the key file is not replaced.
    agent = start_agent(home=home, origin=WEB_APP_ORIGIN)
    token = agent.pair()
    r = call(agent, token, "/v1/vault/documents")
    assert (r.status, r.error) == (503, "vault_key_unavailable")
    assert (vault_dir(agent) / "key.dpapi").read_bytes() == sealed


@linux_only("the session bus is a Linux desktop's")
def test_headless_start_answers_without_a_session_bus(start_agent):
    """No session bus at all (and a bus address that leads nowhere): the first vault call does not
    hang on the Secret Service probe and falls back to the user file."""
    agent = start_agent(env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/qf-bus"})
    token = agent.pair()
    started = time.monotonic()
    assert call(agent, token, "/v1/vault/documents").status == 200
    assert time.monotonic() - started < 5
    assert (vault_dir(agent) / "key.dpapi").read_bytes().startswith(b"user-file:1\n")
