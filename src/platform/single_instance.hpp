// One agent per user. Linux: a Unix socket in the user's runtime directory; a second start
// connects, asks the running agent to show itself and leaves; the running agent only listens to
// connections of its own user. Windows: a named mutex in the user's session marks the running
// agent; a second start finds its window by class and posts it the show message.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qf::platform {

// Windows: the class of the running agent's window, and the message (WM_APP+2) that asks it to
// show itself.
inline constexpr wchar_t kInstanceWindowClass[] = L"QuillforgeLocalAgentWindow";
inline constexpr unsigned kInstanceShowMessage = 0x8002;

// $XDG_RUNTIME_DIR/quillforge-local-agent.sock, or, without a runtime directory, a socket in a
// 0700 directory of the user's own under the temporary directory. nullopt when no safe
// directory can be had.
std::optional<std::filesystem::path> instance_socket_path();

// Asks an agent listening on `path` to show itself; true when one answered. Windows: true when
// the show message was posted to a running agent's window, or when the mutex `path` names is held
// (an agent without a window, or one whose window is not there yet).
bool hand_off(const std::filesystem::path& path);

// The listening side. `on_show` runs on the listener's own thread for each request of the
// same user. A stale socket left by a crashed agent is replaced.
class InstanceListener {
 public:
  static std::optional<InstanceListener> listen(const std::filesystem::path& path, std::function<void()> on_show);
  InstanceListener(InstanceListener&&) noexcept;
  InstanceListener& operator=(InstanceListener&&) noexcept;
  ~InstanceListener();  // stops listening and removes the socket

 private:
  struct Impl;
  explicit InstanceListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::platform
