// The record-file reader under a fixed key: the input, sealed as a document, secrets or
// certificates record (or, for one in four inputs, taken as the file itself), is written to a
// record file and read back through the store.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "vault/store.hpp"

namespace fs = std::filesystem;
using qf::vault::RecordKind;
using qf::vault::VaultStore;

namespace {

struct Fixture {
  fs::path dir;
  qf::vault::VaultKey key;
  std::array<std::uint8_t, 12> nonce{};
  std::unique_ptr<VaultStore> store;
  qf::vault::Site site;

  Fixture() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("qf-fuzz-vault-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
    key = qf::vault::VaultKey(std::span<const std::uint8_t, 32>(raw));
    store = std::make_unique<VaultStore>(dir, qf::SystemClock::instance(), nullptr);
    site = {dir, qf::vault::site_id("https://fuzz.example")};
  }
  ~Fixture() { fs::remove_all(dir); }
};

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  static constexpr RecordKind kKinds[] = {RecordKind::doc, RecordKind::secrets, RecordKind::certificates,
                                          RecordKind::doc};
  static constexpr const char* kFiles[] = {"doc-d.qfvt", "secrets.qfvt", "certificates.qfvt", "doc-d.qfvt"};
  const RecordKind kind = kKinds[mode];
  const fs::path path = f.dir / kFiles[mode];
  if (mode == 3) {
    write_file(path, body);
  } else {
    auto sealed = VaultStore::seal_with_nonce(f.key, f.nonce, f.site.id, kind, kind == RecordKind::doc ? "d" : "",
                                              body);
    QF_FUZZ_CHECK(sealed.has_value());
    write_file(path, *sealed);
  }

  auto lock = f.store->lock();
  switch (kind) {
    case RecordKind::doc:
      if (auto doc = f.store->read_document(lock, f.key, f.site, "d"); doc && *doc) {
        // What a read answers as the document's data is one JSON value.
        QF_FUZZ_CHECK(qf::parse_json_strict((*doc)->data).has_value());
      }
      break;
    case RecordKind::secrets:
      (void)f.store->load_secrets(lock, f.key, f.site);
      break;
    default:
      (void)f.store->load_certificates(lock, f.key, f.site);
      break;
  }
  return 0;
}
