// The console on Windows: a console control handler for stop requests, SetConsoleMode without
// echo for passwords (read as UTF-16 and returned as UTF-8).
#include "platform/console.hpp"

#include <windows.h>

#include <atomic>

#include "platform/windows/text.hpp"

namespace qf::platform {
namespace {

std::atomic<bool> g_stop{false};

// The input mode to put back when an interrupt ends a prompt with echo turned off.
std::atomic<DWORD> g_saved_mode{0};
std::atomic<bool> g_mode_saved{false};

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_stop = true;
      return TRUE;
    default:
      return FALSE;
  }
}

// While a prompt runs: restores the input mode, then lets the default handler end the program.
BOOL WINAPI restore_console(DWORD) {
  if (g_mode_saved) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), g_saved_mode);
  return FALSE;
}

}  // namespace

void prepare_stop_requests() { ::SetConsoleCtrlHandler(on_control, TRUE); }

bool stop_requested() { return g_stop; }

bool input_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> read_input_line() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string line;
  char c;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(input, &c, 1, &n, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;  // the writer closed its end
      return std::nullopt;
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> ask_hidden(std::string_view prompt, std::FILE* err) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode)) return std::nullopt;
  g_saved_mode = mode;
  g_mode_saved = true;
  ::SetConsoleCtrlHandler(restore_console, TRUE);
  ::SetConsoleMode(input, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT});
  std::fprintf(err, "%.*s: ", static_cast<int>(prompt.size()), prompt.data());
  std::fflush(err);
  std::wstring wide;
  bool ok = true;
  for (;;) {
    wchar_t c;
    DWORD n = 0;
    if (!::ReadConsoleW(input, &c, 1, &n, nullptr)) {
      ok = false;
      break;
    }
    if (n == 0 || c == L'\n') break;
    if (c != L'\r') wide.push_back(c);
  }
  ::SetConsoleMode(input, mode);
  ::SetConsoleCtrlHandler(restore_console, FALSE);
  g_mode_saved = false;
  // The line feed that echo would have shown.
  std::fputc('\n', err);
  std::fflush(err);
  if (!ok) return std::nullopt;
  std::string line = windows::narrow(wide);
  SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
  return line;
}

}  // namespace qf::platform
