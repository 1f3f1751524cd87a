"""Runs the black-box kill test of the vault for many kills (see run.sh)."""

import pathlib
import random
import shutil
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import conftest  # noqa: E402
import test_vault  # noqa: E402


def main():
    kills = int(sys.argv[1])
    home = pathlib.Path(tempfile.mkdtemp(prefix="qf-vault-kill-"))

    def start(home, origin):
        agent = conftest.Agent(home, conftest.free_port(), origin)
        agent.wait_ready()
        return agent

    started = time.monotonic()
    try:
        opened, revisions = test_vault.kill_during_writes(start, home / "vault-home", kills, random.Random(1),
                                                          window=(0.02, 0.4))
        failures = 0
    except AssertionError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        opened, revisions, failures = 0, 0, 1
    finally:
        shutil.rmtree(home, ignore_errors=True)
    elapsed = time.monotonic() - started
    print(f"{'kills':>8} {'final revisions':>16} {'records opened':>15} {'failures':>9} {'seconds':>8}")
    print(f"{kills:>8} {revisions:>16} {opened:>15} {failures:>9} {elapsed:>8.0f}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
