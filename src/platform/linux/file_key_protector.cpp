// The user-file key protector: for machines where no Secret Service answers.
//
// The wrapping key lives in <directory>/vault-wrapping.key, a 0600 file owned by the user in a
// 0700 directory: "QFWK", version 1, a 16-byte key id, the 32-byte wrapping key. A sealed blob is
// the tag line, the key id, a 12-byte nonce and the AES-256-GCM sealing of the secret; the
// associated data binds the label, the tag, the machine id, the uid and the key id, so a blob
// moved to another machine or account does not open even with a copy of the wrapping key file.
#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/aead.hpp"
#include "platform/durable_file.hpp"
#include "platform/linux/key_protectors.hpp"

namespace qf::platform {
namespace {

constexpr std::string_view kWrapFileName = "vault-wrapping.key";
constexpr std::string_view kWrapMagic = "QFWK";
constexpr std::uint8_t kWrapVersion = 1;
constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kWrapFileBytes = kWrapMagic.size() + 1 + kIdBytes + crypto::kAeadKeyBytes;

struct WrappingKey {
  std::array<std::uint8_t, kIdBytes> id{};
  crypto::SecretBytes<crypto::kAeadKeyBytes> key;
};

enum class WrapRead { found, missing, refused };

class UserFileProtector final : public KeyProtector {
 public:
  explicit UserFileProtector(UserFileSettings settings) : settings_(std::move(settings)) {}

  Result<Bytes> protect(std::span<const std::uint8_t> secret, std::string_view label) override {
    if (settings_.machine_id.empty() || !prepare_directory()) return fail(ErrorCode::vault_key_unavailable);
    WrappingKey wrap;
    if (!load_or_create(wrap)) return fail(ErrorCode::vault_key_unavailable);

    std::array<std::uint8_t, crypto::kAeadNonceBytes> nonce{};
    if (!random_bytes(nonce)) return fail(ErrorCode::vault_key_unavailable);
    auto sealed = crypto::aes256gcm_seal(wrap.key.view(), nonce, associated_data(label, wrap.id), secret);
    if (!sealed) return fail(ErrorCode::vault_key_unavailable);
    Bytes payload(wrap.id.begin(), wrap.id.end());
    payload.insert(payload.end(), nonce.begin(), nonce.end());
    payload.insert(payload.end(), sealed->begin(), sealed->end());
    return tagged_blob(kUserFileTag, payload);
  }

  Result<Bytes> unprotect(std::span<const std::uint8_t> blob, std::string_view label) override {
    auto payload = tagged_payload(blob, kUserFileTag);
    if (!payload || payload->size() < kIdBytes + crypto::kAeadNonceBytes + crypto::kAeadTagBytes ||
        settings_.machine_id.empty())
      return fail(ErrorCode::vault_key_unavailable);
    WrappingKey wrap;
    if (read_wrapping_key(wrap) != WrapRead::found ||
        !std::equal(wrap.id.begin(), wrap.id.end(), payload->begin()))
      return fail(ErrorCode::vault_key_unavailable);
    auto nonce = payload->subspan(kIdBytes).first<crypto::kAeadNonceBytes>();
    auto opened = crypto::aes256gcm_open(wrap.key.view(), nonce, associated_data(label, wrap.id),
                                         payload->subspan(kIdBytes + crypto::kAeadNonceBytes));
    if (!opened) return fail(ErrorCode::vault_key_unavailable);
    return std::move(*opened);
  }

 private:
  std::filesystem::path wrap_path() const { return settings_.directory / kWrapFileName; }

  Bytes associated_data(std::string_view label, std::span<const std::uint8_t> id) const {
    std::string aad;
    aad.append(label).push_back('\0');
    aad.append(kUserFileTag).push_back('\0');
    aad.append(settings_.machine_id).push_back('\0');
    aad.append(std::to_string(settings_.uid)).push_back('\0');
    aad.append(hex_lower(id));
    return Bytes(aad.begin(), aad.end());
  }

  // The directory must be the user's own and closed to others; it is created 0700 and a too
  // open mode is narrowed.
  bool prepare_directory() const {
    if (!create_directories_durably(settings_.directory, 0700)) return false;
    struct stat st {};
    if (::lstat(settings_.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != settings_.uid)
      return false;
    return (st.st_mode & 077) == 0 || ::chmod(settings_.directory.c_str(), 0700) == 0;
  }

  WrapRead read_wrapping_key(WrappingKey& out) const {
    int fd = ::open(wrap_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? WrapRead::missing : WrapRead::refused;
    std::array<std::uint8_t, kWrapFileBytes + 1> buf{};
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == settings_.uid && (st.st_mode & 077) == 0;
    std::optional<std::size_t> got = ok ? read_fully(fd, buf) : std::nullopt;
    ::close(fd);
    ok = ok && got == kWrapFileBytes && std::equal(kWrapMagic.begin(), kWrapMagic.end(), buf.begin()) &&
         buf[kWrapMagic.size()] == kWrapVersion;
    if (ok) {
      auto body = std::span(buf).subspan(kWrapMagic.size() + 1);
      std::copy_n(body.begin(), kIdBytes, out.id.begin());
      std::copy_n(body.begin() + kIdBytes, crypto::kAeadKeyBytes, out.key.mutable_view().begin());
    }
    crypto::wipe(buf);
    return ok ? WrapRead::found : WrapRead::refused;
  }

  // Uses the existing wrapping key; makes one only when there is no file at all, and never
  // replaces a file that exists (even an unreadable one).
  bool load_or_create(WrappingKey& out) const {
    switch (read_wrapping_key(out)) {
      case WrapRead::found:
        return true;
      case WrapRead::refused:
        return false;
      case WrapRead::missing:
        break;
    }
    std::array<std::uint8_t, kWrapFileBytes> file{};
    std::copy(kWrapMagic.begin(), kWrapMagic.end(), file.begin());
    file[kWrapMagic.size()] = kWrapVersion;
    bool ok = random_bytes(std::span(file).subspan(kWrapMagic.size() + 1));
    WriteOutcome written = ok ? write_file_durably(wrap_path(), file, Placement::create_new, 0600) : WriteOutcome::failed;
    crypto::wipe(file);
    // Another process may have created it first: use whichever file won.
    return written != WriteOutcome::failed && read_wrapping_key(out) == WrapRead::found;
  }

  UserFileSettings settings_;
};

}  // namespace

std::unique_ptr<KeyProtector> make_user_file_protector(UserFileSettings settings) {
  return std::make_unique<UserFileProtector>(std::move(settings));
}

}  // namespace qf::platform
