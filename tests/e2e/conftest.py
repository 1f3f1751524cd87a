"""Fixtures that run the real agent binary on a free loopback port with private HOME and XDG
directories, read its pairing code from standard output and talk to it over HTTP.

Windows mode (QF_AGENT_WINE=1, QF_AGENT_BIN naming quillforge-local-agent.exe): each agent runs
under Wine in a prefix that no other running agent uses, copied from a template made once per run
(or the one QF_WINE_TEMPLATE names), whose %APPDATA% is linked to the agent's "data" directory, so
the vault lies where it lies on Linux. Agents started in this namespace reuse prefixes whose
wineserver is kept running (a cold start costs seconds); agents started through a wrapper get a
fresh prefix each, since a wineserver serves the namespace it started in. Tests that Wine cannot serve carry the `linux_only` marker with the
reason. start_agent(wrapper=wine.in_namespace(NS, [])) runs a Windows agent inside network
namespace NS: it is the first process of its own prefix, so its wineserver starts there too."""

import http.client
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import wine

ROOT = pathlib.Path(__file__).resolve().parents[2]
AGENT_BIN = pathlib.Path(os.environ.get("QF_AGENT_BIN", ROOT / "build" / "quillforge-local-agent"))
WINE = os.environ.get("QF_AGENT_WINE") == "1"
# The signal that asks the agent to stop: Wine kills on SIGTERM, and delivers SIGINT as the
# console's Ctrl-C.
STOP_SIGNAL = signal.SIGINT if WINE else signal.SIGTERM
ALL_CAPABILITIES = [
    "http.request", "icmp.trace", "dns.lookup", "tcp.connect", "tls.inspect", "whois.lookup", "asn.lookup",
    "vault.data", "vault.secrets", "sse.stream", "websocket.connect", "port.scan", "network.scan",
]


def raise_descriptor_limit(wanted):
    """Lets this test process hold `wanted` descriptors (agents started afterwards inherit it)."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.fail(f"the descriptor limit {hard} is below the {wanted} this test needs")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_bytes(pid, field="VmRSS"):
    """A memory figure of /proc/PID/status (VmRSS, VmHWM, ...) in bytes; 0 when the process has none."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    return 0


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (lower-case name, value)
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)

    @property
    def error(self):
        return self.json()["error"]["code"]

    def __repr__(self):
        return f"<Response {self.status} {self.body[:200]!r}>"


_wine_template = None


def wine_template():
    """The template prefix of this run: QF_WINE_TEMPLATE, or one made on first use."""
    global _wine_template
    if _wine_template is None:
        given = os.environ.get("QF_WINE_TEMPLATE")
        _wine_template = pathlib.Path(given) if given else wine.make_template()
        if not given:
            import atexit
            atexit.register(wine.remove_prefix, _wine_template)
    return _wine_template


_warm_prefixes = []  # prefixes of this namespace whose agent has ended, wineserver still running


def _network_namespace():
    """The network namespace of the calling thread (tests enter others with setns)."""
    return os.readlink("/proc/thread-self/ns/net")


_HOME_NAMESPACE = _network_namespace()


def warm_prefix_serves(wrapper, env):
    """Whether an agent started now with `wrapper` and `env` may run in a warm prefix: only when it
    starts in this process's own namespace, since its wineserver makes the sockets, and without a
    display, since Wine's desktop process starts with the prefix's first program (the window tests,
    which also write the prefix's registry, get fresh prefixes)."""
    return not wrapper and "DISPLAY" not in (env or {}) and _network_namespace() == _HOME_NAMESPACE


def acquire_wine_prefix(warm):
    """A prefix for one agent: a warm one of this namespace, or a fresh copy of the template."""
    if warm and _warm_prefixes:
        return _warm_prefixes.pop()
    prefix = wine.copy_prefix(wine_template())
    if warm:
        wine.keep_server(prefix)
    return prefix


def release_wine_prefix(prefix, warm):
    """Takes back the prefix of an agent that has ended."""
    if not warm or len(_warm_prefixes) >= 4:
        wine.remove_prefix(prefix)
        return
    _warm_prefixes.append(prefix)


def _remove_warm_prefixes():
    while _warm_prefixes:
        wine.remove_prefix(_warm_prefixes.pop())


if WINE:
    import atexit
    atexit.register(_remove_warm_prefixes)


def linux_only(reason):
    """Marks a test that the agent under Wine cannot serve, with the reason."""
    return pytest.mark.skipif(WINE, reason=f"not under Wine: {reason}")


def host_path_arg(path):
    """A host path as the agent takes it on its command line (through Wine's Z: drive)."""
    return wine.windows_path(path) if WINE else str(path)


def agent_command(args, wrapper=()):
    """The command that starts the agent binary with `args` (under Wine in Windows mode)."""
    return [*wrapper, *(["wine"] if WINE else []), str(AGENT_BIN), *args]


def console_text(data):
    """What the agent wrote to standard output or error, with Windows' console line ends (CR LF,
    under Wine) read as Unix ones."""
    if not WINE:
        return data
    return data.replace(b"\r\n", b"\n") if isinstance(data, bytes) else data.replace("\r\n", "\n")


def run_agent_command(args, **kwargs):
    """Runs a command-line form of the agent (export, import) to its end, like subprocess.run."""
    done = subprocess.run(agent_command(args), **kwargs)
    done.stdout, done.stderr = console_text(done.stdout), console_text(done.stderr)
    return done


class Agent:
    """One running agent. `home` is its private directory tree."""

    def __init__(self, home, port, origin, args=(), env=None, wrapper=()):
        self.home = pathlib.Path(home)
        self.port = port
        self.origin = origin
        self.lines = []
        self._cond = threading.Condition()
        self.warm_prefix = WINE and warm_prefix_serves(wrapper, env)
        self.wine_prefix = acquire_wine_prefix(self.warm_prefix) if WINE else None
        self.env = self.environment(env)
        cmd = agent_command(["--port", str(port), "--origin", origin, *args], wrapper)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def environment(self, extra=None):
        runtime = self.home / "run"
        for d in ("home", "config", "data", "run"):
            (self.home / d).mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home / "home"),
            "XDG_CONFIG_HOME": str(self.home / "config"),
            "XDG_DATA_HOME": str(self.home / "data"),
            "XDG_RUNTIME_DIR": str(runtime),
            "LANG": "C.UTF-8",
        }
        if getattr(self, "wine_prefix", None):
            env.update(wine.wine_env(self.wine_prefix, {"HOME": env["HOME"]}))
            wine.link_appdata(self.wine_prefix, self.home / "data")
        env.update(extra or {})
        return env

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self._cond.notify_all()

    def codes(self):
        with self._cond:
            return [l.split(": ", 1)[1] for l in self.lines if ": " in l and len(l.split(": ", 1)[1]) == 32]

    def wait_for_line(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(f"no matching line; output so far: {self.lines}")
                self._cond.wait(left)

    def code(self, timeout=5.0):
        """The pairing code shown most recently."""
        self.wait_for_line(lambda l: l.startswith("Pairing code: "), timeout)
        return self.codes()[-1]

    def wait_ready(self, timeout=5.0):
        if WINE:
            timeout = max(timeout, 30.0)  # a fresh prefix starts its wineserver first
        self.code(timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("agent does not accept connections")

    def request(self, method, path, *, body=None, json_body=None, headers=None, origin=None, token=None,
                content_type="application/json", timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        hdrs = {}
        if origin is not False:
            hdrs["Origin"] = origin or self.origin
        if token:
            hdrs["Authorization"] = "Bearer " + token
        if json_body is not None:
            body = json.dumps(json_body).encode()
        if body is not None and content_type:
            hdrs["Content-Type"] = content_type
        hdrs.update(headers or {})
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        out = Response(resp.status, [(k.lower(), v) for k, v in resp.getheaders()], resp.read())
        conn.close()
        return out

    def pair(self, capabilities=None, origin=None):
        code = self.code()
        shown = len(self.codes())
        resp = self.request("POST", "/v1/pair", origin=origin,
                            json_body={"code": code, "capabilities": capabilities or ALL_CAPABILITIES})
        assert resp.status == 200, resp
        # The code rotates on use; wait until the new one is shown so the next pairing reads it.
        self.wait_for_line(lambda l: len(self.codes()) > shown)
        return resp.json()["token"]

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        if sig == signal.SIGTERM:
            sig = STOP_SIGNAL
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "wine_prefix", None):
            release_wine_prefix(self.wine_prefix, self.warm_prefix)
            self.wine_prefix = None
        return self.proc.returncode

    def stderr(self):
        return self.proc.stderr.read().decode("utf-8", "replace")


@pytest.fixture
def tmp_home():
    d = tempfile.mkdtemp(prefix="qf-e2e-")
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def start_agent(tmp_home):
    """Starts agents on demand: start_agent(args=(), env=None, port=None, origin=None, home=None)."""
    started = []

    def start(args=(), env=None, port=None, origin=None, home=None, wrapper=(), wait=True):
        port = port or free_port()
        origin = origin or f"http://127.0.0.1:{free_port()}"
        agent = Agent(home or tmp_home / f"agent{len(started)}", port, origin, args, env, wrapper)
        started.append(agent)
        if wait:
            agent.wait_ready()
        return agent

    yield start
    for agent in started:
        agent.stop()


@pytest.fixture
def agent(start_agent):
    """A running agent with a test origin allowed."""
    return start_agent()
