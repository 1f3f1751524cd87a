#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>

namespace qf::platform {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::optional<ThreadHandle> start_thread(std::string name, std::size_t stack_bytes, bool detached,
                                         std::function<void()> body) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return std::nullopt;
  if (stack_bytes) ::pthread_attr_setstacksize(&attr, stack_bytes);
  if (detached) ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  start.release();  // the thread owns it now
  return detached ? ThreadHandle{} : ThreadHandle{static_cast<std::uintptr_t>(thread)};
}

void join_thread(ThreadHandle thread) { ::pthread_join(static_cast<pthread_t>(thread.value), nullptr); }

}  // namespace qf::platform
