// One agent per user session on Windows: a named mutex in the session's namespace. The running
// agent owns it; a second start finds it taken and leaves. (Bringing the running agent's window to
// the front belongs to the window, which the console form does not have.)
#include "platform/single_instance.hpp"

#include <windows.h>

namespace qf::platform {
namespace {

constexpr wchar_t kMutexName[] = L"Local\\QuillforgeLocalAgent";

}  // namespace

std::optional<std::filesystem::path> instance_socket_path() { return std::filesystem::path(kMutexName); }

bool hand_off(const std::filesystem::path& path) {
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, path.c_str());
  if (!mutex) return false;
  ::CloseHandle(mutex);
  return true;
}

struct InstanceListener::Impl {
  HANDLE mutex = nullptr;
  ~Impl() {
    if (mutex) ::CloseHandle(mutex);
  }
};

std::optional<InstanceListener> InstanceListener::listen(const std::filesystem::path& path, std::function<void()>) {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, path.c_str());
  if (!mutex) return std::nullopt;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return std::nullopt;
  }
  auto impl = std::make_unique<Impl>();
  impl->mutex = mutex;
  return InstanceListener(std::move(impl));
}

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceListener::InstanceListener(InstanceListener&&) noexcept = default;
InstanceListener& InstanceListener::operator=(InstanceListener&&) noexcept = default;
InstanceListener::~InstanceListener() = default;

}  // namespace qf::platform
