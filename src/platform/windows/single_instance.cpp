// One agent per user session on Windows: a named mutex in the session's namespace marks the
// running agent. A second start finds the running agent's window by its class and posts it the
// show message; an agent without a window (no desktop) is left alone.
#include "platform/single_instance.hpp"

#include <windows.h>

namespace qf::platform {
namespace {

constexpr wchar_t kMutexName[] = L"Local\\QuillforgeLocalAgent";

bool post_show() {
  HWND window = ::FindWindowW(kInstanceWindowClass, nullptr);
  return window && ::PostMessageW(window, kInstanceShowMessage, 0, 0);
}

}  // namespace

std::optional<std::filesystem::path> instance_socket_path() { return std::filesystem::path(kMutexName); }

bool hand_off(const std::filesystem::path& path) {
  if (post_show()) return true;
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, path.c_str());
  if (!mutex) return false;
  ::CloseHandle(mutex);
  // The running agent may still be making its window.
  for (int i = 0; i < 10 && !post_show(); ++i) ::Sleep(100);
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
