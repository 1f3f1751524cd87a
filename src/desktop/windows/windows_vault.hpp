// The window's vault export and import: the password window, the standard save and open dialogs,
// the transfer itself and one message box with its outcome.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "shell/texts.hpp"

namespace qf {
class AgentState;
}

namespace qf::desktop::windows {

enum class TransferMode { export_file, import_file };

// Each returns once the user has seen the outcome (or cancelled); errors end in a message box.
void export_vault(HWND owner, AgentState& state, shell::Language language);
void import_vault(HWND owner, AgentState& state, shell::Language language);

// The modal password window (class QuillforgeLocalAgentPassword) owned by `owner`: one field on
// import, two on export, where the password needs 8 characters and the same repeat. nullopt when
// cancelled.
std::optional<std::string> ask_password(HWND owner, TransferMode mode, shell::Language language);

}  // namespace qf::desktop::windows
