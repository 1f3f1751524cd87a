// The window's vault export and import commands: password window, file dialog, the transfer
// itself and one message box with its outcome.
#pragma once

#include <optional>
#include <string>

#include "desktop/agent_window.hpp"
#include "shell/texts.hpp"

namespace qf {
class AgentState;
}

namespace qf::desktop {

VaultCommands vault_commands(AgentState& state, shell::Language language);

enum class PasswordMode { export_file, import_file };

// The texts of the password window, in the user's language.
struct PasswordTexts {
  QString title;
  QString intro;
  QString password_label;
  QString repeat_label;
  QString ok;
  QString cancel;
  QString too_short;
  QString mismatch;
};

// A modal password window owned by `owner`: one field on import, two on export, where the
// password must have 8 characters at least and be repeated exactly. nullopt when cancelled.
std::optional<std::string> ask_password(QWidget* owner, PasswordMode mode, const PasswordTexts& texts);

}  // namespace qf::desktop
