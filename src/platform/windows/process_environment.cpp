#include "platform/process_environment.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "platform/windows/text.hpp"

namespace qf::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(windows::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::optional<std::filesystem::path> default_vault_dir() {
  const wchar_t* appdata = ::_wgetenv(L"APPDATA");
  if (!appdata || !*appdata) return std::nullopt;
  return std::filesystem::path(appdata) / L"Quillforge" / L"Agent" / L"vault";
}

}  // namespace qf::platform
