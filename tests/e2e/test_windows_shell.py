"""The Windows agent's own window and tray icon under Wine and Xvfb: the controls and their texts
in English and Russian at 100 % and 150 %, Copy, the two switches and their registry values,
hiding and showing (tray, second start), the tray icon's return after the task bar restarts, the
end of the Windows session, Exit, a fatal error's message box, and vault export and import
through the password window and the standard file dialogs. The windows are read and driven from
outside by window_probe.exe (tests/e2e/windows), built with the agent, in the agent's Wine prefix.
Windows mode only (QF_AGENT_WINE=1)."""

import functools
import json
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import time

import pytest

import wine
import x11
from conftest import AGENT_BIN, ROOT, WINE, agent_command, free_port, wine_template
from http_fixtures import stop

pytestmark = pytest.mark.skipif(not WINE, reason="the native Windows window: Windows mode only")

PROBE = pathlib.Path(os.environ.get("QF_WINDOW_PROBE", AGENT_BIN.parent / "window_probe.exe"))
WINDOW_CLASS = "QuillforgeLocalAgentWindow"
TITLE = "Quillforge Local Agent"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
SETTINGS_KEY = r"HKCU\Software\Quillforge\LocalAgent"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillforgeLocalAgent"

# Control ids of the commands.
AUTOSTART, COPY, EXIT, PRIVATE, EXPORT, IMPORT = 1001, 1002, 1003, 1004, 1005, 1006
WM_CLOSE, WM_SYSCOMMAND, SC_MINIMIZE = 0x0010, 0x0112, 0xF020
TRAY_MESSAGE, NIN_SELECT = 0x8001, 0x0400

# (class, id, x, y, width, height) of the twelve controls at 96 DPI, in creation order.
CONTROLS = [
    ("Static", -1, 20, 16, 416, 24), ("Static", -1, 20, 46, 416, 20), ("Static", -1, 20, 77, 416, 20),
    ("Edit", -1, 20, 99, 306, 30), ("Button", COPY, 334, 98, 102, 32), ("Button", AUTOSTART, 20, 145, 416, 24),
    ("Static", -1, 40, 172, 396, 34), ("Button", PRIVATE, 20, 212, 416, 24), ("Static", -1, 40, 239, 396, 34),
    ("Button", EXPORT, 20, 288, 150, 31), ("Button", IMPORT, 178, 288, 150, 31), ("Button", EXIT, 334, 288, 102, 31),
]
TEXTS = {
    "en_US.UTF-8": [
        "The local agent is running", "Version: 0.4.0", "Pairing code", None, "Copy",
        "Start automatically when I sign in",
        "Keep this executable in its current location for autostart to work.",
        "Allow local network and this PC as targets",
        "Only for networks you trust. Metadata and link-local addresses stay blocked.",
        "Export vault…", "Import vault…", "Exit"],
    "ru_RU.UTF-8": [
        "Локальный агент запущен", "Версия: 0.4.0", "Код подключения", None, "Копировать",
        "Запускать автоматически при входе в систему",
        "Не перемещайте этот файл, иначе автозапуск перестанет работать.",
        "Разрешить локальную сеть и этот ПК как цель",
        "Только для сетей, которым вы доверяете. Адреса метаданных и link-local закрыты всегда.",
        "Экспорт хранилища…", "Импорт хранилища…", "Выход"],
}


# Wine's windows take longer to come and go than the Linux window.
wait_until = functools.partial(x11.wait_until, timeout=20.0, interval=0.1)


@pytest.fixture(scope="module")
def display():
    for tool in ("Xvfb", "import"):
        assert shutil.which(tool), f"{tool} is missing; run scripts/packages.sh test"
    assert PROBE.exists(), f"{PROBE} is missing; build the window_probe target"
    xvfb, name = x11.start_xvfb()
    yield name
    stop(xvfb)


def with_registry(*commands):
    """A wrapper that runs `wine reg` commands in the agent's fresh prefix before the agent starts.
    They run without a display and the prefix's server is let go before the agent starts, since a
    Wine session reads its display settings (the DPI) once, when it starts."""
    script = "".join(f"env -u DISPLAY wine reg {shlex.join(c)} >/dev/null 2>&1; " for c in commands)
    return ["sh", "-c", script + 'wineserver -w; exec "$@"', "sh"]


def dpi_setting(dpi):
    """The display scale as Windows keeps it (96 = 100 %)."""
    return ["add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f"]


@pytest.fixture
def start_window(start_agent, display):
    """Starts a Windows agent on the test display and waits for its window."""

    def start(args=(), lang="en_US.UTF-8", registry=(), hidden=False):
        agent = start_agent(args=args, env={"DISPLAY": display, "LC_ALL": lang},
                            wrapper=with_registry(*registry) if registry else (), wait=False)
        # A second Wine process started beside the first one of a fresh prefix can hang: the probe
        # runs once the agent answers.
        wait_until(lambda: answers(agent), timeout=60, what="the local API")
        agent.window = wait_until(lambda: window(agent, shown=not hidden), what="the agent window")
        return agent

    return start


def answers(agent):
    try:
        return agent.request("GET", "/v1/info").status == 200
    except OSError:
        return False


def probe(agent, *args, timeout=20):
    """Runs the probe in the agent's prefix: (status, output); status None when it did not end."""
    try:
        out = subprocess.run(["wine", str(PROBE), *map(str, args)], env=agent.env, capture_output=True,
                             timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, ""
    return out.returncode, out.stdout.decode("utf-8", "replace").strip()


def window(agent, window_class=WINDOW_CLASS, title="-", shown=None, wait=0):
    """The window as the probe reads it (None when absent, or not in the wanted shown state)."""
    status, out = probe(agent, "window", window_class, title, wait)
    if status != 0:
        return None
    found = json.loads(out)
    if shown is not None and found["visible"] != shown:
        return None
    return found


def dialog(agent, title, window_class="#32770"):
    return wait_until(lambda: window(agent, window_class, title, shown=True, wait=2), what=f"the window {title!r}")


def control(win, ident):
    return next(c for c in win["controls"] if c["id"] == ident)


def click(agent, ident, window_class=WINDOW_CLASS, title="-"):
    assert probe(agent, "click", window_class, title, ident)[0] == 0


def reg_query_env(env, key, value):
    """[type, data] of a registry value, or None when it is absent."""
    out = subprocess.run(["wine", "reg", "query", key, "/v", value], env=env, capture_output=True, timeout=60)
    if out.returncode != 0:
        return None
    line = next(l for l in out.stdout.decode("utf-8", "replace").splitlines() if value in l)
    return line.split(None, 2)[1:]


def reg_query(agent, key, value):
    return reg_query_env(agent.env, key, value)


def keep_screenshot(display, path):
    """The agent window as X shows it; QF_SCREENSHOT_DIR keeps a copy (docs/screenshots for the README)."""
    xid = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"], capture_output=True,
                         env={"DISPLAY": display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}).stdout.split()
    if not xid:
        return
    time.sleep(0.5)
    subprocess.run(["import", "-window", xid[0], str(path)], env={"DISPLAY": display}, check=True, timeout=30)
    if os.environ.get("QF_SCREENSHOT_DIR"):
        shutil.copy(path, os.environ["QF_SCREENSHOT_DIR"])


@pytest.mark.parametrize("lang", ["en_US.UTF-8", "ru_RU.UTF-8"])
@pytest.mark.parametrize("dpi", [96, 144])
def test_the_window_shows_its_controls_and_the_current_code(start_window, display, tmp_home, lang, dpi):
    agent = start_window(lang=lang, registry=[dpi_setting(dpi)])
    win = agent.window
    assert (win["title"], win["dpi"]) == (TITLE, dpi)
    scale = lambda v: (v * dpi + 48) // 96  # noqa: E731
    assert win["client"] == [scale(456), scale(330)]
    got = [(c["class"].capitalize(), c["id"], *c["rect"]) for c in win["controls"]]
    assert got == [(cls, ident, *map(scale, rect)) for cls, ident, *rect in CONTROLS]
    texts = [c["text"] for c in win["controls"]]
    expected = TEXTS[lang]
    assert [t for t, e in zip(texts, expected) if e is not None] == [e for e in expected if e is not None]
    assert len(texts[3]) == 32
    assert all(c["enabled"] for c in win["controls"])
    assert not control(win, AUTOSTART)["checked"] and not control(win, PRIVATE)["checked"]
    keep_screenshot(display, tmp_home / f"windows-{lang[:2]}-{dpi * 100 // 96}.png")

    # A new code (pairing rotates it) reaches the field within a second.
    paired = agent.request("POST", "/v1/pair", json_body={"code": texts[3], "capabilities": ["dns.lookup"]})
    assert paired.status == 200, paired
    wait_until(lambda: window(agent)["controls"][3]["text"] not in ("", texts[3]), timeout=3, what="the new code")
    assert agent.stop() == 0


def test_copy_puts_the_code_on_the_clipboard(start_window):
    agent = start_window()
    click(agent, COPY)
    wait_until(lambda: json.loads(probe(agent, "clipboard")[1]) == agent.code(), timeout=10, what="the clipboard")


def test_the_switches_write_and_delete_their_registry_values(start_window):
    agent = start_window()
    command = f'"{wine.windows_path(AGENT_BIN)}" --autostart'
    click(agent, AUTOSTART)
    wait_until(lambda: reg_query(agent, RUN_KEY, "QuillforgeLocalAgent") == ["REG_SZ", command], what="the Run entry")
    assert control(window(agent), AUTOSTART)["checked"]
    click(agent, AUTOSTART)
    wait_until(lambda: reg_query(agent, RUN_KEY, "QuillforgeLocalAgent") is None, what="the Run entry's removal")
    assert not control(window(agent), AUTOSTART)["checked"]

    info = lambda: agent.request("GET", "/v1/info").json()["privateNetworkAllowed"]  # noqa: E731
    assert info() is False
    click(agent, PRIVATE)
    wait_until(lambda: reg_query(agent, SETTINGS_KEY, "AllowPrivateNetwork") == ["REG_DWORD", "0x1"], what="the value")
    wait_until(info, what="private targets allowed")
    click(agent, PRIVATE)
    wait_until(lambda: reg_query(agent, SETTINGS_KEY, "AllowPrivateNetwork") == ["REG_DWORD", "0x0"], what="the value")
    wait_until(lambda: info() is False, what="private targets refused")


def test_a_run_entry_of_this_executable_reads_as_on_and_allow_private_cannot_be_cleared(start_window):
    command = f'"{wine.windows_path(AGENT_BIN)}" --autostart'
    agent = start_window(args=["--allow-private"],
                         registry=[["add", RUN_KEY, "/v", "QuillforgeLocalAgent", "/t", "REG_SZ", "/d", command, "/f"]])
    win = agent.window
    assert control(win, AUTOSTART)["checked"] and control(win, PRIVATE)["checked"]
    assert win["controls"][8]["text"] == "Turned on by --allow-private for this run."
    click(agent, PRIVATE)
    time.sleep(1)
    assert control(window(agent), PRIVATE)["checked"]
    assert reg_query(agent, SETTINGS_KEY, "AllowPrivateNetwork") is None


def test_closing_and_minimising_hide_the_tray_and_a_second_start_show(start_window):
    agent = start_window(args=["--autostart"], hidden=True)
    assert agent.window["visible"] is False
    # The tray icon's selection brings the window up.
    assert probe(agent, "post", WINDOW_CLASS, "-", TRAY_MESSAGE, 0, NIN_SELECT)[0] == 0
    wait_until(lambda: window(agent, shown=True), what="the window shown by the tray")
    assert probe(agent, "post", WINDOW_CLASS, "-", WM_CLOSE)[0] == 0
    wait_until(lambda: window(agent, shown=False), what="the window hidden by closing")
    # A second start asks the running agent to show itself and leaves with status 0.
    second = subprocess.run(agent_command(["--port", str(free_port())]), env=agent.env, capture_output=True,
                            timeout=60)
    assert second.returncode == 0, second
    wait_until(lambda: window(agent, shown=True), what="the window shown by a second start")
    assert probe(agent, "post", WINDOW_CLASS, "-", WM_SYSCOMMAND, SC_MINIMIZE)[0] == 0
    wait_until(lambda: window(agent, shown=False), what="the window hidden by minimising")
    assert agent.proc.poll() is None
    assert agent.stop() == 0


def test_the_tray_icon_returns_when_the_task_bar_does(start_window):
    agent = start_window()
    assert probe(agent, "tray", WINDOW_CLASS, "-", "modify")[1] == "true"
    assert probe(agent, "tray", WINDOW_CLASS, "-", "delete")[1] == "true"
    assert probe(agent, "tray", WINDOW_CLASS, "-", "modify")[1] == "false"
    assert probe(agent, "post", WINDOW_CLASS, "-", "TaskbarCreated")[0] == 0
    wait_until(lambda: probe(agent, "tray", WINDOW_CLASS, "-", "modify")[1] == "true", what="the icon again")


def test_the_end_of_the_session_and_exit_end_the_agent_with_status_0(start_window):
    agent = start_window()
    subprocess.run(["wineboot", "-e"], env=agent.env, capture_output=True, timeout=60)
    assert agent.proc.wait(20) == 0
    agent = start_window()
    click(agent, EXIT)
    assert agent.proc.wait(20) == 0


def test_a_fatal_error_shows_one_message_box(start_window, start_agent, display):
    running = start_window()
    # Another prefix (another session), the same port: the listener cannot bind.
    blocked = start_agent(args=[], port=running.port, env={"DISPLAY": display}, wait=False)
    wait_until(lambda: blocked.proc.stderr.peek(1), timeout=60, what="the error on standard error")
    box = dialog(blocked, TITLE)
    text = next(c["text"] for c in box["controls"] if c["class"].lower() == "static" and c["text"])
    assert text.startswith(f"cannot listen on 127.0.0.1:{running.port}: ")
    assert blocked.proc.poll() is None  # waits for the user
    click(blocked, 1, "#32770", TITLE)
    assert blocked.proc.wait(20) == 1


def run_wine(env, *cmd, timeout=120):
    return subprocess.run(["wine", *map(str, cmd)], env=env, capture_output=True, timeout=timeout)


def test_the_installer_installs_for_the_user_and_the_uninstaller_removes_it(tmp_home):
    setup = tmp_home / "setup.exe"
    subprocess.run(["makensis", "-V2", "-DVERSION=0.4.0", f"-DAGENT_EXE={AGENT_BIN}",
                    f"-DICON={ROOT / 'resources/windows/quillforge-local-agent.ico'}", f"-DOUTFILE={setup}",
                    str(ROOT / "resources/windows/installer.nsi")], check=True, capture_output=True, timeout=120)
    setup.chmod(0o755)
    prefix = wine.copy_prefix(wine_template())
    try:
        env = wine.wine_env(prefix)
        assert run_wine(env, setup, "/S").returncode == 0
        user = next(p for p in (prefix / "drive_c/users").iterdir() if p.name != "Public" and not p.is_symlink())
        programs = user / "AppData/Local/Programs/Quillforge Local Agent"
        link = user / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quillforge Local Agent.lnk"
        vault = user / "AppData/Roaming/Quillforge/Agent/vault"
        assert (programs / "quillforge-local-agent.exe").read_bytes() == AGENT_BIN.read_bytes()
        assert link.exists() and (programs / "uninstall.exe").exists()
        installed = f"C:\\users\\{user.name}\\AppData\\Local\\Programs\\Quillforge Local Agent\\quillforge-local-agent.exe"
        assert reg_query_env(env, UNINSTALL_KEY, "InstallLocation")[1] == installed.rsplit("\\", 1)[0]

        # The installed program starts from its own path (no display here: the console form).
        port = free_port()
        agent = subprocess.Popen(["wine", installed, "--port", str(port)], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        first = [agent.stdout.readline().decode() for _ in range(3)]
        assert first[0].strip() == "The local agent is running" and first[2].startswith("Pairing code: ")
        agent.send_signal(signal.SIGINT)
        assert agent.wait(20) == 0
        vault.mkdir(parents=True, exist_ok=True)
        (vault / "keep.txt").write_text("x")

        # The uninstaller removes the program, its entries and the Run value, and keeps the vault.
        run_entry = ["add", RUN_KEY, "/v", "QuillforgeLocalAgent", "/t", "REG_SZ", "/d", f'"{installed}" --autostart',
                     "/f"]
        assert run_wine(env, "reg", *run_entry).returncode == 0
        assert run_wine(env, programs / "uninstall.exe", "/S").returncode == 0
        wait_until(lambda: not programs.exists(), what="the program folder's removal")
        assert not link.exists()
        assert reg_query_env(env, RUN_KEY, "QuillforgeLocalAgent") is None
        assert reg_query_env(env, UNINSTALL_KEY, "InstallLocation") is None
        assert (vault / "keep.txt").exists()

        # Asked to, it removes the vault too.
        assert run_wine(env, setup, "/S").returncode == 0
        assert run_wine(env, programs / "uninstall.exe", "/S", "/REMOVEVAULT").returncode == 0
        wait_until(lambda: not programs.exists() and not vault.exists(), what="the vault's removal")
    finally:
        wine.remove_prefix(prefix)


PASSWORD = "correct horse battery"
PASSWORD_CLASS = "QuillforgeLocalAgentPassword"
FIRST_FIELD, REPEAT_FIELD, ERROR_LINE = 100, 101, 102
# The file name field of the standard file dialog (a combo box with its edit, or an edit).
FILE_NAME_IDS = (1148, 1152)


def choose_file(agent, title, path):
    box = dialog(agent, title)
    field = next(c for c in box["controls"] if c["id"] in FILE_NAME_IDS)
    assert probe(agent, "set-text", "#32770", title, field["id"], wine.windows_path(path))[0] == 0
    click(agent, 1, "#32770", title)
    return field["text"]


def enter_password(agent, title, *fields):
    for ident, value in fields:
        assert probe(agent, "set-text", PASSWORD_CLASS, title, ident, value)[0] == 0
    click(agent, 1, PASSWORD_CLASS, title)


def outcome(agent):
    """The text of the message box that ends a transfer, after pressing its OK."""
    box = dialog(agent, TITLE)
    text = next(c["text"] for c in box["controls"] if c["class"].lower() == "static" and c["text"])
    click(agent, 1, "#32770", TITLE)
    wait_until(lambda: window(agent, "#32770", TITLE) is None, what="the message box to close")
    return text


def test_export_then_import_through_the_password_window_and_the_file_dialogs(start_window, tmp_home):
    agent = start_window()
    token = agent.pair()
    call = lambda path, body: agent.request("POST", path, json_body=body, token=token)  # noqa: E731
    assert call("/v1/vault/document/write", {"name": "notes", "baseRevision": 0, "data": {"n": 1}}).status == 200

    click(agent, EXPORT)
    title = "Export the vault"
    pw = dialog(agent, title, PASSWORD_CLASS)
    assert [c["text"] for c in pw["controls"] if c["class"].lower() == "static"][:3] == [
        "The file holds every site's workspaces, secrets and client certificates, encrypted with this password. "
        "Anyone with the file and the password can read them.", "Password", "Repeat the password"]
    assert wait_until(lambda: window(agent, shown=True), what="the agent window")["enabled"] is False  # the owner waits
    for fields, message in (([(FIRST_FIELD, "seven77"), (REPEAT_FIELD, "seven77")], "Use at least 8 characters."),
                            ([(FIRST_FIELD, PASSWORD), (REPEAT_FIELD, PASSWORD + "!")], "The passwords do not match.")):
        enter_password(agent, title, *fields)
        wait_until(lambda: control(window(agent, PASSWORD_CLASS, title), ERROR_LINE)["text"] == message, what=message)
    enter_password(agent, title, (REPEAT_FIELD, PASSWORD))
    exported = tmp_home / "moved.qfvtx"
    default_name = choose_file(agent, title, exported)
    assert default_name.startswith("quillforge-vault-") and default_name.endswith(".qfvtx")
    assert outcome(agent) == "Exported 1 sites: 1 documents, 0 secrets, 0 client certificates."
    assert exported.read_bytes()[:5] == b"QFVTX"
    assert wait_until(lambda: window(agent, shown=True), what="the agent window")["enabled"] is True

    assert call("/v1/vault/document/delete", {"name": "notes", "baseRevision": 1}).status == 204
    click(agent, IMPORT)
    title = "Import a vault"
    choose_file(agent, title, exported)
    pw = dialog(agent, title, PASSWORD_CLASS)
    assert REPEAT_FIELD not in [c["id"] for c in pw["controls"]]
    enter_password(agent, title, (FIRST_FIELD, "wrong password"))
    assert outcome(agent) == "The password does not open this file."
    click(agent, IMPORT)
    choose_file(agent, title, exported)
    dialog(agent, title, PASSWORD_CLASS)
    enter_password(agent, title, (FIRST_FIELD, PASSWORD))
    assert outcome(agent) == "Imported 1 sites: 1 documents, 0 secrets, 0 client certificates."
    read = call("/v1/vault/document/read", {"name": "notes"}).json()
    assert read["data"] == {"n": 1}
