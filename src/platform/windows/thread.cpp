// Threads on Windows: CreateThread with the stack size as a reservation, named with
// SetThreadDescription where the system has it (Windows 10 1607 and later).
#include "platform/thread.hpp"

#include <windows.h>

#include <memory>

#include "platform/windows/text.hpp"

namespace qf::platform {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

void name_current_thread(const std::string& name) {
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(::GetCurrentThread(), windows::widen(name).c_str());
}

DWORD WINAPI thread_main(LPVOID arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  name_current_thread(start->name);
  start->body();
  return 0;
}

}  // namespace

std::optional<ThreadHandle> start_thread(std::string name, std::size_t stack_bytes, bool detached,
                                         std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  HANDLE thread = ::CreateThread(nullptr, stack_bytes, thread_main, start.get(),
                                 stack_bytes ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (!thread) return std::nullopt;
  start.release();  // the thread owns it now
  if (detached) {
    ::CloseHandle(thread);
    return ThreadHandle{};
  }
  return ThreadHandle{reinterpret_cast<std::uintptr_t>(thread)};
}

void join_thread(ThreadHandle thread) {
  const auto handle = reinterpret_cast<HANDLE>(thread.value);
  ::WaitForSingleObject(handle, INFINITE);
  ::CloseHandle(handle);
}

}  // namespace qf::platform
