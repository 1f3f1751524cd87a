#include "platform/linux/key_protectors.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <unistd.h>

namespace qf::platform {
namespace {

constexpr std::size_t kMaxTagBytes = 64;

// Seals with the Secret Service when one answers, else with the user file; opens with the
// protector the blob names.
class UserKeyProtector final : public KeyProtector {
 public:
  UserKeyProtector(std::unique_ptr<SecretServiceProtector> secret_service, std::unique_ptr<KeyProtector> user_file)
      : secret_service_(std::move(secret_service)), user_file_(std::move(user_file)) {}

  Result<Bytes> protect(std::span<const std::uint8_t> secret, std::string_view label) override {
    if (secret_service_ && secret_service_->available()) return secret_service_->protect(secret, label);
    if (!user_file_) return fail(ErrorCode::vault_key_unavailable);
    return user_file_->protect(secret, label);
  }

  Result<Bytes> unprotect(std::span<const std::uint8_t> blob, std::string_view label) override {
    auto tag = protector_tag(blob);
    if (tag == kSecretServiceTag && secret_service_) return secret_service_->unprotect(blob, label);
    if (tag == kUserFileTag && user_file_) return user_file_->unprotect(blob, label);
    return fail(ErrorCode::vault_key_unavailable);
  }

 private:
  std::unique_ptr<SecretServiceProtector> secret_service_;
  std::unique_ptr<KeyProtector> user_file_;
};

// Sealing always fails: the user file's settings could not be determined.
class UnavailableProtector final : public KeyProtector {
 public:
  Result<Bytes> protect(std::span<const std::uint8_t>, std::string_view) override {
    return fail(ErrorCode::vault_key_unavailable);
  }
  Result<Bytes> unprotect(std::span<const std::uint8_t>, std::string_view) override {
    return fail(ErrorCode::vault_key_unavailable);
  }
};

std::optional<std::string> read_machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id)) {
      auto not_space = [](unsigned char c) { return c > ' '; };
      id.erase(id.begin(), std::find_if(id.begin(), id.end(), not_space));
      id.erase(std::find_if(id.rbegin(), id.rend(), not_space).base(), id.end());
      if (!id.empty()) return id;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home && std::filesystem::path(home).is_absolute()) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> protector_tag(std::span<const std::uint8_t> blob) {
  auto end = std::find(blob.begin(), blob.begin() + std::min(blob.size(), kMaxTagBytes + 1), std::uint8_t{'\n'});
  if (end == blob.end() || end == blob.begin() || static_cast<std::size_t>(end - blob.begin()) > kMaxTagBytes)
    return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(blob.data()), static_cast<std::size_t>(end - blob.begin()));
}

Bytes tagged_blob(std::string_view tag, std::span<const std::uint8_t> payload) {
  Bytes out(tag.begin(), tag.end());
  out.push_back('\n');
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::span<const std::uint8_t>> tagged_payload(std::span<const std::uint8_t> blob, std::string_view tag) {
  if (protector_tag(blob) != tag) return std::nullopt;
  return blob.subspan(tag.size() + 1);
}

std::optional<UserFileSettings> current_user_file_settings() {
  auto base = config_home();
  auto machine_id = read_machine_id();
  if (!base || !machine_id) return std::nullopt;
  return UserFileSettings{*base / "Quillforge" / "LocalAgent", std::move(*machine_id),
                          static_cast<std::uint32_t>(::getuid())};
}

std::unique_ptr<KeyProtector> make_user_key_protector(std::unique_ptr<SecretServiceProtector> secret_service,
                                                      std::unique_ptr<KeyProtector> user_file) {
  return std::make_unique<UserKeyProtector>(std::move(secret_service), std::move(user_file));
}

std::unique_ptr<KeyProtector> make_default_key_protector() {
  auto settings = current_user_file_settings();
  std::unique_ptr<KeyProtector> user_file =
      settings ? make_user_file_protector(std::move(*settings)) : std::make_unique<UnavailableProtector>();
  return make_user_key_protector(make_secret_service_protector(), std::move(user_file));
}

}  // namespace qf::platform
