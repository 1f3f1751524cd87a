"""Vault export and import from the command line: a vault filled through the API moves to a fresh
home and reads back the same; an import while the agent serves vault writes loses none of them."""

import json
import subprocess
import sys
import threading

from conftest import AGENT_BIN, ROOT

sys.path.insert(0, str(ROOT / "tests" / "tools"))
import transfer_file  # noqa: E402

WEB_APP_ORIGIN = "https://app.quillforge.io"
TLS_FIXTURES = ROOT / "tests" / "unit" / "fixtures" / "tls"
PASSWORD = "pässwörd 🐎"


def transfer(agent, option, path, password=PASSWORD):
    """Runs the agent binary's command-line transfer with the agent's own environment."""
    return subprocess.run([str(AGENT_BIN), option, str(path)], input=password.encode() + b"\nignored",
                          capture_output=True, env=agent.env, timeout=60)


def call(agent, token, path, body=None, origin=None):
    return agent.request("GET" if body is None else "POST", path, json_body=body, token=token, origin=origin)


def listing(agent, token, origin):
    return {kind: call(agent, token, f"/v1/vault/{kind}", origin=origin).json()[kind]
            for kind in ("documents", "secrets", "certificates")}


def test_a_vault_moves_to_a_fresh_home(start_agent, tmp_home):
    source = start_agent()
    token = source.pair()
    web_token = source.pair(origin=WEB_APP_ORIGIN)
    for name, data in (("notes", {"text": "héllo", "n": [1, 2.5]}), ("empty", None)):
        assert call(source, token, "/v1/vault/document/write", {"name": name, "baseRevision": 0, "data": data}).status == 200
    assert call(source, web_token, "/v1/vault/document/write",
                {"name": "other", "baseRevision": 0, "data": "x"}, WEB_APP_ORIGIN).status == 200
    assert call(source, token, "/v1/vault/secret/write",
                {"name": "Token", "value": "s3cret value", "hosts": ["API.Example", "*.svc.example"]}).status == 204
    assert call(source, token, "/v1/vault/certificate/write",
                {"name": "client", "hosts": ["mtls.example"], "certificatePem": (TLS_FIXTURES / "leaf-ec.pem").read_text(),
                 "keyPem": (TLS_FIXTURES / "key-ec-sec1.pem").read_text()}).status == 204

    # Exported while the agent runs: no hand-off to it, no server started.
    exported = tmp_home / "moved.qfvtx"
    done = transfer(source, "--export-vault", exported)
    assert (done.returncode, done.stdout.decode(), done.stderr) == (
        0, "Exported 2 sites: 3 documents, 1 secrets, 1 client certificates.\n", b"")
    # An independent reader opens it.
    bundle = json.loads(transfer_file.open_file(PASSWORD.encode(), exported.read_bytes()))
    assert sorted(site["origin"] for site in bundle["sites"]) == sorted([source.origin, WEB_APP_ORIGIN])
    site = next(s for s in bundle["sites"] if s["origin"] == source.origin)
    assert site["secrets"]["Token"]["value"] == "s3cret value"
    assert site["secrets"]["Token"]["hosts"] == ["api.example", "*.svc.example"]

    # A fresh home with an agent of the same origin that has not touched its vault yet.
    target = start_agent(origin=source.origin)
    done = transfer(target, "--import-vault", exported)
    assert (done.returncode, done.stdout.decode()) == (
        0, "Imported 2 sites: 3 documents, 1 secrets, 1 client certificates.\n")
    target_token = target.pair()
    target_web_token = target.pair(origin=WEB_APP_ORIGIN)
    before, after = listing(source, token, None), listing(target, target_token, None)
    for entry in before["documents"] + after["documents"]:
        del entry["updatedAt"]  # import writes the documents anew
    assert after == before
    assert listing(target, target_web_token, WEB_APP_ORIGIN)["documents"][0]["name"] == "other"
    read = call(target, target_token, "/v1/vault/document/read", {"name": "notes"}).json()
    assert (read["revision"], read["data"]) == (1, {"text": "héllo", "n": [1, 2.5]})

    # Failures: the message on standard error, status 1, nothing written.
    for option, path, password, message in (
            ("--import-vault", exported, "wrong password", "The password does not open this file."),
            ("--import-vault", ROOT / "README.md", PASSWORD, "This is not a Quillforge vault export, or it is damaged."),
            ("--export-vault", tmp_home / "weak.qfvtx", "seven77", "Use at least 8 characters."),
            ("--import-vault", tmp_home / "missing.qfvtx", PASSWORD, "The vault could not be read or written.")):
        done = transfer(target, option, path, password)
        assert (done.returncode, done.stdout, done.stderr.decode()) == (1, b"", message + "\n"), option
    assert not (tmp_home / "weak.qfvtx").exists()
    done = subprocess.run([str(AGENT_BIN), "--import-vault", str(ROOT / "README.md")], input=b"password\n",
                          capture_output=True, env={**target.env, "LANG": "ru_RU.UTF-8"}, timeout=60)
    assert (done.returncode, done.stderr.decode()) == (1, "Это не экспорт хранилища Quillforge, или файл повреждён.\n")


def test_an_import_while_the_agent_writes_loses_no_write(start_agent, tmp_home):
    agent = start_agent()
    token = agent.pair()
    bundle = {"format": "quillforge-vault-export", "version": 1, "createdAt": "2026-01-01T00:00:00Z",
              "sites": [{"origin": agent.origin,
                         "documents": [{"name": "imported", "updatedAt": "2026-01-01T00:00:00Z", "data": 1}],
                         "secrets": {"imported": {"value": "v", "hosts": ["a.example"],
                                                  "updatedAt": "2026-01-01T00:00:00Z"}},
                         "certificates": {}}]}
    file = tmp_home / "import.qfvtx"
    file.write_bytes(transfer_file.seal(PASSWORD.encode(), json.dumps(bundle).encode(), bytes(16), bytes(12), 8, 1, 1))

    # The agent adds one secret after another (each a read-modify-write of the secrets file) and
    # raises one document's revision, while imports rewrite the same files.
    failures = []
    stop = threading.Event()

    def write_loop():
        revision, n = 0, 0
        while (not stop.is_set() or n < 20) and n < 200:
            resp = call(agent, token, "/v1/vault/secret/write", {"name": f"s{n}", "value": "x", "hosts": ["a.example"]})
            if resp.status != 204:
                failures.append(resp)
            resp = call(agent, token, "/v1/vault/document/write", {"name": "counter", "baseRevision": revision, "data": n})
            if resp.status != 200:
                failures.append(resp)
                return
            revision = resp.json()["revision"]
            n += 1
        results.extend([n, revision])

    results = []
    writer = threading.Thread(target=write_loop)
    writer.start()
    imports = [transfer(agent, "--import-vault", file) for _ in range(4)]
    stop.set()
    writer.join(60)
    assert failures == []
    assert [(i.returncode, i.stdout.decode()) for i in imports] == \
        [(0, "Imported 1 sites: 1 documents, 1 secrets, 0 client certificates.\n")] * 4
    written, revision = results
    names = {s["name"] for s in call(agent, token, "/v1/vault/secrets").json()["secrets"]}
    assert names == {f"s{n}" for n in range(written)} | {"imported"}
    counter = call(agent, token, "/v1/vault/document/read", {"name": "counter"}).json()
    assert (counter["revision"], counter["data"]) == (revision, written - 1)
    imported = call(agent, token, "/v1/vault/document/read", {"name": "imported"}).json()
    assert imported["revision"] == 4
