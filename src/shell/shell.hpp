// The agent's face to the user. The terminal shell prints the pairing code; a desktop shell
// (window and tray) plugs in beside it through the same interface.
#pragma once

#include <cstdio>
#include <expected>
#include <memory>
#include <string>

#include "core/cancel.hpp"

namespace qf {
class AgentState;
}

namespace qf::shell {

struct ShellContext {
  AgentState& state;
  CancelToken shutdown;       // once cancelled, the shell ends soon
  bool allow_private_forced;  // --allow-private: the switch is shown on and cannot be cleared
  bool start_hidden;          // --autostart: start without showing anything but the tray
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs on the main thread until the user ends the agent or `shutdown` is cancelled.
  // Success ends the agent normally; an error text ends it as a fatal error.
  virtual std::expected<void, std::string> run(const ShellContext& ctx) = 0;
  // Brings the shell to the user's attention (a second start asked for it); any thread.
  virtual void show() = 0;
  // Shows a fatal error to the user before the agent exits; the caller has already written it to
  // standard error, which is all the terminal form needs.
  virtual void report_fatal(const std::string& /*text*/) {}
};

// Prints the heading, the version and the pairing code to `out`, and the new code at every
// rotation; ends on SIGINT or SIGTERM, which the caller must have blocked in every thread.
std::unique_ptr<Shell> make_terminal_shell(std::FILE* out);

}  // namespace qf::shell
