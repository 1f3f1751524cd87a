#include <process.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/durable_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/key_protector.hpp"

namespace qf::platform {
namespace {

namespace fs = std::filesystem;

// A fresh directory whose name is not ASCII, removed afterwards.
struct TempDir {
  fs::path path = fs::temp_directory_path() / (L"qf-тест-" + std::to_wstring(::_getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(DpapiProtector, SealsForTheLabelOnly) {
  auto protector = make_default_key_protector();
  const Bytes secret(32, 0x5a);
  auto blob = protector->protect(secret, "label one");
  ASSERT_TRUE(blob);
  EXPECT_NE(*blob, secret);
  auto opened = protector->unprotect(*blob, "label one");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, secret);
  auto wrong = protector->unprotect(*blob, "label two");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::vault_key_unavailable);
  Bytes damaged = *blob;
  damaged.back() ^= 1;
  EXPECT_FALSE(protector->unprotect(damaged, "label one"));
}

TEST(DurableFile, ReplacesOrKeepsTheTargetUnderAWidePath) {
  TempDir dir;
  const fs::path nested = dir.path / L"каталог" / L"vault";
  ASSERT_TRUE(create_directories_durably(nested));
  const fs::path target = nested / "record.qfvt";
  const Bytes first{1, 2, 3}, second{4, 5};
  EXPECT_EQ(write_file_durably(target, first, Placement::create_new), WriteOutcome::written);
  EXPECT_EQ(write_file_durably(target, second, Placement::create_new), WriteOutcome::exists);
  Bytes read;
  ASSERT_EQ(read_regular_file(target, read), ReadOutcome::read);
  EXPECT_EQ(read, first);
  EXPECT_EQ(write_file_durably(target, second), WriteOutcome::written);
  ASSERT_EQ(read_regular_file(target, read), ReadOutcome::read);
  EXPECT_EQ(read, second);
  EXPECT_EQ(read_regular_file(target, read, 1), ReadOutcome::too_large);
  EXPECT_EQ(read_regular_file(nested / "missing", read), ReadOutcome::missing);
  EXPECT_EQ(read_regular_file(nested, read), ReadOutcome::failed);
  // Only the record is left: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1);
}

TEST(FileLock, IsTakenAgainOnceReleased) {
  TempDir dir;
  const fs::path path = dir.path / ".lock";
  const FileLockHandle first = lock_file(path);
  ASSERT_NE(first, kNoFileLock);
  unlock_file(first);
  const FileLockHandle again = lock_file(path);
  EXPECT_NE(again, kNoFileLock);
  unlock_file(again);
}

}  // namespace
}  // namespace qf::platform
