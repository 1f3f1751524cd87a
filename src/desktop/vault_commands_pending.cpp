#include "desktop/vault_commands.hpp"

namespace qf::desktop {

VaultCommands vault_commands(AgentState&, shell::Language language) {
  const bool russian = language == shell::Language::russian;
  return {QString::fromUtf8(russian ? "Экспорт хранилища…" : "Export vault…"),
          QString::fromUtf8(russian ? "Импорт хранилища…" : "Import vault…"), {}, {}};
}

}  // namespace qf::desktop
