#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qf::platform {

FileLockHandle lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  int rc = -1;
  while (fd >= 0 && (rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (fd >= 0 && rc != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

void unlock_file(FileLockHandle handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));  // releases the flock
}

}  // namespace qf::platform
