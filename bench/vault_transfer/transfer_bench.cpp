// Times export and import of a populated vault in a temporary directory: sites x documents of a
// given size, plus secrets. Prints one "name ms" line per figure and the export file's path.
// Usage: bench_vault_transfer [sites] [documents per site] [document KiB] [secrets per site]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "platform/linux/key_protectors.hpp"
#include "vault/endpoints.hpp"
#include "vault/transfer.hpp"

namespace fs = std::filesystem;
using namespace qf;

namespace {

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::unique_ptr<vault::VaultStore> store_at(const fs::path& root, const std::string& name) {
  return std::make_unique<vault::VaultStore>(
      root / name, SystemClock::instance(),
      platform::make_user_file_protector({root / ("config-" + name), "bench-" + name, ::getuid()}));
}

}  // namespace

int main(int argc, char** argv) {
  const int sites = argc > 1 ? std::atoi(argv[1]) : 8;
  const int documents = argc > 2 ? std::atoi(argv[2]) : 16;
  const int kib = argc > 3 ? std::atoi(argv[3]) : 16;
  const int secrets = argc > 4 ? std::atoi(argv[4]) : 16;
  std::string pattern = (fs::temp_directory_path() / "qf-transfer-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  // Removes the vaults when the run fails; a successful run leaves the file for the reference.
  struct Cleanup {
    fs::path dir;
    bool keep = false;
    ~Cleanup() {
      if (!keep) fs::remove_all(dir);
    }
  } cleanup{root};

  auto source = store_at(root, "source");
  const Json data = std::string(static_cast<std::size_t>(kib) * 1024, 'x');
  for (int s = 0; s < sites; ++s) {
    const std::string origin = "https://site" + std::to_string(s) + ".example";
    for (int d = 0; d < documents; ++d) {
      auto written = vault::write_document(
          *source, origin, Json{{"name", "doc" + std::to_string(d)}, {"baseRevision", 0u}, {"data", data}});
      if (!written) return std::fprintf(stderr, "write: %s\n", written.error().text().data()), 1;
    }
    for (int k = 0; k < secrets; ++k) {
      auto written = vault::write_secret(
          *source, origin, Json{{"name", "secret" + std::to_string(k)}, {"value", "value"}, {"hosts", {"a.example"}}});
      if (!written) return std::fprintf(stderr, "write: %s\n", written.error().text().data()), 1;
    }
  }

  const fs::path file = root / "vault.qfvtx";
  const std::string password = "bench password";
  bool ok = true;
  double export_ms = median_ms(3, [&] { ok = ok && vault::transfer::export_vault(*source, password, file).has_value(); });
  auto target = store_at(root, "target");
  double import_ms = median_ms(3, [&] { ok = ok && vault::transfer::import_vault(*target, password, file).has_value(); });
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 12> nonce{};
  double kdf_ms = median_ms(3, [&] { ok = ok && vault::transfer::seal_bundle(password, "{}", {}, salt, nonce).has_value(); });
  if (!ok) {
    std::fprintf(stderr, "export or import failed\n");
    return 1;
  }

  std::printf("vault %d sites x %d documents of %d KiB + %d secrets; file %ju bytes\n", sites, documents, kib,
              secrets, static_cast<std::uintmax_t>(fs::file_size(file)));
  std::printf("export_ms %.1f\nimport_ms %.1f\nargon2id_ms %.1f\nfile %s\n", export_ms, import_ms, kdf_ms,
              file.c_str());
  cleanup.keep = true;
  return 0;
}
