#include <atomic>
#include <string>

#include "platform/console.hpp"
#include "shell/shell.hpp"
#include "shell/terminal.hpp"
#include "shell/texts.hpp"
#include "state/state.hpp"

namespace qf::shell {

void print_heading(std::FILE* out, Language language) {
  const auto running = text(language, Text::running);
  const auto version = text(language, Text::version);
  std::fprintf(out, "%.*s\n", static_cast<int>(running.size()), running.data());
  std::fprintf(out, "%.*s: %.*s\n", static_cast<int>(version.size()), version.data(),
               static_cast<int>(kAgentVersion.size()), kAgentVersion.data());
}

void print_pairing_code(std::FILE* out, Language language, const std::string& code) {
  const auto label = text(language, Text::pairing_code);
  std::fprintf(out, "%.*s: %s\n", static_cast<int>(label.size()), label.data(), code.c_str());
  std::fflush(out);
}

namespace {

class TerminalShell final : public Shell {
 public:
  explicit TerminalShell(std::FILE* out) : out_(out) {}

  std::expected<void, std::string> run(const ShellContext& ctx) override {
    const Language lang = ui_language();
    const auto& updates = ctx.state.pairing_updates();
    std::uint64_t seen = updates.version();
    print_heading(out_, lang);
    print_pairing_code(out_, lang, updates.current());

    for (;;) {
      std::uint64_t now = updates.wait_change(seen, std::chrono::milliseconds(100));
      if (platform::stop_requested()) return {};
      if (ctx.shutdown.cancelled()) return {};
      if (now != seen || show_requested_.exchange(false)) {
        seen = now;
        print_pairing_code(out_, lang, updates.current());
      }
    }
  }

  void show() override { show_requested_ = true; }

 private:
  std::FILE* out_;
  std::atomic<bool> show_requested_{false};
};

}  // namespace

std::unique_ptr<Shell> make_terminal_shell(std::FILE* out) { return std::make_unique<TerminalShell>(out); }

}  // namespace qf::shell
