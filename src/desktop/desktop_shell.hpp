// The desktop form of the shell: a tray icon and a small window, run on the process's main thread.
// Linux: Qt, in a plugin, quillforge-local-agent-desktop.so, which is loaded only when the
// environment names a display, so the terminal form and the command-line transfer never load Qt;
// nothing outside src/desktop includes a Qt header. Windows: native windows (src/desktop/windows)
// whenever the process can make a window.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace qf::desktop {

inline constexpr char kPluginName[] = "quillforge-local-agent-desktop.so";

// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY); on Windows, when a
// window can be made.
bool display_named();

// Loads the plugin, found beside the executable or in ../lib/quillforge-local-agent/ from it, and
// starts Qt on the calling (main) thread. nullptr when no display is named, the plugin cannot be
// loaded or no desktop display answers; the caller then uses the terminal form. Windows: the
// native shell; a console made for this process alone (a start outside a console on systems that
// still make one) is hidden and left.
std::unique_ptr<shell::Shell> make_desktop_shell(int& argc, char** argv);

}  // namespace qf::desktop

// The plugin's entry: the desktop shell, or nullptr when no desktop display answers. Blocks SIGHUP
// in the calling thread when it succeeds (threads started later inherit that): a hang-up ends the
// desktop form like SIGTERM. The plugin resolves the agent's own functions from the executable.
extern "C" qf::shell::Shell* qf_desktop_shell_create(int* argc, char** argv);
