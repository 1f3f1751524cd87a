// The agent window (class QuillforgeLocalAgentWindow) and its tray icon, run by one thread's
// message loop: heading, version, the pairing code with Copy, the autostart and private-network
// switches, vault export and import, and Exit. Closing or minimising hides it to the tray.
#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <string>

#include "shell/shell.hpp"

namespace qf::desktop::windows {

// Private messages of the window: the tray icon's callback, "show yourself" (a second start posts
// it), and "look again" (a new pairing code, a stop request or the end of the agent).
inline constexpr UINT kTrayMessage = WM_APP + 1;
inline constexpr UINT kShowMessage = WM_APP + 2;
inline constexpr UINT kRefreshMessage = WM_APP + 3;

// Control ids of the commands.
enum CommandId : int {
  kAutostartId = 1001,
  kCopyId = 1002,
  kExitId = 1003,
  kPrivateNetworkId = 1004,
  kExportId = 1005,
  kImportId = 1006,
};

// Creates the window (shown unless ctx.start_hidden) and runs the calling thread's message loop
// until the window is gone: Exit, the end of the Windows session, or a cancelled shutdown token
// or stop request (seen at a kRefreshMessage or at the one-second tick). `created` receives the
// window once it exists. An error text when the window could not be made.
std::expected<void, std::string> run_window(const shell::ShellContext& ctx, const std::function<void(HWND)>& created);

}  // namespace qf::desktop::windows
