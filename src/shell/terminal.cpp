#include <atomic>
#include <string>

#include "platform/console.hpp"
#include "shell/shell.hpp"
#include "shell/texts.hpp"
#include "state/state.hpp"

namespace qf::shell {
namespace {

class TerminalShell final : public Shell {
 public:
  explicit TerminalShell(std::FILE* out) : out_(out) {}

  std::expected<void, std::string> run(const ShellContext& ctx) override {
    const Language lang = ui_language();
    const auto& updates = ctx.state.pairing_updates();
    std::uint64_t seen = updates.version();
    std::fprintf(out_, "%.*s\n", static_cast<int>(text(lang, Text::running).size()), text(lang, Text::running).data());
    std::fprintf(out_, "%.*s: %.*s\n", static_cast<int>(text(lang, Text::version).size()),
                 text(lang, Text::version).data(), static_cast<int>(kAgentVersion.size()), kAgentVersion.data());
    print_code(lang, updates.current());

    for (;;) {
      std::uint64_t now = updates.wait_change(seen, std::chrono::milliseconds(100));
      if (platform::stop_requested()) return {};
      if (ctx.shutdown.cancelled()) return {};
      if (now != seen || show_requested_.exchange(false)) {
        seen = now;
        print_code(lang, updates.current());
      }
    }
  }

  void show() override { show_requested_ = true; }

 private:
  void print_code(Language lang, const std::string& code) {
    auto label = text(lang, Text::pairing_code);
    std::fprintf(out_, "%.*s: %s\n", static_cast<int>(label.size()), label.data(), code.c_str());
    std::fflush(out_);
  }

  std::FILE* out_;
  std::atomic<bool> show_requested_{false};
};

}  // namespace

std::unique_ptr<Shell> make_terminal_shell(std::FILE* out) { return std::make_unique<TerminalShell>(out); }

}  // namespace qf::shell
