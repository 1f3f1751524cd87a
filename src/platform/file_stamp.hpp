// What a file's metadata says about its content: enough to tell that a file has not changed
// since it was last read without reading it again.
//
// A stamp taken at change-clock time T is conclusive only for changes the file system stamps
// after T: every later change sets the change time to at least T. So a stamp whose change time
// is below the change clock read before the stamp was taken tells every later change apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "platform/durable_file.hpp"

namespace qf::platform {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // a file renamed into place has a new one
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the Unix epoch
  std::int64_t changed_ns = 0;   // metadata or content; cannot be set back by the file's owner

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The clock the file system stamps changes with (ns since the Unix epoch). It never runs ahead
// of the change time of a file changed after it was read.
std::int64_t change_clock_ns();

// read_regular_file, which also gives the stamp of the file it read, taken before reading.
ReadOutcome read_stamped_file(const std::filesystem::path& path, Bytes& out, FileStamp& stamp,
                              std::uint64_t max_bytes = UINT64_MAX);

struct StampedEntry {
  std::string name;
  FileStamp stamp;     // of the file a symbolic link leads to
  bool regular = false;  // a regular file, or a link to one; the stamp means nothing otherwise
};

// The entries directly in `dir` but "." and "..", with their stamps, in directory order; nullopt
// when the directory cannot be read. An entry removed while the directory is read is left out.
std::optional<std::vector<StampedEntry>> stamp_directory(const std::filesystem::path& dir);

}  // namespace qf::platform
