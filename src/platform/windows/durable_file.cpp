// Durable files on Windows: CreateFileW of a fresh temporary file, FlushFileBuffers, then
// MoveFileExW with MOVEFILE_WRITE_THROUGH, which returns once the rename is on disk (there is no
// directory handle to flush). Paths are wide throughout.
#include "platform/durable_file.hpp"

#include <windows.h>

#include <system_error>

#include "core/encoding.hpp"
#include "platform/file_stamp.hpp"
#include "platform/windows/handle.hpp"

namespace qf::platform {
namespace {

using windows::Handle;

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
  FileStamp stamp;
  return read_stamped_file(path, out, stamp, max_bytes);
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
