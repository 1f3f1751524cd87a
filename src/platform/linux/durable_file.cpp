#include "platform/durable_file.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/encoding.hpp"
#include "platform/file_stamp.hpp"

namespace qf::platform {
namespace {

// Closes a descriptor when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (a late write error can surface here).
  bool close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The directory that holds `target`; empty when the path names no parent.
std::filesystem::path parent_of(const std::filesystem::path& target) {
  if (!target.has_parent_path() || !target.has_filename()) return {};
  return target.parent_path();
}

}  // namespace

std::optional<std::size_t> read_fully(int fd, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

ReadOutcome read_regular_file(const std::filesystem::path& path, Bytes& out, std::uint64_t max_bytes) {
  FileStamp unused;
  return read_stamped_file(path, out, unused, max_bytes);
}

bool sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.ok() && fsync_retrying(fd.get());
}

bool create_directories_durably(const std::filesystem::path& dir, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !create_directories_durably(parent, mode)) return false;
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another process may have created it meanwhile.
    return errno == EEXIST && std::filesystem::is_directory(dir, ec);
  }
  return sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
}

WriteOutcome write_file_durably(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                Placement placement, unsigned mode) {
  const std::filesystem::path dir = parent_of(target);
  if (dir.empty()) return WriteOutcome::failed;
  const std::filesystem::path temp = dir / (".tmp-" + format_uuid(random_uuid()));

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.ok()) return WriteOutcome::failed;
  auto give_up = [&](WriteOutcome outcome) {
    fd.close();
    ::unlink(temp.c_str());
    return outcome;
  };
  if (!write_all(fd.get(), bytes) || !fsync_retrying(fd.get()) || !fd.close()) return give_up(WriteOutcome::failed);

  if (placement == Placement::replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(WriteOutcome::failed);
  } else {
    // link(2) never replaces an existing name, so a concurrent creator's file is kept.
    int rc = ::link(temp.c_str(), target.c_str());
    int err = errno;
    ::unlink(temp.c_str());
    if (rc != 0) return err == EEXIST ? WriteOutcome::exists : WriteOutcome::failed;
  }
  // The rename is durable only once the directory entry is on disk.
  return sync_directory(dir) ? WriteOutcome::written : WriteOutcome::failed;
}

}  // namespace qf::platform
