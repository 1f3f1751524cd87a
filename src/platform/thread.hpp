// Plain operating-system threads with a chosen stack size and a name (for debuggers and `ps`),
// for work that must not share the runtime's or the blocking pool's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qf::platform {

// A started joinable thread; join it exactly once.
struct ThreadHandle {
  std::uintptr_t value = 0;
};

// Starts `body` on a new thread named `name` (Linux keeps the first 15 bytes) with a stack of
// `stack_bytes` (0: the system's default). A detached thread returns an empty handle. Nullopt
// when the thread cannot be created.
std::optional<ThreadHandle> start_thread(std::string name, std::size_t stack_bytes, bool detached,
                                         std::function<void()> body);

// Waits for a joinable thread to end.
void join_thread(ThreadHandle thread);

}  // namespace qf::platform
