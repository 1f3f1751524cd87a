#include "platform/process_environment.hpp"

#include <cstdlib>
#include <string_view>

namespace qf::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::filesystem::path> default_vault_dir() {
  std::filesystem::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "Quillforge" / "Agent" / "vault";
}

bool user_language_is_russian() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      std::string_view v(value);
      return v.starts_with("ru") && (v.size() == 2 || v[2] == '_' || v[2] == '.' || v[2] == '@');
    }
  }
  return false;
}

}  // namespace qf::platform
