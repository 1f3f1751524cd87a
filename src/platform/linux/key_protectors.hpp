// The key protectors of Linux. A sealed blob starts with the tag of the protector that sealed it,
// a line of its own ("secret-service:1\n", "user-file:1\n"), and only that protector ever opens
// it: opening never falls back to another protector.
//
//   - Secret Service (the desktop keyring on the session bus): a random 32-byte wrapping key is
//     stored as an item of the user's default keyring; the blob holds the vault key sealed with
//     AES-256-GCM under it.
//   - User file (headless machines without a Secret Service): a random wrapping key in a 0600 file
//     of the user's own in a 0700 directory; the machine id and the uid are bound into the
//     associated data.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "platform/key_protector.hpp"

namespace qf::platform {

// The tag line of `blob` without its line feed; nullopt when the blob has no tag line.
std::optional<std::string_view> protector_tag(std::span<const std::uint8_t> blob);

// Helpers of the protectors: `tag` + "\n" + `payload`, and the payload of a blob whose tag is `tag`.
Bytes tagged_blob(std::string_view tag, std::span<const std::uint8_t> payload);
std::optional<std::span<const std::uint8_t>> tagged_payload(std::span<const std::uint8_t> blob, std::string_view tag);

inline constexpr std::string_view kSecretServiceTag = "secret-service:1";
inline constexpr std::string_view kUserFileTag = "user-file:1";

// Where the user-file protector keeps its wrapping key and what it binds into the sealed blob.
struct UserFileSettings {
  std::filesystem::path directory;  // $XDG_CONFIG_HOME/Quillforge/LocalAgent, made 0700
  std::string machine_id;           // contents of /etc/machine-id, trimmed; must not be empty
  std::uint32_t uid = 0;
};

// The settings of the current process: XDG_CONFIG_HOME (when absolute) or $HOME/.config, the
// machine id from /etc/machine-id (or /var/lib/dbus/machine-id) and getuid(). nullopt when no
// home or machine id can be found.
std::optional<UserFileSettings> current_user_file_settings();

std::unique_ptr<KeyProtector> make_user_file_protector(UserFileSettings settings);

struct SecretServiceSettings {
  // Bound on reaching the service (bus connection and session set-up): a missing or dead bus
  // must not stall the first vault call.
  std::chrono::milliseconds probe_timeout{3000};
  // Bound on one store or lookup once the service answered (leaves time for an unlock prompt).
  std::chrono::milliseconds call_timeout{25000};
};

// The Secret Service protector. Its `protect` answers "vault_key_unavailable" when the service
// refuses or fails; `available` tells whether a service answers at all.
class SecretServiceProtector : public KeyProtector {
 public:
  // True when a Secret Service answers on the session bus within the probe timeout. Without a
  // session bus address (DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus) nothing is tried.
  virtual bool available() = 0;
};

std::unique_ptr<SecretServiceProtector> make_secret_service_protector(SecretServiceSettings settings = {});

// The protector of the agent: `protect` uses the Secret Service when one answers and the user
// file otherwise; `unprotect` uses exactly the protector named by the blob's tag.
std::unique_ptr<KeyProtector> make_user_key_protector(std::unique_ptr<SecretServiceProtector> secret_service,
                                                      std::unique_ptr<KeyProtector> user_file);

}  // namespace qf::platform
