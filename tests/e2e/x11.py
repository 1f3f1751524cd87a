"""A few X11 calls the desktop tests and benchmark need that the command-line tools lack: asking a
window to close the way a window manager's close button does, and waiting for a window to be
mapped. Plain ctypes over libX11. Also the Xvfb server and the polling wait that the Linux and the
Windows window tests share."""

import ctypes
import ctypes.util
import os
import subprocess
import time

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
_x.XPending.argtypes = [ctypes.c_void_p]
_x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
_x.XConnectionNumber.argtypes = [ctypes.c_void_p]

CLIENT_MESSAGE = 33
MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _MapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class _Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("map", _MapEvent), ("pad", ctypes.c_long * 24)]


class Display:
    def __init__(self, name):
        self._d = _x.XOpenDisplay(name.encode())
        if not self._d:
            raise OSError(f"cannot open display {name}")

    def close(self):
        if self._d:
            _x.XCloseDisplay(self._d)
            self._d = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request_close(self, window):
        """Sends WM_DELETE_WINDOW, as a window manager does when the user clicks the close button."""
        ev = _ClientMessage()
        ev.type = CLIENT_MESSAGE
        ev.window = window
        ev.message_type = _x.XInternAtom(self._d, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = _x.XInternAtom(self._d, b"WM_DELETE_WINDOW", 0)
        ev.data[1] = 0  # CurrentTime
        _x.XSendEvent(self._d, window, 0, 0, ctypes.byref(ev))
        _x.XFlush(self._d)

    def watch_maps(self):
        """Starts reporting windows mapped on the root window from now on."""
        _x.XSelectInput(self._d, _x.XDefaultRootWindow(self._d), SUBSTRUCTURE_NOTIFY_MASK)
        _x.XFlush(self._d)

    def wait_mapped(self, title, timeout):
        """After watch_maps(): the monotonic time at which a window titled `title` was mapped."""
        import select
        deadline = time.monotonic() + timeout
        fd = _x.XConnectionNumber(self._d)
        ev = _Event()
        while True:
            while _x.XPending(self._d):
                _x.XNextEvent(self._d, ctypes.byref(ev))
                if ev.type == MAP_NOTIFY:
                    now = time.monotonic()
                    name = ctypes.c_char_p()
                    if _x.XFetchName(self._d, ev.map.window, ctypes.byref(name)) and name.value == title.encode():
                        return now
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no window {title!r} mapped")
            select.select([fd], [], [], left)


def start_xvfb():
    """A new Xvfb server on a free display: (process, ":N")."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as r:
        while not number.endswith(b"\n"):
            chunk = r.read(1)
            if not chunk:
                proc.kill()
                raise AssertionError("Xvfb did not start")
            number += chunk
    return proc, ":" + number.decode().strip()


def wait_until(predicate, timeout=10.0, what="condition", interval=0.02):
    """The first true value of `predicate`, asked every `interval` seconds for `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)
