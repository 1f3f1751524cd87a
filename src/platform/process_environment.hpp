// What the process is given at start: its arguments and the per-user data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qf::platform {

// The command-line arguments as UTF-8, the program name first. Linux: argv as given. Windows: the
// UTF-16 command line (GetCommandLineW, split by CommandLineToArgvW), so any character survives.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The vault directory when none is given. Linux: $XDG_DATA_HOME/Quillforge/Agent/vault, or
// $HOME/.local/share/Quillforge/Agent/vault (each only when absolute). Windows:
// %APPDATA%\Quillforge\Agent\vault, read as UTF-16. None when the variable is unset or empty.
std::optional<std::filesystem::path> default_vault_dir();

// A path from UTF-8 text (on Windows the narrow path constructor would read the ANSI code page).
inline std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace qf::platform
