// Moving a vault to another machine or user account: every site's documents, secrets and client
// certificates sealed into one password-protected file (extension "qfvtx"), and reading such a
// file back into a vault. Free of any user interface: the window and the command line ask for the
// file and the password, call `export_vault` / `import_vault` and show the texts below.
//
// File layout (integers little-endian):
//   0   5  "QFVTX"
//   5   1  format version 1
//   6   4  Argon2id memory cost in KiB (written: 65,536)
//   10  4  Argon2id iterations (written: 3)
//   14  4  Argon2id parallelism (written: 1)
//   18  16 salt
//   34  12 nonce
//   46  n  AES-256-GCM ciphertext of the bundle JSON, then its 16-byte tag
// The key is Argon2id (version 0x13) of the password's UTF-8 bytes with the salt and the three
// parameters; the 34 header bytes (offsets 0 to 33) are the associated data, so a changed magic,
// version, parameter or salt byte fails authentication like a wrong password.
//
// Bundle: {"format":"quillforge-vault-export","version":1,"createdAt":...,"sites":[{"origin",
// "documents":[{"name","updatedAt","data"}...],"secrets":{name:SecretRecord},"certificates":
// {name:CertificateRecord}}...]}, sites in ascending SiteId order, documents by name.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "shell/texts.hpp"
#include "vault/store.hpp"

namespace qf::vault::transfer {

using shell::Language;

inline constexpr std::string_view kFileExtension = "qfvtx";
inline constexpr std::string_view kMagic = "QFVTX";
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderBytes = 46;           // up to and including the nonce
inline constexpr std::size_t kAuthenticatedHeaderBytes = 34;  // magic to salt

// Argon2id cost written by export, and the bounds import accepts.
struct KdfParams {
  std::uint32_t memory_kib = 65536;
  std::uint32_t iterations = 3;
  std::uint32_t parallelism = 1;
};
inline constexpr std::uint32_t kMaxMemoryKib = 262144;
inline constexpr std::uint32_t kMaxIterations = 10;
inline constexpr std::uint32_t kMaxParallelism = 4;

// Password rules: export wants at least 8 characters (Unicode scalar values); both directions
// refuse more than 1,024 bytes.
inline constexpr std::size_t kMinExportPasswordChars = 8;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
// Files larger than this are refused before they are read.
inline constexpr std::uint64_t kMaxFileBytes = 268435456;

// Number of Unicode scalar values in `password` (an ill-formed sequence counts as one).
std::size_t password_characters(std::string_view password);
// True when `password` may protect an export: 8 characters at least and 1,024 bytes at most.
bool export_password_acceptable(std::string_view password);

struct Counts {
  std::size_t sites = 0;
  std::size_t documents = 0;
  std::size_t secrets = 0;
  std::size_t certificates = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

struct ExportSummary {
  Counts counts;
  // Site directories that could not be named (no origin record) but held records.
  std::size_t skipped = 0;
};

struct ImportSummary {
  Counts counts;  // the bundle's own counts: every one of them was written
};

// Writes every site of the vault to `file` (replaced atomically), protected by `password`.
// Holds the vault lock while it reads. Errors: "transfer_password_weak", "vault_unavailable",
// "vault_key_unavailable", "vault_corrupt".
Result<ExportSummary> export_vault(VaultStore& store, std::string_view password, const std::filesystem::path& file);

// Reads `file`, checks it entirely, then merges it into the vault under the vault lock: bundle
// documents replace or add documents (revision raised by one, or 1), bundle secrets and
// certificates replace those of the same name; everything else stays. Members of the bundle that
// it does not know are ignored at every level: checked as JSON, never built. Only a regular file
// is read ("vault_unavailable" for a pipe or a device, without waiting on it). Errors:
// "transfer_file_invalid", "transfer_password_invalid", "vault_full" (nothing written),
// "vault_unavailable", "vault_key_unavailable", "vault_corrupt".
Result<ImportSummary> import_vault(VaultStore& store, std::string_view password, const std::filesystem::path& file);

// The file's bytes for a bundle text with the given salt and nonce (fresh ones in export). Any
// cipher or key-derivation failure: "vault_corrupt".
Result<Bytes> seal_bundle(std::string_view password, std::string_view bundle, const KdfParams& params,
                          std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t, 12> nonce);
// The bundle text of a file's bytes: header checks ("transfer_file_invalid"), then key derivation
// and authentication ("transfer_password_invalid").
Result<std::string> open_bundle(std::string_view password, std::span<const std::uint8_t> file);

// "quillforge-vault-YYYY-MM-DD.qfvtx" for the UTC date of `now`.
std::string default_file_name(std::chrono::system_clock::time_point now);

// The texts of the export and import dialogs, messages and summaries, in English and Russian.
enum class Text {
  export_menu_item,
  import_menu_item,
  export_title,
  import_title,
  export_intro,
  import_intro,
  password_label,
  repeat_label,
  ok_button,
  cancel_button,
  too_short,  // with {min}; see too_short_text
  mismatch,
  file_type_name,
  export_summary,  // with placeholders; see summary_text
  import_summary,
  skipped_note,
  wrong_password,
  bad_file,
  vault_full,
  key_unavailable,
  vault_error,
};
// The text as written, placeholders ({min}, {sites}, ...) unreplaced.
std::string_view text(Language language, Text id);

// "Use at least 8 characters." in the given language.
std::string too_short_text(Language language);
// The export summary, followed by a blank line and the skipped note when sites were skipped.
std::string summary_text(Language language, const ExportSummary& summary);
std::string summary_text(Language language, const ImportSummary& summary);
// The message shown for a failed export or import: wrong password, bad file, vault full, key
// unavailable, or the general vault error for every other code.
std::string_view error_message(Language language, const ApiError& error);

}  // namespace qf::vault::transfer
