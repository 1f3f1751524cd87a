#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "desktop/desktop_shell.hpp"

namespace qf::desktop {
namespace {

bool set_in_environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

bool display_named() { return set_in_environment("DISPLAY") || set_in_environment("WAYLAND_DISPLAY"); }

std::unique_ptr<shell::Shell> make_desktop_shell(int& argc, char** argv) {
  if (!display_named()) return nullptr;
  std::error_code ec;
  const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return nullptr;
  // Loaded once and kept for the life of the process.
  static void* plugin = nullptr;
  for (const auto& candidate : {exe_dir / kPluginName, exe_dir / ".." / "lib" / "quillforge-local-agent" / kPluginName}) {
    if (plugin) break;
    plugin = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!plugin) return nullptr;
  auto* create = reinterpret_cast<decltype(&qf_desktop_shell_create)>(::dlsym(plugin, "qf_desktop_shell_create"));
  if (!create) return nullptr;
  return std::unique_ptr<shell::Shell>(create(&argc, argv));
}

}  // namespace qf::desktop
