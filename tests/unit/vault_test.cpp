// The vault store (key, record files, atomic writes), its key protectors and the work of the
// vault routes, on small vaults in temporary directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "platform/durable_file.hpp"
#include "platform/linux/key_protectors.hpp"
#include "vault/endpoints.hpp"
#include "vault/store.hpp"
#include "file_helpers.hpp"

namespace qf::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "https://app.example";
constexpr std::string_view kOtherOrigin = "https://other.example";

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "qf-vault-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return fs::path(pattern);
}

using test::read_bytes;
using test::snapshot;
using test::write_bytes;

// A request body as the server reads it for the vault routes (document data kept verbatim).
Json json(std::string_view text) { return *parse_json_strict(text, "data"); }

std::string fixture(std::string_view name) {
  std::ifstream in(std::string(QF_SOURCE_DIR) + "/tests/unit/fixtures/tls/" + std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

platform::UserFileSettings file_settings(const fs::path& root, std::string machine = "machine-a",
                                         std::uint32_t uid = static_cast<std::uint32_t>(::getuid())) {
  return {root / "config" / "Quillforge" / "LocalAgent", std::move(machine), uid};
}

// A vault in a temporary directory, protected by the user-file protector in the same tree.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    vault_dir_ = root_ / "vault";
    store_ = make_store();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<VaultStore> make_store(std::string machine = "machine-a") {
    return std::make_unique<VaultStore>(vault_dir_, clock_,
                                        platform::make_user_file_protector(file_settings(root_, std::move(machine))));
  }

  fs::path site_path(std::string_view origin = kOrigin) const { return vault_dir_ / site_id(origin); }

  Result<OrderedJson> write(std::string_view name, std::uint64_t base, const Json& data,
                            std::string_view origin = kOrigin) {
    return write_text(name, base, dump_json(data), origin);
  }
  // Writes `data` given as JSON text.
  Result<OrderedJson> write_text(std::string_view name, std::uint64_t base, std::string_view data,
                                 std::string_view origin = kOrigin) {
    return write_document(*store_, origin, DocumentWrite{std::string(name), base, std::string(data)});
  }
  Result<OrderedJson> read(std::string_view name, std::string_view origin = kOrigin) {
    auto text = read_document(*store_, origin, Json{{"name", name}});
    if (!text) return std::unexpected(text.error());
    return OrderedJson::parse(*text);
  }
  Result<void> remove(std::string_view name, std::uint64_t base) {
    return delete_document(*store_, kOrigin, Json{{"name", name}, {"baseRevision", base}});
  }
  Result<void> put_secret(std::string_view name, std::string_view value, std::string_view origin = kOrigin) {
    return write_secret(*store_, origin, Json{{"name", name}, {"value", value}, {"hosts", {"api.example"}}});
  }

  fs::path root_;
  fs::path vault_dir_;
  ManualClock clock_;
  std::unique_ptr<VaultStore> store_;
};

// ---------------------------------------------------------------------------------------------
// Record files

TEST(RecordFile, PinnedFixtureKeepsTheLabelsAndFormat) {
  // Sealed once with key 00..1f and nonce a0..ab; a change of label, layout or associated data
  // breaks this and so would break every vault on disk.
  const std::string_view kSealed =
      "51465654"
      "01"
      "a0a1a2a3a4a5a6a7a8a9aaab"
      "9d3a0e4833a271d60d0ba5e93656e2ab00c83864f7d30318be3404b44f99432c"
      "e2476acf9e76630d65ac34f2394ad9db6b39222916b13844632e6230ca15e192"
      "c9"
      "5a2032a20c4046ff2d33b3d63db8da46";  // tag
  Bytes key_bytes(32), nonce(12);
  for (int i = 0; i < 32; ++i) key_bytes[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 12; ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  VaultKey key(std::span<const std::uint8_t, 32>(key_bytes.data(), 32));
  const std::string plaintext = R"({"revision":1,"updatedAt":"2026-01-01T00:00:00Z","data":"pinned"})";
  const std::string site = site_id(kOrigin);

  auto sealed = VaultStore::seal_with_nonce(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), site,
                                            RecordKind::doc, "pinned", crypto::as_bytes(plaintext));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex_lower(*sealed), kSealed);

  fs::path dir = make_temp_dir();
  Bytes file(kSealed.size() / 2);
  ASSERT_TRUE(hex_decode(kSealed, file));
  write_bytes(dir / "doc-pinned.qfvt", file);
  auto opened = VaultStore::open(key, site, RecordKind::doc, "pinned", dir / "doc-pinned.qfvt");
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(std::string((*opened)->begin(), (*opened)->end()), plaintext);
  fs::remove_all(dir);
}

TEST(RecordFile, EverySealHasAFreshNonceAndThirtyThreeBytesOverhead) {
  VaultKey key;
  const std::string plaintext = "same plaintext";
  auto a = VaultStore::seal(key, "s", RecordKind::secrets, "", crypto::as_bytes(plaintext));
  auto b = VaultStore::seal(key, "s", RecordKind::secrets, "", crypto::as_bytes(plaintext));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), plaintext.size() + 33);
  EXPECT_EQ(b->size(), plaintext.size() + 33);
  EXPECT_EQ(std::string(a->begin(), a->begin() + 4), "QFVT");
  EXPECT_EQ((*a)[4], 1);
}

TEST_F(VaultTest, DamagedMovedOrSwappedRecordsAreCorrupt) {
  ASSERT_TRUE(write("a", 0, "document a"));
  ASSERT_TRUE(write("b", 0, "document b"));
  ASSERT_TRUE(put_secret("token", "s3cret"));
  ASSERT_TRUE(put_secret("token", "other", kOtherOrigin));
  ASSERT_TRUE(write_certificate(*store_, kOrigin,
                                Json{{"name", "client"},
                                     {"hosts", {"api.example"}},
                                     {"certificatePem", fixture("leaf-ec.pem")},
                                     {"keyPem", fixture("key-ec-sec1.pem")}}));
  const fs::path site = site_path();
  const Bytes doc_a = read_bytes(site / "doc-a.qfvt");
  const Bytes secrets = read_bytes(site / "secrets.qfvt");
  const Bytes doc_b = read_bytes(site / "doc-b.qfvt");

  auto flip = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* what;
    fs::path file;
    Bytes content;
  };
  const std::vector<Case> cases = {
      {"truncated to 16 bytes", site / "doc-b.qfvt", Bytes(doc_b.begin(), doc_b.begin() + 16)},
      {"header and tag only", site / "doc-b.qfvt", Bytes(doc_b.begin(), doc_b.begin() + 32)},
      {"magic changed", site / "doc-b.qfvt", flip(doc_b, 0)},
      {"version changed", site / "doc-b.qfvt", flip(doc_b, 4)},
      {"nonce flipped", site / "doc-b.qfvt", flip(doc_b, 10)},
      {"ciphertext flipped", site / "doc-b.qfvt", flip(doc_b, 20)},
      {"tag flipped", site / "doc-b.qfvt", flip(doc_b, doc_b.size() - 1)},
      {"document a copied over b", site / "doc-b.qfvt", doc_a},
      {"secrets copied to another site", site_path(kOtherOrigin) / "secrets.qfvt", secrets},
      {"secrets moved onto certificates", site / "certificates.qfvt", secrets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes before = read_bytes(c.file);
    write_bytes(c.file, c.content);
    Result<void> outcome;
    if (c.file.filename() == "doc-b.qfvt") {
      auto r = read("b");
      outcome = r ? Result<void>() : std::unexpected(r.error());
    } else if (c.file.filename() == "secrets.qfvt") {
      auto r = list_secrets(*store_, kOtherOrigin);
      outcome = r ? Result<void>() : std::unexpected(r.error());
    } else {
      auto r = list_certificates(*store_, kOrigin);
      outcome = r ? Result<void>() : std::unexpected(r.error());
    }
    EXPECT_EQ(outcome, fail(ErrorCode::vault_corrupt));
    write_bytes(c.file, before);
  }
  // The listing reads every document, so one bad file fails it as a whole.
  write_bytes(site / "doc-b.qfvt", doc_a);
  EXPECT_EQ(list_documents(*store_, kOrigin), fail(ErrorCode::vault_corrupt));
}

// ---------------------------------------------------------------------------------------------
// Key

TEST_F(VaultTest, FirstCallCreatesKeySiteAndOriginRecordEvenForAListing) {
  auto listed = list_documents(*store_, kOrigin);
  ASSERT_TRUE(listed);
  EXPECT_EQ(dump_json(*listed), R"({"documents":[]})");
  EXPECT_TRUE(fs::exists(vault_dir_ / "key.dpapi"));
  const fs::path origin_file = site_path() / "origin.qfvt";
  ASSERT_TRUE(fs::exists(origin_file));

  auto lock = store_->lock();
  auto key = store_->load_key(lock);
  ASSERT_TRUE(key);
  auto origin = VaultStore::open(*key, site_id(kOrigin), RecordKind::origin, "", origin_file);
  ASSERT_TRUE(origin && *origin);
  EXPECT_EQ(std::string((*origin)->begin(), (*origin)->end()), kOrigin);
  // The key file starts with the tag of the protector that sealed it.
  EXPECT_EQ(platform::protector_tag(read_bytes(vault_dir_ / "key.dpapi")), platform::kUserFileTag);
  EXPECT_EQ(fs::status(site_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(VaultTest, ALostKeyIsNotReplacedWhileRecordsExist) {
  ASSERT_TRUE(put_secret("token", "s3cret"));
  fs::remove(vault_dir_ / "key.dpapi");

  auto fresh = make_store();
  EXPECT_EQ(list_secrets(*fresh, kOrigin), fail(ErrorCode::vault_key_unavailable));
  EXPECT_EQ(list_documents(*fresh, kOtherOrigin), fail(ErrorCode::vault_key_unavailable));
  EXPECT_FALSE(fs::exists(vault_dir_ / "key.dpapi"));

  // Site directories without record files do not hold the key back.
  fs::remove(site_path() / "secrets.qfvt");
  fs::remove(site_path() / "origin.qfvt");
  EXPECT_TRUE(list_secrets(*fresh, kOrigin));
  EXPECT_TRUE(fs::exists(vault_dir_ / "key.dpapi"));
}

TEST_F(VaultTest, AKeyFileThatCannotBeOpenedIsNeverOverwritten) {
  ASSERT_TRUE(put_secret("token", "s3cret"));
  const Bytes original = read_bytes(vault_dir_ / "key.dpapi");

  // Another machine (different machine id bound into the wrapping) cannot open it.
  auto elsewhere = make_store("machine-b");
  EXPECT_EQ(list_secrets(*elsewhere, kOrigin), fail(ErrorCode::vault_key_unavailable));

  // Neither can another account.
  VaultStore other_user(vault_dir_, clock_,
                        platform::make_user_file_protector(file_settings(root_, "machine-a", ::getuid() + 1)));
  EXPECT_EQ(list_secrets(other_user, kOrigin), fail(ErrorCode::vault_key_unavailable));

  // A damaged key file: the failure is not cached, so restoring the file heals the vault.
  Bytes damaged = original;
  damaged.back() ^= 0xff;
  write_bytes(vault_dir_ / "key.dpapi", damaged);
  auto fresh = make_store();
  EXPECT_EQ(list_secrets(*fresh, kOrigin), fail(ErrorCode::vault_key_unavailable));
  EXPECT_EQ(read_bytes(vault_dir_ / "key.dpapi"), damaged);
  write_bytes(vault_dir_ / "key.dpapi", original);
  auto listed = list_secrets(*fresh, kOrigin);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["secrets"].size(), 1u);
}

TEST_F(VaultTest, WithoutAVaultDirectoryEverythingIsUnavailable) {
  VaultStore none(std::nullopt, clock_, platform::make_user_file_protector(file_settings(root_)));
  EXPECT_EQ(list_documents(none, kOrigin), fail(ErrorCode::vault_unavailable));
  EXPECT_EQ(write_secret(none, kOrigin, Json{{"name", "a"}, {"value", "b"}, {"hosts", {"x.example"}}}),
            fail(ErrorCode::vault_unavailable));
}

TEST_F(VaultTest, TheVaultLockAlsoExcludesOtherProcesses) {
  // A flock conflicts between open file descriptions, as between processes.
  auto try_lock_file = [&] {
    int fd = ::open((vault_dir_ / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return locked;
  };
  {
    auto lock = store_->lock();
    EXPECT_FALSE(try_lock_file());
  }
  EXPECT_TRUE(try_lock_file());

  // While another holder has the file, vault operations wait for it.
  int other = ::open((vault_dir_ / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto listing = std::async(std::launch::async, [&] { return list_documents(*store_, kOrigin); });
  EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ::close(other);
  EXPECT_TRUE(listing.get());
}

// ---------------------------------------------------------------------------------------------
// Key protectors

TEST(UserFileProtector, WrapsForOneUserOnOneMachineAndKeepsItsFilePrivate) {
  const fs::path root = make_temp_dir();
  auto protector = platform::make_user_file_protector(file_settings(root));
  const Bytes secret(32, 0x5a);
  auto sealed = protector->protect(secret, kKeyEntropyLabel);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(protector->unprotect(*sealed, kKeyEntropyLabel), secret);
  EXPECT_EQ(protector->unprotect(*sealed, "another label"), fail(ErrorCode::vault_key_unavailable));
  for (auto settings : {file_settings(root, "machine-b"), file_settings(root, "machine-a", ::getuid() + 1)})
    EXPECT_EQ(platform::make_user_file_protector(settings)->unprotect(*sealed, kKeyEntropyLabel),
              fail(ErrorCode::vault_key_unavailable));

  const fs::path dir = file_settings(root).directory;
  const fs::path wrap = dir / "vault-wrapping.key";
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(wrap).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A wrapping key file that others could read is refused, not used and not replaced.
  fs::permissions(wrap, fs::perms::group_read, fs::perm_options::add);
  const Bytes wrap_bytes = read_bytes(wrap);
  EXPECT_EQ(protector->unprotect(*sealed, kKeyEntropyLabel), fail(ErrorCode::vault_key_unavailable));
  EXPECT_EQ(protector->protect(secret, kKeyEntropyLabel), fail(ErrorCode::vault_key_unavailable));
  EXPECT_EQ(read_bytes(wrap), wrap_bytes);

  // A lost wrapping key is not silently made anew when opening.
  fs::remove(wrap);
  EXPECT_EQ(protector->unprotect(*sealed, kKeyEntropyLabel), fail(ErrorCode::vault_key_unavailable));
  EXPECT_FALSE(fs::exists(wrap));
  fs::remove_all(root);
}

// A Secret Service that never answers.
class AbsentSecretService final : public platform::SecretServiceProtector {
 public:
  bool available() override { return false; }
  Result<Bytes> protect(std::span<const std::uint8_t>, std::string_view) override {
    return fail(ErrorCode::vault_key_unavailable);
  }
  Result<Bytes> unprotect(std::span<const std::uint8_t>, std::string_view) override {
    return fail(ErrorCode::vault_key_unavailable);
  }
};

TEST(UserKeyProtector, FallsBackToTheUserFileAndOpensOnlyWithTheTaggedProtector) {
  const fs::path root = make_temp_dir();
  auto protector = platform::make_user_key_protector(std::make_unique<AbsentSecretService>(),
                                                     platform::make_user_file_protector(file_settings(root)));
  const Bytes secret(32, 7);
  auto sealed = protector->protect(secret, kKeyEntropyLabel);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(platform::protector_tag(*sealed), platform::kUserFileTag);
  EXPECT_EQ(protector->unprotect(*sealed, kKeyEntropyLabel), secret);

  // The same payload under the Secret Service tag goes to the Secret Service only.
  auto payload = platform::tagged_payload(*sealed, platform::kUserFileTag);
  ASSERT_TRUE(payload);
  for (const Bytes& blob : {platform::tagged_blob(platform::kSecretServiceTag, *payload),
                            platform::tagged_blob("unknown:1", *payload), Bytes{}})
    EXPECT_EQ(protector->unprotect(blob, kKeyEntropyLabel), fail(ErrorCode::vault_key_unavailable));
  fs::remove_all(root);
}

// Runs only inside a session bus with an unlocked keyring (see tests/unit/with_keyring.sh).
TEST(SecretServiceProtector, WrapsTheKeyWithAKeyringItem) {
  if (!std::getenv("QF_TEST_KEYRING")) GTEST_SKIP() << "needs a session bus with gnome-keyring";
  auto secret_service = platform::make_secret_service_protector();
  ASSERT_TRUE(secret_service->available());
  const Bytes secret(32, 0x42);
  auto sealed = secret_service->protect(secret, kKeyEntropyLabel);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(platform::protector_tag(*sealed), platform::kSecretServiceTag);
  EXPECT_EQ(secret_service->unprotect(*sealed, kKeyEntropyLabel), secret);
  // The blob holds no copy of the secret or the wrapping key in clear.
  EXPECT_EQ(std::search(sealed->begin(), sealed->end(), secret.begin(), secret.end()), sealed->end());

  Bytes tampered = *sealed;
  tampered.back() ^= 1;
  EXPECT_EQ(secret_service->unprotect(tampered, kKeyEntropyLabel), fail(ErrorCode::vault_key_unavailable));
  Bytes unknown_item = *sealed;
  unknown_item[platform::kSecretServiceTag.size() + 1] ^= 1;  // first byte of the item id
  EXPECT_EQ(secret_service->unprotect(unknown_item, kKeyEntropyLabel), fail(ErrorCode::vault_key_unavailable));

  // The agent's protector prefers the Secret Service when it answers.
  const fs::path root = make_temp_dir();
  auto user = platform::make_user_key_protector(platform::make_secret_service_protector(),
                                                platform::make_user_file_protector(file_settings(root)));
  auto chosen = user->protect(secret, kKeyEntropyLabel);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(platform::protector_tag(*chosen), platform::kSecretServiceTag);
  EXPECT_FALSE(fs::exists(file_settings(root).directory / "vault-wrapping.key"));
  fs::remove_all(root);
}

TEST(SecretServiceProtector, WithoutASessionBusItAnswersAtOnce) {
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string bus = saved_bus ? saved_bus : "", runtime = saved_runtime ? saved_runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-qf-runtime", 1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::make_secret_service_protector()->available());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  if (saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SecretServiceProtector, ASilentBusIsGivenUpAfterTheProbeTimeout) {
  // A listening socket that is never served stands in for a hung bus: connecting succeeds (the
  // kernel queues the connection) and then nothing answers.
  const fs::path dir = make_temp_dir();
  const fs::path sock = dir / "bus";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved_bus = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock.string()).c_str(), 1);

  platform::SecretServiceSettings settings;
  settings.probe_timeout = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::make_secret_service_protector(settings)->available());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::close(listener);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Atomic writes

TEST(AtomicWrite, AFailedWriteLeavesThePreviousFileAndNoTemporaryFile) {
  const fs::path dir = make_temp_dir();
  const fs::path target = dir / "doc-a.qfvt";
  const Bytes previous(100, 'p');
  ASSERT_TRUE(VaultStore::atomic_write(target, previous));

  // A file size limit makes the write of a larger file fail half way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto outcome = VaultStore::atomic_write(target, Bytes(10000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_EQ(outcome, fail(ErrorCode::vault_unavailable));
  EXPECT_EQ(read_bytes(target), previous);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(VaultStore::atomic_write("relative-without-parent", previous), fail(ErrorCode::vault_unavailable));
  fs::remove_all(dir);
}

TEST(AtomicWrite, CreateNewNeverReplaces) {
  const fs::path dir = make_temp_dir();
  const Bytes first(3, '1');
  EXPECT_EQ(platform::write_file_durably(dir / "f", first, platform::Placement::create_new),
            platform::WriteOutcome::written);
  EXPECT_EQ(platform::write_file_durably(dir / "f", Bytes(3, '2'), platform::Placement::create_new),
            platform::WriteOutcome::exists);
  EXPECT_EQ(read_bytes(dir / "f"), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Documents

TEST_F(VaultTest, RevisionsGrowByOneAndStaleWritersConflict) {
  EXPECT_EQ(write("notes", 0, "v1"), OrderedJson({{"revision", 1}}));
  EXPECT_EQ(write("notes", 0, "again"), fail(ErrorCode::revision_conflict));
  EXPECT_EQ(write("notes", 2, "ahead"), fail(ErrorCode::revision_conflict));
  clock_.advance(std::chrono::seconds(61));
  EXPECT_EQ(write("notes", 1, "v2"), OrderedJson({{"revision", 2}}));
  EXPECT_EQ(write("fresh", 5, "x"), fail(ErrorCode::revision_conflict));

  auto doc = read("notes");
  ASSERT_TRUE(doc);
  EXPECT_EQ(dump_json(*doc), R"({"name":"notes","revision":2,"updatedAt":"2026-01-01T00:01:01Z","data":"v2"})");

  const auto before = snapshot(vault_dir_);
  EXPECT_EQ(remove("notes", 1),
            fail(ErrorCode::revision_conflict));
  EXPECT_EQ(snapshot(vault_dir_), before);
  EXPECT_TRUE(remove("notes", 2));
  EXPECT_EQ(read("notes"), fail(ErrorCode::not_found));
  EXPECT_EQ(remove("notes", 2),
            fail(ErrorCode::not_found));
  // A document created again starts over.
  EXPECT_EQ(write("notes", 0, "reborn"), OrderedJson({{"revision", 1}}));
}

TEST_F(VaultTest, DataOfAnyJsonTypeComesBackUnchanged) {
  const std::vector<std::string> values = {
      "null", "true", "0", "-12", "18446744073709551615", "1.5", "\"text \\u00e9\\ud83d\\ude00\"", "[]",
      R"([1,"two",null,{"a":[]}])", R"({"nested":{"deep":[1.25,false]},"z":"last"})", "{}"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    const std::string name = "d" + std::to_string(i);
    ASSERT_TRUE(write(name, 0, json(values[i])));
    auto doc = read(name);
    ASSERT_TRUE(doc);
    EXPECT_EQ(dump_json((*doc)["data"]), dump_json(OrderedJson::parse(values[i])));
  }
}

TEST_F(VaultTest, DataComesBackExactlyAsWritten) {
  const std::vector<std::string> values = {
      "12345678901234567890123", "18446744073709551616", "1E2", "-0", "1e-400", "1e400", "-1.50e+007",
      R"("\u00e9\/\ud83d\ude00")", R"({"z":1,"a":[2, 3],"m":{"y":true,"b":null}})", "[ 1 ,\n\t2 ]"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    const std::string name = "d" + std::to_string(i);
    ASSERT_EQ(write_document(*store_, kOrigin, json(R"({"name":")" + name + R"(","baseRevision":0,"data":)" + values[i] + "}")),
              OrderedJson({{"revision", 1}}));
    auto text = read_document(*store_, kOrigin, json(R"({"name":")" + name + R"("})"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with(R"(,"data":)" + values[i] + "}")) << *text;
    EXPECT_TRUE(parse_json_strict(*text, "data"));
  }
}

// A stamp is trusted only when every later change must stamp the file differently.
TEST(VaultIndex, StampIsConclusiveOnlyWhenChangedBeforeTheClockReading) {
  constexpr std::int64_t s = 1'000'000'000;
  struct Case {
    std::int64_t changed_ns;
    std::int64_t clock_before;
    bool conclusive;
  };
  const Case cases[] = {
      {100 * s + 5, 100 * s + 6, true},
      {100 * s + 6, 100 * s + 6, false},  // a change in the same tick stamps the same time
      {100 * s + 7, 100 * s + 6, false},
      // Whole seconds: a file system that may keep nothing finer.
      {100 * s, 101 * s, false},
      {100 * s, 102 * s, false},
      {100 * s, 102 * s + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed_ns);
    platform::FileStamp stamp;
    stamp.changed_ns = c.changed_ns;
    EXPECT_EQ(stamp_conclusive(stamp, c.clock_before), c.conclusive);
  }
}

// The listing and the read answer agree with the stored records after every kind of change made
// through a second store on the same directory, which keeps an index of its own.
TEST_F(VaultTest, ListingFollowsAnotherStoreOnTheSameVault) {
  auto other = make_store();
  const auto list = [&](VaultStore& store) {
    auto listed = list_documents(store, kOrigin);
    EXPECT_TRUE(listed);
    return listed ? dump_json(*listed) : std::string();
  };
  ASSERT_TRUE(write_document(*store_, kOrigin, json(R"({"name":"a","baseRevision":0,"data":1})")));
  ASSERT_TRUE(write_document(*store_, kOrigin, json(R"({"name":"b","baseRevision":0,"data":2})")));
  const std::pair<const char*, const char*> steps[] = {
      {"/v1/vault/document/write", R"({"name":"a","baseRevision":1,"data":"x"})"},
      {"/v1/vault/document/write", R"({"name":"c","baseRevision":0,"data":3})"},
      {"/v1/vault/document/delete", R"({"name":"b","baseRevision":1})"},
  };
  for (const auto& [route, body] : steps) {
    SCOPED_TRACE(body);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // every stamp conclusive
    EXPECT_EQ(list(*store_), list(*store_));
    if (std::string_view(route).ends_with("write")) {
      ASSERT_TRUE(write_document(*other, kOrigin, json(body)));
    } else {
      ASSERT_TRUE(delete_document(*other, kOrigin, json(body)));
    }
    EXPECT_EQ(list(*store_), list(*other));
    auto read = read_document(*store_, kOrigin, json(R"({"name":"a"})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *read_document(*other, kOrigin, json(R"({"name":"a"})")));
  }
  EXPECT_EQ(list(*store_).find(R"("name":"b")"), std::string::npos);
}

// A document file that is a link to a record is listed like the record itself, and a write,
// which puts a record file in the link's place, shows at once.
TEST_F(VaultTest, ListingFollowsADocumentFileThatIsALink) {
  ASSERT_TRUE(write_document(*store_, kOrigin, json(R"({"name":"a","baseRevision":0,"data":1})")));
  ASSERT_TRUE(write_document(*store_, kOrigin, json(R"({"name":"b","baseRevision":0,"data":2})")));
  const fs::path a = site_path() / "doc-a.qfvt", kept = root_ / "kept-a.qfvt";
  fs::rename(a, kept);
  fs::create_symlink(kept, a);
  const auto revisions = [&] {
    auto listed = list_documents(*store_, kOrigin);
    EXPECT_TRUE(listed);
    std::string out;
    for (const auto& d : (*listed)["documents"]) out += d["name"].get<std::string>() + std::to_string(d["revision"].get<int>());
    return out;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(revisions(), "a1b1");
  EXPECT_EQ(revisions(), "a1b1");
  ASSERT_TRUE(write_document(*store_, kOrigin, json(R"({"name":"a","baseRevision":1,"data":3})")));
  EXPECT_EQ(revisions(), "a2b1");
}

TEST_F(VaultTest, DocumentsWrittenInAnotherLayoutAreReadInFull) {
  ASSERT_TRUE(write("probe", 0, 1));  // creates the key and the site
  auto lock = store_->lock();
  auto key = store_->load_key(lock);
  ASSERT_TRUE(key);
  struct Case {
    const char* plaintext;
    const char* expected_data;  // nullptr: "vault_corrupt"
  };
  const Case cases[] = {
      {R"({"data":{"b":[1,2]},"extra":true,"updatedAt":"2026-01-01T00:00:00Z","revision":7})", R"({"b":[1,2]})"},
      {R"({"revision":7, "updatedAt":"2026-01-01T00:00:00Z", "data":"spaced"})", R"("spaced")"},
      // Members after `data` are not part of it.
      {R"({"revision":7,"updatedAt":"2026-01-01T00:00:00Z","data":[1],"after":{"x":"]"}})", "[1]"},
      {R"({"revision":7,"updatedAt":"2026-01-01T00:00:00Z","data":"a","x":"b"})", R"("a")"},
      {R"({"revision":18446744073709551615,"updatedAt":"2026-01-01T00:00:00Z","data":0})", "0"},
      {R"({"revision":0,"updatedAt":"2026-01-01T00:00:00Z","data":1})", nullptr},
      {R"({"revision":7,"updatedAt":"2026-01-01T00:00:00Z"})", nullptr},
      {R"({"revision":7,"updatedAt":"2026-01-01T00:00:00Z","data":)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    std::string_view text(c.plaintext);
    auto sealed = VaultStore::seal(*key, site_id(kOrigin), RecordKind::doc, "other",
                                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(store_->atomic_write(site_path() / "doc-other.qfvt", *sealed));
    auto site = store_->site_dir(lock, *key, kOrigin);
    ASSERT_TRUE(site);
    auto doc = store_->read_document(lock, *key, *site, "other");
    if (!c.expected_data) {
      EXPECT_EQ(doc, fail(ErrorCode::vault_corrupt));
      continue;
    }
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ((*doc)->updated_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ((*doc)->data, c.expected_data);
  }
}

TEST_F(VaultTest, DocumentLimitsCountNewDocumentsAndStoredSize) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(write("doc" + std::to_string(i), 0, i));
  EXPECT_EQ(write("doc64", 0, 64), fail(ErrorCode::vault_full));
  EXPECT_EQ(write("doc7", 1, "overwrite still fits"), OrderedJson({{"revision", 2}}));

  // 1.5 MiB of data alone passes the 2 MiB body limit but not the stored-size limit.
  EXPECT_TRUE(remove("doc0", 1));
  EXPECT_EQ(write("big", 0, std::string(kMaxStoredDocumentBytes, 'x')), fail(ErrorCode::request_too_large));
  // The limit counts the whole stored JSON: {"revision":1,"updatedAt":"...Z","data":"..."}.
  const std::size_t envelope = std::string(R"({"revision":1,"updatedAt":"2026-01-01T00:00:00Z","data":""})").size();
  EXPECT_TRUE(write("big", 0, std::string(kMaxStoredDocumentBytes - envelope, 'x')));
  EXPECT_EQ(fs::file_size(site_path() / "doc-big.qfvt"), kMaxStoredDocumentBytes + kRecordOverheadBytes);
  EXPECT_EQ(write("big", 1, std::string(kMaxStoredDocumentBytes - envelope + 1, 'x')),
            fail(ErrorCode::request_too_large));
}

TEST_F(VaultTest, ListingShowsValidDocumentFilesSortedByName) {
  for (const char* name : {"zeta", "alpha", "0day", "mid.v2_x-y"}) ASSERT_TRUE(write(name, 0, name));
  ASSERT_TRUE(put_secret("s", "v"));
  const Bytes some = read_bytes(site_path() / "doc-alpha.qfvt");
  for (const char* stray : {"doc-Upper.qfvt", "doc-.qfvt", "doc-_x.qfvt", ".tmp-0b7c6c1e-8a0d-4a43-9c2e-1d6b9e0d2f11",
                            "doc-alpha.qfvt.bak", "notes.txt", "doc-a b.qfvt"})
    write_bytes(site_path() / stray, some);

  auto listed = list_documents(*store_, kOrigin);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& d : (*listed)["documents"]) {
    names.push_back(d["name"]);
    EXPECT_EQ(d.size(), 3u);  // name, revision, updatedAt: never the data
  }
  EXPECT_EQ(names, (std::vector<std::string>{"0day", "alpha", "mid.v2_x-y", "zeta"}));
}

TEST_F(VaultTest, OriginsNeverSeeEachOthersData) {
  ASSERT_TRUE(write("shared-name", 0, "from app"));
  ASSERT_TRUE(put_secret("token", "app secret"));
  EXPECT_EQ(read("shared-name", kOtherOrigin), fail(ErrorCode::not_found));
  EXPECT_EQ(write("shared-name", 0, "from other", kOtherOrigin), OrderedJson({{"revision", 1}}));
  EXPECT_EQ((*read("shared-name"))["data"], "from app");
  EXPECT_EQ((*list_secrets(*store_, kOtherOrigin))["secrets"].size(), 0u);
  EXPECT_NE(site_path(), site_path(kOtherOrigin));
}

TEST_F(VaultTest, BadRequestsAreRefusedBeforeTheVaultIsTouched) {
  const std::vector<std::string> document_bodies = {
      R"({"name":"Upper","baseRevision":0,"data":1})", R"({"name":"","baseRevision":0,"data":1})",
      R"({"name":"-lead","baseRevision":0,"data":1})", R"({"name":"a/b","baseRevision":0,"data":1})",
      R"({"name":"a b","baseRevision":0,"data":1})", R"({"name":"é","baseRevision":0,"data":1})",
      R"({"name":")" + std::string(65, 'a') + R"(","baseRevision":0,"data":1})",
      R"({"name":"a","baseRevision":-1,"data":1})", R"({"name":"a","baseRevision":1.0,"data":1})",
      R"({"name":"a","baseRevision":"0","data":1})", R"({"name":"a","baseRevision":0})",
      R"({"name":"a","data":1})", R"({"name":"a","baseRevision":0,"data":1,"extra":true})",
      R"({"name":7,"baseRevision":0,"data":1})", R"([])"};
  for (const auto& body : document_bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(write_document(*store_, kOrigin, json(body)), fail(ErrorCode::invalid_request));
  }
  for (const char* body : {R"({"name":"A"})", R"({})", R"({"name":"a","extra":1})", R"({"name":null})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(read_document(*store_, kOrigin, json(body)), fail(ErrorCode::invalid_request));
  }
  for (const char* body : {R"({"name":".A"})", R"({})", R"({"name":"a","extra":1})", R"({"name":null})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(delete_secret(*store_, kOrigin, json(body)), fail(ErrorCode::invalid_request));
    EXPECT_EQ(delete_certificate(*store_, kOrigin, json(body)), fail(ErrorCode::invalid_request));
  }
  // None of the refusals above created the vault.
  EXPECT_FALSE(fs::exists(vault_dir_ / "key.dpapi"));
}

// ---------------------------------------------------------------------------------------------
// Secrets

TEST_F(VaultTest, SecretValuesAreStoredButNeverListed) {
  ASSERT_TRUE(write_secret(*store_, kOrigin,
                           json(R"({"name":"Api.Token","value":"hunter2","hosts":[" API.Example ","*.svc.example",
                                   "api.example"]})")));
  auto listed = list_secrets(*store_, kOrigin);
  ASSERT_TRUE(listed);
  EXPECT_EQ(dump_json(*listed),
            R"({"secrets":[{"name":"Api.Token","hosts":["api.example","*.svc.example"],"updatedAt":"2026-01-01T00:00:00Z"}]})");

  // Without a value only the hosts and the time change.
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(write_secret(*store_, kOrigin, json(R"({"name":"Api.Token","hosts":["other.example"]})")));
  auto secrets = load_site_secrets(*store_, kOrigin);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->at("Api.Token"),
            (SecretRecord{"hunter2", {"other.example"}, "2026-01-01T00:00:05Z"}));
  EXPECT_EQ(write_secret(*store_, kOrigin, json(R"({"name":"api.token","hosts":["x.example"]})")),
            fail(ErrorCode::not_found));

  // Nothing on disk holds the value in clear.
  for (const auto& [file, bytes] : snapshot(root_))
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("hunter2"), std::string::npos) << file;

  EXPECT_TRUE(delete_secret(*store_, kOrigin, json(R"({"name":"Api.Token"})")));
  EXPECT_EQ(delete_secret(*store_, kOrigin, json(R"({"name":"Api.Token"})")), fail(ErrorCode::not_found));
  EXPECT_EQ(dump_json(*list_secrets(*store_, kOrigin)), R"({"secrets":[]})");
}

TEST_F(VaultTest, SecretValuesAndHostsAreChecked) {
  struct Case {
    std::string body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","value":"x","hosts":["h.example"]})", true},
      {R"({"name":"a","value":")" + std::string(8192, 'v') + R"(","hosts":["h.example"]})", true},
      {R"({"name":"a","value":"caf\u00e9 \u00a0 \u4e2d","hosts":["h.example"]})", true},
      {R"({"name":"a","value":")" + std::string(8193, 'v') + R"(","hosts":["h.example"]})", false},
      {R"({"name":"a","value":"","hosts":["h.example"]})", false},
      {R"({"name":"a","value":"tab\there","hosts":["h.example"]})", false},
      {R"({"name":"a","value":"nl\n","hosts":["h.example"]})", false},
      {R"({"name":"a","value":"del\u007f","hosts":["h.example"]})", false},
      {R"({"name":"a","value":"c1\u0085","hosts":["h.example"]})", false},
      {R"({"name":"a","value":"c1\u009f","hosts":["h.example"]})", false},
      {R"({"name":"a","value":null,"hosts":["h.example"]})", false},
      {R"({"name":"a","value":"x","hosts":[]})", false},
      {R"({"name":"a","value":"x","hosts":["h.example:443"]})", false},
      {R"({"name":"a","value":"x","hosts":["*.com"]})", false},
      {R"({"name":"a","value":"x","hosts":"h.example"})", false},
      {R"({"name":"a","value":"x"})", false},
      {R"({"name":".a","value":"x","hosts":["h.example"]})", false},
      {R"({"name":"a","value":"x","hosts":["h.example"],"other":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto outcome = write_secret(*store_, kOrigin, json(c.body));
    if (c.accepted) EXPECT_TRUE(outcome);
    else EXPECT_EQ(outcome, fail(ErrorCode::invalid_request));
  }
}

TEST_F(VaultTest, SecretAndCertificateCountsAreLimitedPerSite) {
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(put_secret("s" + std::to_string(i), "v"));
  EXPECT_EQ(put_secret("s256", "v"), fail(ErrorCode::vault_full));
  EXPECT_TRUE(put_secret("s17", "replaced"));
  EXPECT_TRUE(put_secret("s256", "v", kOtherOrigin));

  const Json cert = {{"hosts", {"api.example"}},
                     {"certificatePem", fixture("leaf-ec.pem")},
                     {"keyPem", fixture("key-ec-sec1.pem")}};
  for (int i = 0; i < 32; ++i) {
    Json body = cert;
    body["name"] = "c" + std::to_string(i);
    ASSERT_TRUE(write_certificate(*store_, kOrigin, body));
  }
  Json extra = cert;
  extra["name"] = "c32";
  EXPECT_EQ(write_certificate(*store_, kOrigin, extra), fail(ErrorCode::vault_full));
  extra["name"] = "c3";
  EXPECT_TRUE(write_certificate(*store_, kOrigin, extra));
}

// ---------------------------------------------------------------------------------------------
// Certificates

TEST_F(VaultTest, CertificatesAreSummarisedAndTheirPemNeverListed) {
  const std::string cert_pem = fixture("leaf-ec.pem"), key_pem = fixture("key-ec-sec1.pem");
  ASSERT_TRUE(write_certificate(
      *store_, kOrigin,
      Json{{"name", "Client"}, {"hosts", {"mtls.example"}}, {"certificatePem", cert_pem}, {"keyPem", key_pem}}));
  auto listed = list_certificates(*store_, kOrigin);
  ASSERT_TRUE(listed);
  const auto& entry = (*listed)["certificates"][0];
  EXPECT_EQ(entry["name"], "Client");
  EXPECT_EQ(entry["hosts"], OrderedJson({"mtls.example"}));
  EXPECT_NE(entry["subject"].get<std::string>().find("leaf-ec"), std::string::npos);
  EXPECT_EQ(entry["notAfter"], "2126-11-21T03:01:07Z");
  EXPECT_EQ(dump_json(*listed).find("BEGIN"), std::string::npos);

  // Hosts only: the chain and its summary stay.
  ASSERT_TRUE(write_certificate(*store_, kOrigin, json(R"({"name":"Client","hosts":["new.example"]})")));
  auto map = load_site_certificates(*store_, kOrigin);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("Client").certificate_pem, cert_pem);
  EXPECT_EQ(map->at("Client").key_pem, key_pem);
  EXPECT_EQ(map->at("Client").hosts, std::vector<std::string>{"new.example"});

  struct Case {
    Json body;
    ErrorCode code;
  };
  const std::vector<Case> refused = {
      {{{"name", "x"}, {"hosts", {"a.example"}}}, ErrorCode::not_found},
      {{{"name", "x"}, {"hosts", {"a.example"}}, {"certificatePem", cert_pem}}, ErrorCode::invalid_request},
      {{{"name", "x"}, {"hosts", {"a.example"}}, {"keyPem", key_pem}}, ErrorCode::invalid_request},
      {{{"name", "x"}, {"hosts", {"a.example"}}, {"certificatePem", cert_pem}, {"keyPem", fixture("key-rsa-pkcs1.pem")}},
       ErrorCode::client_certificate_invalid},
      {{{"name", "x"}, {"hosts", {"a.example"}}, {"certificatePem", "junk"}, {"keyPem", key_pem}},
       ErrorCode::client_certificate_invalid},
      {{{"name", "x"}, {"hosts", {"a.example"}}, {"certificatePem", std::string(65537, 'a')}, {"keyPem", key_pem}},
       ErrorCode::request_too_large},
      {{{"name", "x"}, {"hosts", {"a.example"}}, {"certificatePem", cert_pem}, {"keyPem", std::string(65537, 'a')}},
       ErrorCode::request_too_large},
  };
  const auto before = snapshot(vault_dir_);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump().substr(0, 80));
    EXPECT_EQ(write_certificate(*store_, kOrigin, c.body), fail(c.code));
  }
  EXPECT_EQ(snapshot(vault_dir_), before);

  EXPECT_TRUE(delete_certificate(*store_, kOrigin, json(R"({"name":"Client"})")));
  EXPECT_EQ(delete_certificate(*store_, kOrigin, json(R"({"name":"Client"})")), fail(ErrorCode::not_found));
}

}  // namespace
}  // namespace qf::vault
