#include "shell/settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace qf::shell {
namespace {

using Status = std::expected<void, std::string>;

constexpr std::string_view kAllowPrivateKey = "AllowPrivateNetwork";
constexpr std::string_view kDesktopGroup = "[Desktop Entry]";
constexpr std::string_view kLocateFailed = "Unable to locate this executable";
constexpr std::string_view kPathTooLong = "The executable path is too long for autostart.";

// "Permission denied (13)": the system's message for an errno value, then the value.
std::string error_text(int code) {
  return std::generic_category().message(code) + " (" + std::to_string(code) + ")";
}

std::unexpected<std::string> fail_with(int code) { return std::unexpected(error_text(code)); }

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Lines without their '\n'; a final newline does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The whole content of a file, or the errno of the failure.
std::expected<std::string, int> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(code);
    }
  }
  ::close(fd);
  return content;
}

// Writes everything or returns the errno that stopped it.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Creates each missing directory on the way to the absolute path `dir`, readable only by the user.
int make_directories(std::string_view dir) {
  for (std::size_t end = 1; end <= dir.size(); ++end) {
    if (end != dir.size() && dir[end] != '/') continue;
    const std::string part(dir.substr(0, end));
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Replaces `path` by a complete new file: readers see the old or the new content, never a mix, and a
// failure leaves the old file untouched.
Status replace_file(const std::string& path, std::string_view content) {
  if (!is_absolute(path)) return fail_with(ENOENT);
  const auto slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  if (const int code = make_directories(dir)) return fail_with(code);
  std::string temp = dir + "/." + path.substr(slash + 1) + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail_with(errno);
  int code = write_all(fd, content);
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return fail_with(code);
  }
  // Makes the rename itself durable. The new file is already in place, so reporting a failure here
  // would tell the user the old value stayed when it did not; the step is best effort.
  if (const int dir_fd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

bool has_key(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=';
}

// `content` with the first line of `key` set to `value`, later lines of that key dropped and every
// other line kept as it was.
std::string with_value(std::string_view content, std::string_view key, std::string_view value) {
  std::string out;
  bool written = false;
  for (const std::string_view line : split_lines(content)) {
    if (!has_key(line, key)) {
      out.append(line).push_back('\n');
    } else if (!written) {
      out.append(key).append("=").append(value).push_back('\n');
      written = true;
    }
  }
  if (!written) out.append(key).append("=").append(value).push_back('\n');
  return out;
}

// One argument in double quotes as the Exec key reads it: '"', '`', '$' and '\' take a backslash,
// and '%' is doubled so that it is not taken for a field code.
std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  out += '"';
  return out;
}

// A value as written in a desktop entry file, where backslashes and line breaks are escaped.
std::string escape_desktop_string(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_entry(std::string_view exec) {
  std::string text(kDesktopGroup);
  text += "\nType=Application\nVersion=1.5\nName=Quillforge Local Agent\nExec=";
  text.append(exec);
  text += "\nTerminal=false\n";
  return text;
}

// What decides whether an autostart entry starts this agent.
struct AutostartEntry {
  std::optional<std::string> exec;
  bool hidden = false;  // a hidden entry counts as deleted
};

std::string_view trim_leading_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

std::string_view trim_trailing_spaces(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Reads the [Desktop Entry] group; spaces around '=' belong to neither the key nor the value.
AutostartEntry parse_autostart_entry(std::string_view content) {
  AutostartEntry entry;
  bool in_group = false;
  for (const std::string_view line : split_lines(content)) {
    if (line.starts_with('[')) {
      in_group = line == kDesktopGroup;
      continue;
    }
    const auto equals = line.find('=');
    if (!in_group || line.starts_with('#') || equals == std::string_view::npos) continue;
    const std::string_view key = trim_trailing_spaces(line.substr(0, equals));
    const std::string_view value = trim_leading_spaces(line.substr(equals + 1));
    if (key == "Exec" && !entry.exec) entry.exec = std::string(value);
    if (key == "Hidden") entry.hidden = value == "true";
  }
  return entry;
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && is_absolute(home)) return home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd record{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir != nullptr ? found->pw_dir : "";
}

}  // namespace

SettingsPaths SettingsPaths::from_environment() {
  SettingsPaths paths;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && is_absolute(xdg)) {
    paths.config_home = xdg;
  } else if (const std::string home = home_directory(); is_absolute(home)) {
    paths.config_home = home + "/.config";
  }
  return paths;
}

std::string SettingsPaths::settings_file() const {
  return is_absolute(config_home) ? config_home + "/Quillforge/LocalAgent/settings.ini" : "";
}

std::string SettingsPaths::autostart_file() const {
  return is_absolute(config_home) ? config_home + "/autostart/quillforge-local-agent.desktop" : "";
}

bool read_allow_private(const SettingsPaths& paths) {
  const auto content = read_file(paths.settings_file());
  if (!content) return false;
  for (const std::string_view line : split_lines(*content)) {
    if (has_key(line, kAllowPrivateKey)) return line.substr(kAllowPrivateKey.size() + 1) == "1";
  }
  return false;
}

Status save_allow_private(const SettingsPaths& paths, bool allowed) {
  const std::string path = paths.settings_file();
  auto content = read_file(path);
  // Other keys must survive; a file that exists but cannot be read is not overwritten blindly.
  if (!content && content.error() != ENOENT) return fail_with(content.error());
  return replace_file(path, with_value(content ? *content : "", kAllowPrivateKey, allowed ? "1" : "0"));
}

std::expected<std::string, std::string> autostart_command(const SettingsPaths& paths) {
  std::string executable;
  if (paths.executable_path) {
    executable = *paths.executable_path;
  } else {
    std::error_code error;
    executable = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return std::unexpected(std::string(kLocateFailed) + ": " + error_text(error.value()));
  }
  return escape_desktop_string(quote_exec_argument(executable) + " --autostart");
}

std::expected<bool, std::string> read_autostart(const SettingsPaths& paths) {
  const auto content = read_file(paths.autostart_file());
  if (!content) {
    if (content.error() == ENOENT) return false;
    return fail_with(content.error());
  }
  const AutostartEntry entry = parse_autostart_entry(*content);
  if (!entry.exec || entry.hidden) return false;
  const auto command = autostart_command(paths);
  if (!command) return std::unexpected(command.error());
  return *entry.exec == *command;
}

Status set_autostart(const SettingsPaths& paths, bool enabled) {
  if (!enabled) {
    if (::unlink(paths.autostart_file().c_str()) != 0 && errno != ENOENT) return fail_with(errno);
    return {};
  }
  const auto command = autostart_command(paths);
  if (!command) return std::unexpected(command.error());
  // The largest length a system string length field can describe; unreachable with real paths.
  if (command->size() >= static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string(kPathTooLong));
  return replace_file(paths.autostart_file(), desktop_entry(*command));
}

}  // namespace qf::shell
