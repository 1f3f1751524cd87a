// The two settings kept outside the vault on Windows, in the current user's registry hive: the
// autostart entry under Software\Microsoft\Windows\CurrentVersion\Run and AllowPrivateNetwork
// (REG_DWORD) under Software\Quillforge\LocalAgent. SettingsPaths names no files here.
#include "shell/settings.hpp"

#include <windows.h>

#include <climits>
#include <cstring>
#include <vector>

#include "platform/windows/text.hpp"

namespace qf::shell {
namespace {

constexpr wchar_t kSettingsKey[] = L"Software\\Quillforge\\LocalAgent";
constexpr wchar_t kAllowPrivateValue[] = L"AllowPrivateNetwork";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"QuillforgeLocalAgent";
constexpr std::string_view kLocateFailed = "Unable to locate this executable";
constexpr std::string_view kTooLong = "The executable path is too long for autostart.";

// The system's message for an error code without a final full stop, then " (", the code, ")".
std::string error_text(DWORD code) {
  std::string text = platform::windows::system_message(code);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text + " (" + std::to_string(code) + ")";
}

// The autostart command as UTF-16 with its terminating U+0000.
std::expected<std::wstring, std::string> wide_autostart_command(const SettingsPaths& paths) {
  std::wstring executable;
  if (paths.executable_path) {
    executable = platform::windows::widen(*paths.executable_path);
  } else {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return std::unexpected(std::string(kLocateFailed) + ": " + error_text(::GetLastError()));
      if (n < buffer.size()) {
        executable.assign(buffer.data(), n);
        break;
      }
      buffer.resize(buffer.size() * 2);
    }
  }
  std::wstring command = L"\"" + executable + L"\" --autostart";
  command.push_back(L'\0');
  return command;
}

}  // namespace

SettingsPaths SettingsPaths::from_environment() { return {}; }

std::string SettingsPaths::settings_file() const { return {}; }

std::string SettingsPaths::autostart_file() const { return {}; }

bool read_allow_private(const SettingsPaths&) {
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS rc =
      ::RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, kAllowPrivateValue, RRF_RT_REG_DWORD, nullptr, &value, &size);
  return rc == ERROR_SUCCESS && value == 1;
}

std::expected<void, std::string> save_allow_private(const SettingsPaths&, bool allowed) {
  const DWORD value = allowed ? 1 : 0;
  const LSTATUS rc =
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, kAllowPrivateValue, REG_DWORD, &value, sizeof value);
  if (rc != ERROR_SUCCESS) return std::unexpected(error_text(static_cast<DWORD>(rc)));
  return {};
}

std::expected<std::string, std::string> autostart_command(const SettingsPaths& paths) {
  auto command = wide_autostart_command(paths);
  if (!command) return std::unexpected(command.error());
  command->pop_back();
  return platform::windows::narrow(*command);
}

std::expected<bool, std::string> read_autostart(const SettingsPaths& paths) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return std::unexpected(error_text(static_cast<DWORD>(rc)));
  if (size == 0 || type != REG_SZ) return false;
  std::vector<std::uint8_t> data(size);
  rc = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size);
  if (rc != ERROR_SUCCESS) return std::unexpected(error_text(static_cast<DWORD>(rc)));
  if (type != REG_SZ || size % 2 != 0) return false;
  std::wstring stored(size / 2, L'\0');
  std::memcpy(stored.data(), data.data(), size);
  while (!stored.empty() && stored.back() == L'\0') stored.pop_back();
  auto command = wide_autostart_command(paths);
  if (!command) return std::unexpected(command.error());
  command->pop_back();
  return stored == *command;
}

std::expected<void, std::string> set_autostart(const SettingsPaths& paths, bool enabled) {
  if (enabled) {
    auto command = wide_autostart_command(paths);
    if (!command) return std::unexpected(command.error());
    if (command->size() > INT_MAX / 2) return std::unexpected(std::string(kTooLong));
    const LSTATUS rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, command->data(),
                                         static_cast<DWORD>(command->size() * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return std::unexpected(error_text(static_cast<DWORD>(rc)));
    return {};
  }
  const LSTATUS rc = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return std::unexpected(error_text(static_cast<DWORD>(rc)));
  return {};
}

}  // namespace qf::shell
