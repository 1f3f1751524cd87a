"""The document listing answers from memory while the files are unchanged, yet shows at once every
change made beside the agent: by a second agent on the same vault, by a command-line import, and
by files written, replaced in place or removed directly."""

import hashlib
import json
import os
import sys
import time

from conftest import ROOT, free_port, host_path_arg, run_agent_command

sys.path.insert(0, str(ROOT / "tests" / "tools"))
import transfer_file  # noqa: E402

PASSWORD = "index password"


def call(agent, token, path, body=None):
    return agent.request("GET" if body is None else "POST", path, json_body=body, token=token)


def listing(agent, token):
    resp = call(agent, token, "/v1/vault/documents")
    assert resp.status == 200, resp
    return [(d["name"], d["revision"]) for d in resp.json()["documents"]]


def test_listing_shows_every_change_beside_the_agent_at_once(start_agent, tmp_home):
    vault = tmp_home / "shared-vault"
    shared = {"XDG_CONFIG_HOME": str(tmp_home / "shared-config")}  # where the vault key is sealed
    origin = f"http://127.0.0.1:{free_port()}"
    a, b = (start_agent(args=("--data-dir", host_path_arg(vault)), env=shared, origin=origin) for _ in range(2))
    ta, tb = a.pair(), b.pair()
    site = vault / hashlib.sha256(origin.encode()).hexdigest()
    revisions = {}

    def write(agent, token, name, data):
        resp = call(agent, token, "/v1/vault/document/write",
                    {"name": name, "baseRevision": revisions.get(name, 0), "data": data})
        assert resp.status == 200, resp
        revisions[name] = resp.json()["revision"]

    def delete(agent, token, name):
        resp = call(agent, token, "/v1/vault/document/delete", {"name": name, "baseRevision": revisions.pop(name)})
        assert resp.status == 204, resp

    def import_one(name, data):
        bundle = {"format": "quillforge-vault-export", "version": 1, "createdAt": "2026-01-01T00:00:00Z",
                  "sites": [{"origin": origin, "secrets": {}, "certificates": {},
                             "documents": [{"name": name, "updatedAt": "2026-01-01T00:00:00Z", "data": data}]}]}
        file = tmp_home / "import.qfvtx"
        file.write_bytes(transfer_file.seal(PASSWORD.encode(), json.dumps(bundle).encode(), bytes(16), bytes(12),
                                            8, 1, 1))
        done = run_agent_command(["--data-dir", host_path_arg(vault), "--import-vault", host_path_arg(file)],
                                 input=PASSWORD.encode(), capture_output=True, env=b.env, timeout=60)
        assert done.returncode == 0, done.stderr
        revisions[name] = revisions.get(name, 0) + 1

    for name in ("one", "two", "three"):
        write(a, ta, name, "x" * 100)
    saved = {}

    def save(name):
        saved[name] = (site / f"doc-{name}.qfvt").read_bytes()

    def put_back_in_place(name):
        # Same inode, same size: only the file's times tell.
        with open(site / f"doc-{name}.qfvt", "r+b") as f:
            f.write(saved[name])
        revisions[name] -= 1

    def remove(name):
        os.unlink(site / f"doc-{name}.qfvt")
        revisions.pop(name)

    def restore(name):
        (site / f"doc-{name}.qfvt").write_bytes(saved[name])
        revisions[name] = 1

    changes = [
        ("the other agent writes", lambda: write(b, tb, "one", "y" * 100)),
        ("the other agent adds", lambda: write(b, tb, "four", 4)),
        ("the other agent deletes", lambda: delete(b, tb, "two")),
        ("this agent writes", lambda: write(a, ta, "three", "z" * 100)),
        ("an import", lambda: import_one("one", "i" * 100)),
        ("an import adds", lambda: import_one("five", 5)),
        ("saved before a write", lambda: (save("three"), write(b, tb, "three", "w" * 100))),
        ("an older record put back in place", lambda: put_back_in_place("three")),
        ("a file removed", lambda: (save("four"), remove("four"))),
        ("a file put back", lambda: restore("four")),
        ("this agent deletes", lambda: delete(a, ta, "four")),
    ]
    for what, change in changes:
        # Long enough for every stamp to be conclusive, so that the listing below comes from memory.
        time.sleep(0.05)
        assert listing(a, ta) == listing(a, ta)
        change()
        assert listing(a, ta) == sorted(revisions.items()), what
        assert listing(b, tb) == sorted(revisions.items()), what
