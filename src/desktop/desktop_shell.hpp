// The desktop form of the shell: a tray icon and a small window, run with Qt on the process's
// main thread. Nothing outside src/desktop includes a Qt header.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace qf::desktop {

// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY).
bool display_named();

// Starts Qt on the calling (main) thread. nullptr when no desktop display answers; the caller
// then uses the terminal form. Blocks SIGHUP in the calling thread, which threads started later
// inherit: a hang-up ends the desktop form like SIGTERM.
std::unique_ptr<shell::Shell> make_desktop_shell(int& argc, char** argv);

}  // namespace qf::desktop
