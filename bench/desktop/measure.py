"""Start-to-shown time and resident memory of the desktop form (window mapped on an Xvfb display
with a tray host) against the terminal form (pairing code printed), measured alternately in one run."""

import os
import pathlib
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from x11 import Display  # noqa: E402

TITLE = "Quillforge Local Agent"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def cpu_ms(pid):
    """User plus system CPU time the process has used so far, all threads."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def environment(home, display):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_RUNTIME_DIR", "run")):
        path = pathlib.Path(home) / sub
        path.mkdir(mode=0o700, exist_ok=True)
        env[name] = str(path)
    if display:
        env["DISPLAY"] = display
    # No session bus here: without this libdbus would start one per run (X11 autolaunch).
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent"
    return env


def one_run(agent, display):
    """(seconds from spawn to shown, CPU ms used until then, resident MiB once settled)"""
    with tempfile.TemporaryDirectory(prefix="qf-bench-") as home:
        env = environment(home, display)
        watcher = Display(display) if display else None
        if watcher:
            watcher.watch_maps()
        start = time.monotonic()
        proc = subprocess.Popen([agent, "--port", str(free_port())], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        try:
            if watcher:
                shown = watcher.wait_mapped(TITLE, 10)
            else:
                for raw in proc.stdout:
                    if raw.startswith(b"Pairing code: "):
                        break
                shown = time.monotonic()
            cpu = cpu_ms(proc.pid)
            time.sleep(0.5)
            rss = rss_mib(proc.pid)
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(10)
            if watcher:
                watcher.close()
        return shown - start, cpu, rss


def main():
    agent, display, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    results = {"terminal": [], "desktop": []}
    for _ in range(runs):
        results["terminal"].append(one_run(agent, None))
        results["desktop"].append(one_run(agent, display))
    med = {k: [statistics.median(run[i] for run in v) for i in range(3)] for k, v in results.items()}
    med = {k: (t * 1000, c, r) for k, (t, c, r) in med.items()}
    print(f"load average (1 min): {os.getloadavg()[0]:.2f} on {os.cpu_count()} processors; medians of {runs} runs")
    print(f"{'form':<10} {'start to shown (ms)':>20} {'CPU until shown (ms)':>21} {'resident (MiB)':>15}")
    for form in ("terminal", "desktop"):
        t, c, r = med[form]
        print(f"{form:<10} {t:>20.1f} {c:>21.0f} {r:>15.1f}")
    added = [d - t for d, t in zip(med["desktop"], med["terminal"])]
    print(f"{'added':<10} {added[0]:>20.1f} {added[1]:>21.0f} {added[2]:>15.1f}   (goal: at most 300 ms and 30 MiB)")


if __name__ == "__main__":
    main()
