// One agent per user: a Unix socket in the user's runtime directory. A second start connects,
// asks the running agent to show itself and leaves; the running agent only listens to
// connections of its own user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qf::platform {

// $XDG_RUNTIME_DIR/quillforge-local-agent.sock, or, without a runtime directory, a socket in a
// 0700 directory of the user's own under the temporary directory. nullopt when no safe
// directory can be had.
std::optional<std::filesystem::path> instance_socket_path();

// Asks an agent listening on `path` to show itself; true when one answered.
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
