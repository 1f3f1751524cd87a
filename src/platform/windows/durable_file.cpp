// Durable files on Windows: CreateFileW of a fresh temporary file, FlushFileBuffers, then
// MoveFileExW with MOVEFILE_WRITE_THROUGH, which returns once the rename is on disk (there is no
// directory handle to flush). Paths are wide throughout.
#include "platform/durable_file.hpp"

#include <windows.h>

#include <system_error>

#include "core/encoding.hpp"

namespace qf::platform {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  bool close() {
    if (h_ == INVALID_HANDLE_VALUE) return true;
    BOOL rc = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return rc != 0;
  }

 private:
  HANDLE h_;
};

bool write_all(HANDLE file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes = bytes.subspan(written);
  }
  return true;
}

}  // namespace

ReadOutcome read_regular_file(const std::filesystem::path& path, Bytes& out, std::uint64_t max_bytes) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadOutcome::missing
                                                                           : ReadOutcome::failed;
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return ReadOutcome::failed;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return ReadOutcome::failed;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > max_bytes) return ReadOutcome::too_large;
  // One byte more than announced tells a file that grew while it was read.
  out.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(file.get(), out.data() + got, chunk, &n, nullptr)) return ReadOutcome::failed;
    if (n == 0) break;
    got += n;
  }
  if (got > max_bytes) return ReadOutcome::too_large;
  out.resize(got);
  return ReadOutcome::read;
}

bool sync_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

bool create_directories_durably(const std::filesystem::path& dir, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !create_directories_durably(parent, mode)) return false;
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    // Another process may have created it meanwhile.
    return ::GetLastError() == ERROR_ALREADY_EXISTS && std::filesystem::is_directory(dir, ec);
  }
  return true;
}

WriteOutcome write_file_durably(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                Placement placement, unsigned) {
  if (!target.has_parent_path() || !target.has_filename()) return WriteOutcome::failed;
  const std::filesystem::path temp = target.parent_path() / (".tmp-" + format_uuid(random_uuid()));
  Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return WriteOutcome::failed;
  auto give_up = [&](WriteOutcome outcome) {
    file.close();
    ::DeleteFileW(temp.c_str());
    return outcome;
  };
  if (!write_all(file.get(), bytes) || !::FlushFileBuffers(file.get()) || !file.close())
    return give_up(WriteOutcome::failed);
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces an existing name, so a concurrent
  // creator's file is kept.
  DWORD flags = MOVEFILE_WRITE_THROUGH;
  if (placement == Placement::replace) flags |= MOVEFILE_REPLACE_EXISTING;
  if (!::MoveFileExW(temp.c_str(), target.c_str(), flags)) {
    const DWORD error = ::GetLastError();
    return give_up(placement == Placement::create_new && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
                       ? WriteOutcome::exists
                       : WriteOutcome::failed);
  }
  return WriteOutcome::written;
}

}  // namespace qf::platform
