"""The desktop form under Xvfb with a tray host (trayer): the window, its switches and buttons, the
tray icon, hiding and raising, fatal errors in a message box, and the end of the display. Clicks go
through XTest (xdotool); the clipboard is read with xclip."""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import AGENT_BIN, free_port
from http_fixtures import stop
from x11 import Display, start_xvfb, wait_until

TITLE = "Quillforge Local Agent"
# No session bus in these tests; without an address libdbus would start one per agent (X11 autolaunch).
NO_BUS = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"}
CLIENT = (456, 330)
# Click targets in device-independent pixels: the middle of the control's left part.
COPY = (385, 114)
AUTOSTART = (30, 157)
PRIVATE = (30, 224)


class Desktop:
    def __init__(self, display):
        self.display = display

    def run(self, *cmd, check=True):
        out = subprocess.run(cmd, env={"DISPLAY": self.display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                             capture_output=True, timeout=10)
        if check and out.returncode != 0:
            raise AssertionError(f"{cmd}: {out.stderr!r}")
        return out.stdout.decode()

    def visible(self, *search):
        return [int(w) for w in self.run("xdotool", "search", "--onlyvisible", *search, check=False).split()]

    def windows(self):
        return self.visible("--name", f"^{TITLE}$")

    def geometry(self, window):
        info = self.run("xwininfo", "-id", str(window))
        fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
        return int(fields["Width"]), int(fields["Height"]), fields["Map State"]

    def viewable(self, window):
        return self.geometry(window)[2] == "IsViewable"

    def click(self, window, point, scale=1.0):
        x, y = (round(v * scale) for v in point)
        self.run("xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1")

    def clipboard(self):
        return self.run("xclip", "-o", "-selection", "clipboard", check=False).strip()

    def tray_icon(self, window):
        """The agent's icon docked in the tray: its visible window other than the agent window."""
        return wait_until(lambda: [w for w in self.visible("--classname", "^quillforge-local-agent$") if w != window],
                          what="the tray icon")[0]

    def screenshot(self, window, path):
        self.run("import", "-window", str(window), str(path))

    def close(self, window):
        with Display(self.display) as d:
            d.request_close(window)


@pytest.fixture(scope="module")
def desktop():
    for tool in ("Xvfb", "trayer", "xdotool", "xclip", "xwininfo", "import"):
        assert shutil.which(tool), f"{tool} is missing; run scripts/packages.sh test"
    xvfb, display = start_xvfb()
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                             "--heighttype", "pixel", "--height", "32"],
                            env={"DISPLAY": display}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desk = Desktop(display)
    wait_until(lambda: desk.visible("--class", "^trayer$"), what="the tray host")
    yield desk
    stop(tray)
    stop(xvfb)


@pytest.fixture
def start_desktop(start_agent, desktop):
    """Starts an agent on the test display and waits until it answers and shows its window."""

    def start(args=(), env=None, home=None, origin=None):
        agent = start_agent(args=args, env={"DISPLAY": desktop.display, **NO_BUS, **(env or {})}, home=home,
                            origin=origin, wait=False)
        agent.window = wait_until(desktop.windows, what="the agent window")[0]
        wait_until(lambda: answers(agent), what="the local API")
        return agent

    return start


def keep_screenshot(desktop, window, path):
    """Captures the painted window; QF_SCREENSHOT_DIR=docs/screenshots keeps a copy for the README."""
    time.sleep(0.2)
    desktop.screenshot(window, path)
    if os.environ.get("QF_SCREENSHOT_DIR"):
        shutil.copy(path, os.environ["QF_SCREENSHOT_DIR"])


def answers(agent):
    try:
        return agent.request("GET", "/v1/info").status == 200
    except OSError:
        return False


def copied_code(desktop, window):
    desktop.click(window, COPY)
    return desktop.clipboard()


def info(agent):
    return agent.request("GET", "/v1/info").json()


@pytest.mark.parametrize("lang", ["en_US.UTF-8", "ru_RU.UTF-8"])
@pytest.mark.parametrize("scale", ["1", "1.5"])
def test_window_layout_at_each_scale_and_language(start_desktop, desktop, tmp_home, lang, scale):
    agent = start_desktop(env={"LANG": lang, "QT_SCALE_FACTOR": scale})
    width, height, _ = desktop.geometry(agent.window)
    assert (width, height) == tuple(round(v * float(scale)) for v in CLIENT)

    shot = tmp_home / f"desktop-{lang[:2]}-{scale}x.png"

    def painted():
        desktop.screenshot(agent.window, shot)
        colours = desktop.run("identify", "-format", "%k", str(shot))
        return int(colours) > 100

    wait_until(painted, what="the window to be painted")
    keep_screenshot(desktop, agent.window, shot)


def test_copy_gives_the_code_and_the_field_follows_a_rotation(start_desktop, desktop):
    agent = start_desktop()
    code = copied_code(desktop, agent.window)
    assert len(code) == 32 and all(c in "0123456789abcdef" for c in code), code
    paired = agent.request("POST", "/v1/pair", json_body={"code": code, "capabilities": ["dns.lookup"]})
    assert paired.status == 200, paired
    # Pairing spends the code; the field shows the next one within a second.
    spent_at = time.monotonic()
    new_code = wait_until(lambda: (c := copied_code(desktop, agent.window)) != code and c, timeout=2,
                          what="the new code")
    assert time.monotonic() - spent_at < 1.0
    paired = agent.request("POST", "/v1/pair", json_body={"code": new_code, "capabilities": ["dns.lookup"]})
    assert paired.status == 200, paired


@pytest.mark.parametrize("forced", [False, True])
def test_private_network_switch(start_desktop, desktop, forced):
    agent = start_desktop(args=["--allow-private"] if forced else [])
    settings = agent.home / "config" / "Quillforge" / "LocalAgent" / "settings.ini"
    assert info(agent)["privateNetworkAllowed"] is forced
    for expected in (True, False):
        desktop.click(agent.window, PRIVATE)
        wait_until(lambda: info(agent)["privateNetworkAllowed"] is (expected or forced), what="the switch")
        if forced:
            assert not settings.exists()
        else:
            assert f"AllowPrivateNetwork={int(expected)}" in settings.read_text()


def test_autostart_switch_writes_and_removes_the_entry(start_desktop, desktop):
    agent = start_desktop()
    entry = agent.home / "config" / "autostart" / "quillforge-local-agent.desktop"
    desktop.click(agent.window, AUTOSTART)
    wait_until(entry.exists, what="the autostart entry")
    assert f'Exec="{AGENT_BIN.resolve()}" --autostart' in entry.read_text().splitlines()
    desktop.click(agent.window, AUTOSTART)
    wait_until(lambda: not entry.exists(), what="the entry's removal")


def test_close_hides_and_the_tray_or_a_second_start_brings_it_back(start_desktop, desktop):
    agent = start_desktop()
    icon = desktop.tray_icon(agent.window)

    desktop.close(agent.window)
    wait_until(lambda: not desktop.viewable(agent.window), what="the window to hide")
    assert agent.proc.poll() is None and info(agent)["privateNetworkAllowed"] is False
    desktop.click(icon, (10, 10))
    wait_until(lambda: desktop.viewable(agent.window), what="the tray click to restore")

    desktop.close(agent.window)
    wait_until(lambda: not desktop.viewable(agent.window), what="the window to hide")
    second = subprocess.run([str(AGENT_BIN), "--port", str(free_port())], env=agent.env, capture_output=True,
                            timeout=10)
    assert second.returncode == 0, second
    wait_until(lambda: desktop.viewable(agent.window), what="the second start to raise the window")


def test_autostart_starts_hidden_with_the_tray_icon(start_agent, desktop):
    agent = start_agent(args=["--autostart"], env={"DISPLAY": desktop.display, **NO_BUS}, wait=False)
    wait_until(lambda: answers(agent), what="the local API")
    icon = wait_until(lambda: desktop.visible("--classname", "^quillforge-local-agent$"), what="the tray icon")
    assert desktop.windows() == []
    desktop.click(icon[0], (10, 10))
    wait_until(desktop.windows, what="the tray click to show the window")


def test_fatal_error_shows_a_message_box_and_exits_1(start_agent, desktop):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        agent = start_agent(port=port, env={"DISPLAY": desktop.display, **NO_BUS}, wait=False)
        box = wait_until(desktop.windows, what="the message box")[0]
        assert desktop.geometry(box)[:2] != CLIENT
        assert agent.proc.poll() is None  # waits for the user
        desktop.close(box)
        assert agent.proc.wait(10) == 1
        assert f"cannot listen on 127.0.0.1:{port}: " in agent.stderr()


def test_signals_and_the_end_of_the_display_end_the_agent_normally(start_desktop, start_agent, desktop):
    agent = start_desktop()
    assert agent.stop(signal.SIGTERM) == 0

    # A display without any tray host: the agent still starts and shows its window.
    xvfb, display = start_xvfb()
    try:
        agent = start_agent(env={"DISPLAY": display, **NO_BUS}, wait=False)
        wait_until(lambda: Desktop(display).windows(), what="the agent window")
    finally:
        stop(xvfb)
    assert agent.proc.wait(10) == 0


def test_without_a_display_server_the_terminal_form_runs(start_agent):
    unused = next(n for n in range(90, 200) if not pathlib.Path(f"/tmp/.X11-unix/X{n}").exists())
    agent = start_agent(env={"DISPLAY": f":{unused}"})  # waits for the printed pairing code
    assert agent.request("GET", "/v1/info").status == 200


EXPORT = (95, 303)
IMPORT = (253, 303)
PASSWORD = "correct horse battery"


def dialog(desktop, title, not_this=None):
    """The visible window titled `title` (other than `not_this`), focused for typing."""
    def focused():
        # A window may still be on its way to the screen (focusing fails until it is mapped) or,
        # like a dialog just closed under the same title, on its way off it: ask again each time.
        for window in desktop.visible("--name", f"^{title}$"):
            if window != not_this and desktop.run("xdotool", "windowfocus", str(window), check=False) == "" and \
                    desktop.run("xdotool", "getwindowfocus").strip() == str(window):
                return window
        return None
    return wait_until(focused, what=f"focus on {title!r}")


def type_keys(desktop, text, *keys):
    if text:
        desktop.run("xdotool", "type", "--delay", "5", text)
    if keys:
        desktop.run("xdotool", "key", "--delay", "20", *keys)


def outcome_box(desktop, agent):
    """The message box that reports a transfer (titled like the window); closed after it is seen."""
    box = wait_until(lambda: [w for w in desktop.windows() if w != agent.window], what="the summary box")[0]
    desktop.close(box)
    wait_until(lambda: box not in desktop.windows(), what="the box to close")


def test_export_and_import_through_the_window(start_desktop, desktop, tmp_home):
    origin = f"http://127.0.0.1:{free_port()}"
    source = start_desktop(home=tmp_home / "source", origin=origin)
    token = source.request("POST", "/v1/pair", origin=origin, json_body={
        "code": copied_code(desktop, source.window), "capabilities": ["vault.data"]}).json()["token"]
    written = source.request("POST", "/v1/vault/document/write", origin=origin, token=token,
                             json_body={"name": "notes", "baseRevision": 0, "data": {"moved": True}})
    assert written.status == 200, written

    desktop.click(source.window, EXPORT)
    password_window = dialog(desktop, "Export the vault")
    type_keys(desktop, "seven77", "Tab")
    type_keys(desktop, "seven77", "Return")  # too short: the window stays, the first field is selected
    time.sleep(0.3)
    assert desktop.viewable(password_window)
    keep_screenshot(desktop, password_window, tmp_home / "password-en-1x.png")
    type_keys(desktop, PASSWORD, "Tab", "ctrl+a")
    type_keys(desktop, PASSWORD, "Return")
    dialog(desktop, "Export the vault", not_this=password_window)
    exported = tmp_home / "moved.qfvtx"
    type_keys(desktop, None, "ctrl+a")
    type_keys(desktop, str(exported), "Return")
    outcome_box(desktop, source)
    assert exported.read_bytes()[:6] == b"QFVTX\x01"
    source.stop()

    target = start_desktop(home=tmp_home / "target", origin=origin)
    desktop.click(target.window, IMPORT)
    chooser = dialog(desktop, "Import a vault")
    type_keys(desktop, None, "ctrl+a")
    type_keys(desktop, str(exported), "Return")
    dialog(desktop, "Import a vault", not_this=chooser)
    type_keys(desktop, PASSWORD, "Return")
    outcome_box(desktop, target)
    token = target.request("POST", "/v1/pair", origin=origin, json_body={
        "code": copied_code(desktop, target.window), "capabilities": ["vault.data"]}).json()["token"]
    read = target.request("POST", "/v1/vault/document/read", origin=origin, token=token, json_body={"name": "notes"})
    assert read.status == 200 and read.json()["data"] == {"moved": True}, read
