// An exclusive lock on a file that other processes respect: flock(2) on Linux, LockFileEx on
// Windows. The lock lasts until the handle is released.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qf::platform {

using FileLockHandle = std::intptr_t;
inline constexpr FileLockHandle kNoFileLock = -1;

// Opens `path` (created private to the user when missing; a symbolic link is refused on Linux)
// and waits for an exclusive lock on it. kNoFileLock when the file cannot be opened or locked.
FileLockHandle lock_file(const std::filesystem::path& path);

// Releases the lock and closes the file.
void unlock_file(FileLockHandle handle);

}  // namespace qf::platform
