#include "vault/transfer_command.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include <termios.h>
#include <unistd.h>

#include "core/clock.hpp"
#include "crypto/aead.hpp"
#include "platform/key_protector.hpp"

namespace qf::vault::transfer {
namespace fs = std::filesystem;
namespace {

// The terminal settings to put back when an interrupt ends a prompt with echo turned off.
struct termios g_saved_terminal;

extern "C" void restore_terminal_and_exit(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Bytes of standard input up to (not including) the first line feed or the end.
std::optional<std::string> read_line() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// Asks on the terminal with echo off.
std::optional<std::string> ask(std::string_view prompt, std::FILE* err) {
  std::fprintf(err, "%.*s: ", static_cast<int>(prompt.size()), prompt.data());
  std::fflush(err);
  if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return std::nullopt;
  struct termios quiet = g_saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  auto previous_int = std::signal(SIGINT, restore_terminal_and_exit);
  auto previous_term = std::signal(SIGTERM, restore_terminal_and_exit);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  auto line = read_line();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  std::signal(SIGINT, previous_int);
  std::signal(SIGTERM, previous_term);
  return line;
}

void wipe_text(std::string& text) {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

int failed(std::string_view message, std::FILE* err) {
  std::fprintf(err, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

}  // namespace

int run_command(Direction direction, const fs::path& file, const std::optional<fs::path>& vault_dir,
                Language language, std::FILE* out, std::FILE* err) {
  std::optional<std::string> password;
  if (!::isatty(STDIN_FILENO)) {
    password = read_line();
  } else {
    password = ask(text(language, Text::password_label), err);
    if (password && direction == Direction::export_vault) {
      // The same checks the password window makes before it lets an export start.
      if (!export_password_acceptable(*password)) return failed(too_short_text(language), err);
      auto repeat = ask(text(language, Text::repeat_label), err);
      bool same = repeat && *repeat == *password;
      if (repeat) wipe_text(*repeat);
      if (!same) return failed(text(language, Text::mismatch), err);
    }
  }
  if (!password) return failed(text(language, Text::vault_error), err);
  if (direction == Direction::export_vault && password_characters(*password) < kMinExportPasswordChars)
    return failed(too_short_text(language), err);

  // The file's directory must be named for the atomic write; a relative name is taken from here.
  std::error_code ec;
  const fs::path target = fs::absolute(file, ec);
  VaultStore store(vault_dir, SystemClock::instance(), platform::make_default_key_protector());
  std::string summary;
  std::optional<ApiError> error;
  if (ec) {
    error = ApiError{ErrorCode::vault_unavailable};
  } else if (direction == Direction::export_vault) {
    auto done = export_vault(store, *password, target);
    done ? void(summary = summary_text(language, *done)) : void(error = done.error());
  } else {
    auto done = import_vault(store, *password, target);
    done ? void(summary = summary_text(language, *done)) : void(error = done.error());
  }
  wipe_text(*password);
  if (error) return failed(error_message(language, *error), err);
  std::fprintf(out, "%s\n", summary.c_str());
  return 0;
}

}  // namespace qf::vault::transfer
