// Writing files so that an accepted write survives a crash or power loss: the bytes go to a fresh
// temporary file beside the target, are flushed to disk, renamed into place, and the directory
// entry is flushed too. A reader sees the old or the new complete file, never a partial one.
// Reading whole files that may have been put there by someone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/encoding.hpp"

namespace qf::platform {

enum class Placement {
  replace,     // rename over an existing target
  create_new,  // fail with `exists` when the target is already there; never replaces it
};

enum class WriteOutcome { written, exists, failed };

// Writes `bytes` to `target` through ".tmp-" + a random v4 UUID in the target's directory (created
// with O_CREAT|O_EXCL, mode `mode`), fsync, rename (or link for `create_new`), then fsync of the
// directory. On failure the temporary file is removed and the previous target is untouched.
WriteOutcome write_file_durably(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                Placement placement = Placement::replace, unsigned mode = 0600);

// Reads from `fd` until end of file or until `out` is full, retrying interrupted reads: the number
// of bytes read, or nullopt on a read error.
std::optional<std::size_t> read_fully(int fd, std::span<std::uint8_t> out);

enum class ReadOutcome { read, missing, too_large, failed };

// Reads the whole regular file at `path` into `out` when it holds at most `max_bytes`. The file is
// opened without blocking and checked before anything is read, so a named pipe, a device or a
// socket fails at once instead of waiting for a writer. `missing` when there is no such file;
// `too_large` also for a file that grows past `max_bytes` while it is read.
ReadOutcome read_regular_file(const std::filesystem::path& path, Bytes& out,
                              std::uint64_t max_bytes = UINT64_MAX);

// Flushes a directory's entries to disk; false on failure.
bool sync_directory(const std::filesystem::path& dir);

// Creates `dir` and its missing parents with `mode` (new components only), flushing each parent
// whose entries changed. True when `dir` exists as a directory afterwards.
bool create_directories_durably(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace qf::platform
