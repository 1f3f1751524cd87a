// The two settings kept outside the vault: whether the agent starts at sign-in (an XDG autostart
// entry) and whether private-network targets are allowed (a per-user settings file). Failures come
// back as texts that the window shows after its own sentence; nothing here stops the agent.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace qf::shell {

// Where the settings live. The agent builds this from its environment; tests point it elsewhere.
struct SettingsPaths {
  // Base directory of per-user configuration. When it is not an absolute path no location is known:
  // reads and deletes find nothing, and writes fail with the "No such file or directory" text.
  std::string config_home;
  // The executable that autostart launches; the running executable when unset.
  std::optional<std::string> executable_path;

  // $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (the home directory from the
  // user database when $HOME is unset or relative).
  static SettingsPaths from_environment();

  // <config_home>/Quillforge/LocalAgent/settings.ini, one "Key=Value" per line; empty when unknown.
  std::string settings_file() const;
  // <config_home>/autostart/quillforge-local-agent.desktop; empty when unknown.
  std::string autostart_file() const;
};

// True only when the settings file holds the line "AllowPrivateNetwork=1" (the first line with that
// key decides). A missing or unreadable file, a missing key and any other value read as false.
bool read_allow_private(const SettingsPaths& paths);

// Stores 1 or 0 under AllowPrivateNetwork, keeping every other line of the file, by replacing the
// file atomically (missing directories are created private to the user). On failure the previous
// file is left as it was.
std::expected<void, std::string> save_allow_private(const SettingsPaths& paths, bool allowed);

// The Exec value of the autostart entry exactly as written in the file: the executable's full path
// quoted for a desktop entry, followed by " --autostart".
std::expected<std::string, std::string> autostart_command(const SettingsPaths& paths);

// True when the autostart entry exists, is not hidden and its Exec value equals autostart_command()
// exactly (no case folding, no normalisation), so an entry written by a copy of the agent elsewhere
// reads as false. A missing entry is false; an entry that cannot be read gives the error text.
std::expected<bool, std::string> read_autostart(const SettingsPaths& paths);

// On: writes the autostart entry atomically. Off: deletes it; an entry already gone is success.
std::expected<void, std::string> set_autostart(const SettingsPaths& paths, bool enabled);

}  // namespace qf::shell
