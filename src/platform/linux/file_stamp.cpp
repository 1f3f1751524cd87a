#include "platform/file_stamp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qf::platform {
namespace {

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                   std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

std::int64_t change_clock_ns() {
  // The kernel stamps inodes from the coarse real-time clock (or a finer reading of the same
  // clock), so a change after this reading is stamped no earlier than it.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

ReadOutcome read_stamped_file(const std::filesystem::path& path, Bytes& out, FileStamp& stamp,
                              std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
  const auto outcome = [&]() {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadOutcome::failed;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return ReadOutcome::failed;
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return ReadOutcome::too_large;
    stamp = stamp_of(st);
    // One byte more than announced tells a file that grew while it was read.
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    auto got = read_fully(fd, out);
    if (!got) return ReadOutcome::failed;
    if (*got > max_bytes) return ReadOutcome::too_large;
    out.resize(*got);
    return ReadOutcome::read;
  }();
  ::close(fd);
  return outcome;
}

std::optional<std::vector<StampedEntry>> stamp_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<StampedEntry> out;
  bool failed = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      failed = errno != 0;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, 0) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile, or a dangling link
      out.push_back({entry->d_name, {}, false});
      continue;
    }
    out.push_back({entry->d_name, stamp_of(st), S_ISREG(st.st_mode)});
  }
  ::closedir(stream);
  if (failed) return std::nullopt;
  return out;
}

}  // namespace qf::platform
