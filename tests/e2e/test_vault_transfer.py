"""Vault export and import from the command line: a vault filled through the API moves to a fresh
home and reads back the same, every document byte for byte; an import while the agent serves vault
writes loses none of them; hostile files are refused at once or read in memory bounded by their size."""

import json
import os
import pathlib
import select
import subprocess
import sys
import threading

from conftest import ROOT, agent_command, console_text, host_path_arg, linux_only, run_agent_command

sys.path.insert(0, str(ROOT / "tests" / "tools"))
import transfer_file  # noqa: E402

WEB_APP_ORIGIN = "https://app.quillforge.io"
TLS_FIXTURES = ROOT / "tests" / "unit" / "fixtures" / "tls"
PASSWORD = "pässwörd 🐎"


def transfer(agent, option, path, password=PASSWORD, timeout=60):
    """Runs the agent binary's command-line transfer with the agent's own environment."""
    return run_agent_command([option, host_path_arg(path)], input=password.encode() + b"\nignored",
                             capture_output=True, env=agent.env, timeout=timeout)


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
    done = run_agent_command(["--import-vault", host_path_arg(ROOT / "README.md")], input=b"password\n",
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


@linux_only("the prompt is driven through a Unix terminal; README, Checked only on real Windows")
def test_on_a_terminal_the_password_is_asked_without_echo(start_agent, tmp_home):
    agent = start_agent()
    token = agent.pair()
    assert call(agent, token, "/v1/vault/secret/write", {"name": "t", "value": "v", "hosts": ["a.example"]}).status == 204

    def on_terminal(option, path, answers):
        master, slave = os.openpty()
        proc = subprocess.Popen(agent_command([option, str(path)]), stdin=slave, stderr=slave,
                                stdout=subprocess.PIPE, env=agent.env)
        os.close(slave)
        shown = b""
        for prompt, answer in answers:
            while not shown.endswith(prompt.encode() + b": "):
                ready, _, _ = select.select([master], [], [], 30)
                assert ready, shown
                shown += os.read(master, 1024)
            os.write(master, answer.encode() + b"\n")
        out = proc.communicate(timeout=60)[0].decode()
        while select.select([master], [], [], 0.2)[0]:
            try:
                shown += os.read(master, 1024)
            except OSError:  # the terminal's other side closed
                break
        os.close(master)
        return proc.returncode, out, shown.decode()

    file = tmp_home / "tty.qfvtx"
    status, out, shown = on_terminal("--export-vault", file, [("Password", "abc")])
    assert (status, out, "Use at least 8 characters." in shown) == (1, "", True)
    status, out, shown = on_terminal("--export-vault", file, [("Password", "tty secret 1"), ("Repeat the password", "tty secret 2")])
    assert (status, "The passwords do not match." in shown) == (1, True)
    status, out, shown = on_terminal("--export-vault", file, [("Password", "tty secret 1"), ("Repeat the password", "tty secret 1")])
    assert (status, out) == (0, "Exported 1 sites: 0 documents, 1 secrets, 0 client certificates.\n")
    assert "tty secret" not in shown
    status, out, shown = on_terminal("--import-vault", file, [("Password", "tty secret 1")])
    assert (status, out, "tty secret" in shown) == (0, "Imported 1 sites: 0 documents, 1 secrets, 0 client certificates.\n", False)


def test_documents_move_byte_for_byte(start_agent, tmp_home):
    source = start_agent()
    token = source.pair(["vault.data"])
    # The request object is the first level, so a document's data may nest 511 deep.
    values = [b"123456789012345678901234567890", b"1.10", b"1E2", b"-0", b"1e-400", b"1e400",
              b'"\\u00e9\\/\\n\\ud83d\\ude00"', b'{"z":1,"a":[2, {"y":null}],"m":-0.0}', b"[ 1 ,\n\t2 ]",
              b"[" * 511 + b"]" * 511]
    for i, value in enumerate(values):
        body = b'{"name":"exact%d","baseRevision":0,"data":%s}' % (i, value)
        assert source.request("POST", "/v1/vault/document/write", token=token, body=body).status == 200, value
    exported = tmp_home / "exact.qfvtx"
    assert transfer(source, "--export-vault", exported).returncode == 0

    target = start_agent(origin=source.origin)
    done = transfer(target, "--import-vault", exported)
    assert (done.returncode, done.stderr) == (0, b"")
    target_token = target.pair(["vault.data"])
    for i, value in enumerate(values):
        read = target.request("POST", "/v1/vault/document/read", token=target_token, json_body={"name": "exact%d" % i})
        assert read.status == 200 and read.body.endswith(b',"data":' + value + b"}"), (value[:40], read.body[:200])


def test_an_import_from_a_named_pipe_is_refused_at_once(agent, tmp_home):
    pipe = tmp_home / "pipe.qfvtx"
    os.mkfifo(pipe)
    # Nobody writes to the pipe: waiting for a writer would never end.
    done = transfer(agent, "--import-vault", pipe, timeout=20)
    assert (done.returncode, done.stdout, done.stderr.decode()) == (1, b"", "The vault could not be read or written.\n")


def import_peak(agent, path):
    """Imports `path` with the command line; its status, standard output and peak resident bytes.
    A small interpreter starts the agent: a child of this large test process would count the pages
    it shares with it until it starts the agent."""
    measure = ("import json, resource, subprocess, sys\n"
               "done = subprocess.run(sys.argv[1:], input=sys.stdin.buffer.read(), capture_output=True)\n"
               "peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024\n"
               "print(json.dumps([done.returncode, done.stdout.decode(), peak]))\n")
    done = subprocess.run([sys.executable, "-c", measure, *agent_command(["--import-vault", host_path_arg(path)])],
                          input=PASSWORD.encode() + b"\n", capture_output=True, env=agent.env, timeout=120)
    status, out, peak = json.loads(done.stdout)
    return status, console_text(out), peak


def test_large_unknown_members_and_long_lists_cost_memory_by_file_size(agent, tmp_home):
    """Sealed bundles of 16 MiB whose bulk is an unknown member (ignored) or a list far past its
    limit (refused). The import holds the sealed file and its plaintext for a moment, and builds
    nothing of the bulk: its peak grows by less than three times the file's size (building it
    took twenty times and more)."""
    size = 16 * 1024 * 1024
    sanitized = "libasan" in pathlib.Path(f"/proc/{agent.proc.pid}/maps").read_text()

    def bundle(sites, extra=""):
        return ('{"format":"quillforge-vault-export","version":1,"createdAt":"2026-01-01T00:00:00Z",%s"sites":[%s]}'
                % (extra, sites))

    def site(documents="", secrets="{}", extra=""):
        return '{"origin":"%s",%s"documents":[%s],"secrets":%s,"certificates":{}}' % (
            agent.origin, extra, documents, secrets)

    def filled(template, item, last):
        room = size - len(template % "")
        return template % (item * (room // len(item)) + last)

    document = '{"name":"d","updatedAt":"2026-01-01T00:00:00Z",%s"data":1}'
    imported = "Imported 1 sites: 1 documents, 0 secrets, 0 client certificates.\n"
    cases = [
        ("numbers at the top", filled(bundle(site(document % ""), '"x":[%s],'), "0,", "0"), (0, imported)),
        ("objects in a document", filled(bundle(site(document % '"x":[%s],')), "{},", "{}"), (0, imported)),
        ("names in a site", filled(bundle(site(document % "", extra='"x":{"a":[%s]},')), '"n",', '"n"'),
         (0, imported)),
        ("sites", filled(bundle("%s"), "{},", "{}"), (1, "")),
        ("hosts", filled(bundle(site(secrets='{"t":{"value":"v","updatedAt":"x","hosts":[%s]}}')), '"a",', '"a"'),
         (1, "")),
        ("members of a document's data", filled(bundle(site('{"name":"d","updatedAt":"x","data":{%s}}')),
                                                '"n":0,', '"n":0'), (1, "")),
    ]
    small = tmp_home / "small.qfvtx"
    small.write_bytes(transfer_file.seal(PASSWORD.encode(), bundle(site(document % "")).encode(),
                                         bytes(16), bytes(12), 8, 1, 1))
    status, out, base = import_peak(agent, small)
    assert (status, out) == (0, imported)
    for what, text, expected in cases:
        file = tmp_home / "large.qfvtx"
        file.write_bytes(transfer_file.seal(PASSWORD.encode(), text.encode(), bytes(16), bytes(12), 8, 1, 1))
        status, out, peak = import_peak(agent, file)
        assert (status, out) == expected, what
        if not sanitized:
            assert peak - base < 3 * file.stat().st_size, (what, peak, base)
