#include "platform/console.hpp"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace qf::platform {
namespace {

// The terminal settings to put back when an interrupt ends a prompt with echo turned off.
struct termios g_saved_terminal;

extern "C" void restore_terminal_and_exit(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void prepare_stop_requests() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() {
  const sigset_t signals = stop_signals();
  const timespec no_wait{0, 0};
  return sigtimedwait(&signals, nullptr, &no_wait) > 0;
}

bool input_is_terminal() { return ::isatty(STDIN_FILENO) != 0; }

std::optional<std::string> read_input_line() {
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

std::optional<std::string> ask_hidden(std::string_view prompt, std::FILE* err) {
  if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return std::nullopt;
  struct termios quiet = g_saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  auto previous_int = std::signal(SIGINT, restore_terminal_and_exit);
  auto previous_term = std::signal(SIGTERM, restore_terminal_and_exit);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::fprintf(err, "%.*s: ", static_cast<int>(prompt.size()), prompt.data());
  std::fflush(err);
  auto line = read_input_line();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  std::signal(SIGINT, previous_int);
  std::signal(SIGTERM, previous_term);
  return line;
}

}  // namespace qf::platform
