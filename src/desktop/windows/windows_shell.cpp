// The Windows form of the shell: the agent window and tray icon on the main thread. When the
// process was started from a console (or with its output redirected) the heading and the pairing
// codes are written there too, as the terminal form writes them. Where no window can be made (no
// interactive desktop) the caller falls back to the terminal form.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/desktop_shell.hpp"
#include "desktop/windows/agent_window.hpp"
#include "desktop/windows/win32.hpp"
#include "platform/console.hpp"
#include "shell/terminal.hpp"
#include "shell/texts.hpp"
#include "state/state.hpp"

namespace qf::desktop {
namespace {

// Whether a top-level window can be made at all (Wine without a display cannot).
bool desktop_answers() {
  static const bool answers = [] {
    HWND probe = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
    if (!probe) return false;
    ::DestroyWindow(probe);
    return true;
  }();
  return answers;
}

// A console that Windows made for this process alone (a start from Explorer, the Start menu or
// at sign-in, on systems that do not honour the manifest's detached console policy) is hidden
// and left; a console shared with the shell that started the agent is kept.
void leave_own_console() {
  HWND console = ::GetConsoleWindow();
  if (!console) return;
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) != 1) return;
  ::ShowWindow(console, SW_HIDE);
  ::FreeConsole();
}

bool has_output(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  return handle && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

class WindowsShell final : public shell::Shell {
 public:
  std::expected<void, std::string> run(const shell::ShellContext& ctx) override {
    const shell::Language language = shell::ui_language();
    const auto& updates = ctx.state.pairing_updates();
    std::FILE* out = has_output(STD_OUTPUT_HANDLE) ? stdout : nullptr;
    std::uint64_t seen = updates.version();
    if (out) {
      shell::print_heading(out, language);
      shell::print_pairing_code(out, language, updates.current());
    }

    // New codes, stop requests and the end of the agent reach the window at once.
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
      while (!finished.load()) {
        const std::uint64_t now = updates.wait_change(seen, std::chrono::milliseconds(100));
        const bool changed = now != seen;
        if (changed && out) shell::print_pairing_code(out, language, updates.current());
        seen = now;
        if (changed || platform::stop_requested() || ctx.shutdown.cancelled()) post(windows::kRefreshMessage);
      }
    });
    auto result = windows::run_window(ctx, [this](HWND window) { window_.store(window); });
    window_.store(nullptr);
    finished = true;
    watcher.join();
    return result;
  }

  void show() override { post(windows::kShowMessage); }

  void report_fatal(const std::string& text) override {
    ::MessageBoxW(nullptr, windows::wide(text).c_str(), windows::kAgentTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  }

 private:
  void post(UINT message) {
    if (HWND window = window_.load()) ::PostMessageW(window, message, 0, 0);
  }

  std::atomic<HWND> window_{nullptr};
};

}  // namespace

bool display_named() { return desktop_answers(); }

std::unique_ptr<shell::Shell> make_desktop_shell(int&, char**) {
  if (!desktop_answers()) return nullptr;
  leave_own_console();
  return std::make_unique<WindowsShell>();
}

}  // namespace qf::desktop
