// File stamps on Windows: the volume serial number and the file index name the file, and the
// change time of its basic information covers both content and metadata. Files are opened with
// every sharing mode, so a stamp or a read never stands in the way of a writer or a rename.
#include "platform/file_stamp.hpp"

#include <windows.h>

#include "platform/windows/handle.hpp"
#include "platform/windows/text.hpp"

namespace qf::platform {
namespace {

using windows::Handle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100 ns units since 1601 to ns since the Unix epoch.
std::int64_t unix_ns(std::int64_t file_time) {
  constexpr std::int64_t kUnixEpoch = 116'444'736'000'000'000;
  return (file_time - kUnixEpoch) * 100;
}

std::int64_t unix_ns(FILETIME t) {
  return unix_ns(static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime));
}

// The stamp of an open file, and whether it is a regular file on a disk.
bool stamp_of(HANDLE file, FileStamp& stamp, bool& regular) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(file, &info) ||
      !::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
    return false;
  regular = ::GetFileType(file) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  stamp = FileStamp{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                    (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow, unix_ns(info.ftLastWriteTime),
                    unix_ns(basic.ChangeTime.QuadPart)};
  return true;
}

bool not_found(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::int64_t change_clock_ns() {
  // File systems stamp changes from the system time of the clock tick, which this reads.
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return unix_ns(now);
}

ReadOutcome read_stamped_file(const std::filesystem::path& path, Bytes& out, FileStamp& stamp,
                              std::uint64_t max_bytes) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  if (!file.ok()) return not_found(::GetLastError()) ? ReadOutcome::missing : ReadOutcome::failed;
  bool regular = false;
  FileStamp found;
  if (!stamp_of(file.get(), found, regular) || !regular) return ReadOutcome::failed;
  if (found.size > max_bytes) return ReadOutcome::too_large;
  stamp = found;
  // One byte more than announced tells a file that grew while it was read.
  out.resize(static_cast<std::size_t>(found.size) + 1);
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

std::optional<std::vector<StampedEntry>> stamp_directory(const std::filesystem::path& dir) {
  WIN32_FIND_DATAW data{};
  HANDLE search = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<StampedEntry> out;
  bool failed = false;
  do {
    const std::wstring_view wide(data.cFileName);
    if (wide == L"." || wide == L"..") continue;
    StampedEntry entry{windows::narrow(wide), {}, false};
    // Opening follows a symbolic link to the file it leads to.
    Handle file(::CreateFileW((dir / wide).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.ok()) {
      if (not_found(::GetLastError())) continue;  // removed meanwhile, or a dangling link
    } else if (!stamp_of(file.get(), entry.stamp, entry.regular)) {
      entry = StampedEntry{entry.name, {}, false};
    }
    out.push_back(std::move(entry));
  } while (::FindNextFileW(search, &data));
  failed = ::GetLastError() != ERROR_NO_MORE_FILES;
  ::FindClose(search);
  if (failed) return std::nullopt;
  return out;
}

}  // namespace qf::platform
