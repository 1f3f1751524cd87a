"""Start-up, command line, single instance and shutdown of the real binary."""

import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import AGENT_BIN, Agent, free_port


def run_agent(args, tmp_home, env=None, timeout=10):
    probe = Agent.__new__(Agent)
    probe.home = tmp_home / "cli"
    full_env = probe.environment(env)
    return subprocess.run([str(AGENT_BIN), *args], capture_output=True, text=True, env=full_env, timeout=timeout)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_agent_within_two_seconds(agent, sig):
    token = agent.pair(["dns.lookup"])
    assert token
    started = time.monotonic()
    agent.proc.send_signal(sig)
    assert agent.proc.wait(5) == 0
    assert time.monotonic() - started < 2


def test_shutdown_with_an_idle_keep_alive_connection(agent):
    held = socket.create_connection(("127.0.0.1", agent.port))
    held.sendall(f"GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1:{agent.port}\r\nOrigin: {agent.origin}\r\n\r\n".encode())
    assert held.recv(65536).startswith(b"HTTP/1.1 200")
    started = time.monotonic()
    agent.proc.send_signal(signal.SIGTERM)
    assert agent.proc.wait(5) == 0
    assert time.monotonic() - started < 2
    held.close()


def test_second_start_hands_off_and_exits(start_agent, tmp_home):
    first = start_agent(home=tmp_home / "shared")
    shown = len(first.codes())
    second = subprocess.run([str(AGENT_BIN), "--port", str(free_port())], env=first.env, capture_output=True,
                            timeout=10)
    assert second.returncode == 0
    assert second.stderr == b"" and b"Pairing code" not in second.stdout
    first.wait_for_line(lambda l: len(first.codes()) > shown)
    assert first.proc.poll() is None


def test_stale_socket_does_not_block_start(start_agent, tmp_home):
    first = start_agent(home=tmp_home / "shared")
    first.stop(signal.SIGKILL)
    assert (tmp_home / "shared" / "run" / "quillforge-local-agent.sock").exists()
    second = start_agent(home=tmp_home / "shared")
    assert second.request("GET", "/v1/info").status == 200


def test_port_in_use(tmp_home):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        result = run_agent(["--port", str(port)], tmp_home)
    assert result.returncode == 1
    assert result.stderr == f"cannot listen on 127.0.0.1:{port}: Address already in use\n"


def test_port_zero(tmp_home):
    result = run_agent(["--port", "0"], tmp_home)
    assert result.returncode == 1
    assert result.stderr == "--port must be between 1 and 65535\n"


def test_port_out_of_range_is_a_usage_error(tmp_home):
    result = run_agent(["--port", "65536"], tmp_home)
    assert result.returncode not in (0, 1)
    assert "--port" in result.stderr


@pytest.mark.parametrize("value", ["0x1f90", " 8080", "8080 ", "8 080", "1e3", "++80", "-80", "80a", "", "\uff18\uff10"])
@pytest.mark.parametrize("by_env", [False, True])
def test_port_must_be_decimal(tmp_home, value, by_env):
    if by_env and value == "":
        return  # an empty variable counts as unset
    args, env = ([], {"PORT": value}) if by_env else (["--port", value], None)
    result = run_agent(args, tmp_home, env=env)
    assert result.returncode not in (0, 1), result
    assert "--port" in result.stderr


@pytest.mark.parametrize("prefix", ["0", "00", "+", "+0"])
def test_port_with_leading_zeros_or_plus_is_decimal(start_agent, tmp_home, prefix):
    # Read as octal, "0" followed by these digits would name another port or none.
    port = free_port()
    a = Agent.__new__(Agent)
    a.home = tmp_home / "zeros"
    proc = subprocess.Popen([str(AGENT_BIN), "--port", prefix + str(port)], env=a.environment(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_listening(port)
    finally:
        proc.terminate()
        proc.wait(5)


def test_port_from_environment_and_option(start_agent, tmp_home):
    env_port, opt_port = free_port(), free_port()
    a = Agent.__new__(Agent)
    a.home = tmp_home / "env"
    env = a.environment({"PORT": str(env_port)})
    proc = subprocess.Popen([str(AGENT_BIN)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_listening(env_port)
    finally:
        proc.terminate()
        proc.wait(5)
    env["XDG_RUNTIME_DIR"] = str(tmp_home / "env2")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    proc = subprocess.Popen([str(AGENT_BIN), "--port", str(opt_port)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        wait_listening(opt_port)
    finally:
        proc.terminate()
        proc.wait(5)


def wait_listening(port, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {port}")


EXACT = "origin must be exact, for example http://127.0.0.1:4321"
ABSOLUTE = "origin must be an absolute HTTP(S) origin"


@pytest.mark.parametrize("origin,message", [
    ("http://127.0.0.1:4321/", EXACT),
    ("http://127.0.0.1:80", EXACT),
    ("https://example.com:443", EXACT),
    ("HTTP://127.0.0.1:4321", EXACT),
    ("http://user@127.0.0.1:4321", EXACT),
    ("http://127.0.0.1:4321?x", EXACT),
    ("http://127.0.0.1:4321#x", EXACT),
    ("http://127.0.0.1:4321/path", EXACT),
    ("127.0.0.1:4321", ABSOLUTE),
    ("", ABSOLUTE),
])
def test_origin_option_exactness(tmp_home, origin, message):
    result = run_agent(["--port", str(free_port()), "--origin", origin], tmp_home)
    assert result.returncode not in (0, 1)
    assert "--origin" in result.stderr and message in result.stderr and origin in result.stderr


def test_origin_from_environment_is_validated(tmp_home):
    result = run_agent(["--port", str(free_port())], tmp_home, env={"ORIGIN": "http://127.0.0.1:4321/"})
    assert result.returncode not in (0, 1) and EXACT in result.stderr


@pytest.mark.parametrize("value", ["1", "yes", "TRUE", "on"])
def test_switch_environment_values_must_be_true_or_false(tmp_home, value):
    result = run_agent(["--port", str(free_port())], tmp_home, env={"ALLOW_PRIVATE": value})
    assert result.returncode not in (0, 1), result


def test_allow_private_switch_and_setting(start_agent, tmp_home):
    forced = start_agent(args=["--allow-private"])
    assert forced.request("GET", "/v1/info").json()["privateNetworkAllowed"] is True
    by_env = start_agent(env={"ALLOW_PRIVATE": "true"})
    assert by_env.request("GET", "/v1/info").json()["privateNetworkAllowed"] is True
    settings = tmp_home / "persisted" / "config" / "Quillforge" / "LocalAgent"
    settings.mkdir(parents=True)
    (settings / "settings.ini").write_text("AllowPrivateNetwork=1\n")
    persisted = start_agent(home=tmp_home / "persisted")
    assert persisted.request("GET", "/v1/info").json()["privateNetworkAllowed"] is True
    (settings / "settings.ini").write_text("AllowPrivateNetwork=2\n")
    persisted.stop()
    off = start_agent(home=tmp_home / "persisted")
    assert off.request("GET", "/v1/info").json()["privateNetworkAllowed"] is False


def test_vault_unavailable_without_any_directory(tmp_home):
    a = Agent.__new__(Agent)
    a.home = tmp_home / "novault"
    env = a.environment()
    del env["HOME"], env["XDG_DATA_HOME"]
    port = free_port()
    origin = f"http://127.0.0.1:{free_port()}"
    proc = subprocess.Popen([str(AGENT_BIN), "--port", str(port), "--origin", origin], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_listening(port)
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("GET", "/v1/info", headers={"Origin": origin})
        import json
        assert json.loads(conn.getresponse().read())["vaultAvailable"] is False
    finally:
        proc.terminate()
        proc.wait(5)


def test_empty_data_dir_means_no_vault(start_agent):
    agent = start_agent(args=["--data-dir", ""])
    assert agent.request("GET", "/v1/info").json()["vaultAvailable"] is False
    token = agent.pair(["vault.data", "dns.lookup"])
    r = agent.request("GET", "/v1/vault/documents", token=token)
    assert r.status == 503 and r.error == "vault_unavailable"
    assert agent.request("POST", "/v1/pair", json_body={"code": "0" * 32, "capabilities": ["dns.lookup"]}).status == 401


def test_help_names_the_linux_vault_default(tmp_home):
    result = run_agent(["--help"], tmp_home)
    assert result.returncode == 0
    assert "Quillforge/Agent/vault" in result.stdout and "48732" in result.stdout
    assert "--autostart" not in result.stdout


def test_russian_locale_prints_russian_texts(start_agent):
    agent = start_agent(env={"LANG": "ru_RU.UTF-8"}, wait=False)
    agent.wait_for_line(lambda l: l.startswith("Код подключения: "))
    assert "Локальный агент запущен" in agent.lines
