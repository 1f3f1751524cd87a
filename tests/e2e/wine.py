"""Wine for the Windows agent: a template prefix made once per run (wineboot -i) and copied for
each agent or network namespace, since Wine's ICMP, interface and neighbour calls leave from where
the prefix's wineserver started. Also a command-line driver for scripts/windows.sh:

    python3 tests/e2e/wine.py template            prints a fresh template prefix
    python3 tests/e2e/wine.py run NS TEMPLATE CMD  runs CMD in namespace NS with a prefix of its own
    python3 tests/e2e/wine.py remove PREFIX        removes a prefix made here
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

PREFIX_TAG = "qf-wine-"


def wine_env(prefix, extra=None):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/root"),
        "WINEPREFIX": str(prefix),
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        "LANG": "C.UTF-8",
    }
    env.update(extra or {})
    return env


def make_template():
    """A new initialised prefix (about 8 s). The caller removes it with remove_prefix."""
    prefix = pathlib.Path(tempfile.mkdtemp(prefix=PREFIX_TAG + "template-"))
    subprocess.run(["wineboot", "-i"], env=wine_env(prefix), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run(["wineserver", "-w"], env=wine_env(prefix), check=True, timeout=120)
    return prefix


def copy_prefix(template):
    """A private copy of `template` whose wineserver starts afresh with its first process."""
    prefix = pathlib.Path(tempfile.mkdtemp(prefix=PREFIX_TAG))
    subprocess.run(["cp", "-a", "--", f"{template}/.", str(prefix)], check=True)
    # Debian's Wine keeps a random server directory name here; a copy must not share it.
    (prefix / "wineserver").unlink(missing_ok=True)
    return prefix


def keep_server(prefix):
    """Starts the prefix's wineserver and Wine's own service processes now, and keeps them
    running when the last program ends, so later programs of the prefix start warm. The services
    start from a process of their own, so they hold no program's pipes or environment.
    remove_prefix stops them."""
    env = wine_env(prefix)
    subprocess.run(["wineserver", "-p"], env=env, check=True, timeout=60)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def link_appdata(prefix, target):
    """Makes the prefix user's %APPDATA% (Wine sets it from the profile, not from the host
    environment) the host directory `target`."""
    for user in pathlib.Path(prefix).glob("drive_c/users/*/"):
        roaming = user / "AppData" / "Roaming"
        # (A link left by an earlier agent may dangle: glob would not match it.)
        if user.name == "Public" or not os.path.lexists(roaming):
            continue
        if roaming.is_symlink():
            roaming.unlink()
        else:
            roaming.rename(roaming.with_name("Roaming.profile"))  # goes with the prefix
        roaming.symlink_to(pathlib.Path(target).resolve(), target_is_directory=True)


def stop_server(prefix):
    subprocess.run(["wineserver", "-k"], env=wine_env(prefix), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def remove_prefix(prefix):
    """Stops the prefix's wineserver and removes a prefix that this module made."""
    prefix = pathlib.Path(prefix)
    if not prefix.name.startswith(PREFIX_TAG) or prefix.parent != pathlib.Path(tempfile.gettempdir()):
        raise ValueError(f"not a prefix made here: {prefix}")
    stop_server(prefix)
    shutil.rmtree(prefix, ignore_errors=True)


def windows_path(path):
    """The Windows form of a host path, through Wine's Z: drive."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def in_namespace(namespace, cmd):
    """`cmd` run inside network namespace `namespace` (none: this one)."""
    return ["ip", "netns", "exec", namespace, *cmd] if namespace else list(cmd)


def main(argv):
    if argv[:1] == ["template"]:
        print(make_template())
        return 0
    if argv[:1] == ["remove"] and len(argv) == 2:
        remove_prefix(argv[1])
        return 0
    if argv[:1] == ["run"] and len(argv) >= 4:
        namespace, template, cmd = argv[1], argv[2], argv[3:]
        prefix = copy_prefix(template)
        try:
            env = dict(os.environ)
            env.update(wine_env(prefix))
            return subprocess.run(in_namespace(namespace, cmd), env=env).returncode
        finally:
            remove_prefix(prefix)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
