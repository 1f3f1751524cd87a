// An owned Windows handle, closed when it goes out of scope.
#pragma once

#include <windows.h>

namespace qf::platform::windows {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Closes now; false when CloseHandle failed (a write may not have reached the file).
  bool close() {
    if (!ok()) return true;
    const BOOL rc = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return rc != 0;
  }

 private:
  HANDLE h_;
};

}  // namespace qf::platform::windows
