#include "platform/file_lock.hpp"

#include <windows.h>

namespace qf::platform {

FileLockHandle lock_file(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoFileLock;
  OVERLAPPED at{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    ::CloseHandle(file);
    return kNoFileLock;
  }
  return reinterpret_cast<FileLockHandle>(file);
}

void unlock_file(FileLockHandle handle) {
  if (handle == kNoFileLock) return;
  HANDLE file = reinterpret_cast<HANDLE>(handle);
  OVERLAPPED at{};
  ::UnlockFileEx(file, 0, 1, 0, &at);
  ::CloseHandle(file);
}

}  // namespace qf::platform
