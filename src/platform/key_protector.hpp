// Protection of the vault key for the current user, so that another user account or another
// machine cannot recover it from the sealed key file.
//
// Opening never makes a new key: a blob that cannot be opened is an error, never replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"

namespace qf::platform {

class KeyProtector {
 public:
  virtual ~KeyProtector() = default;

  // Seals `secret` for the current user, bound to `label`.
  // Any failure: "vault_key_unavailable".
  virtual Result<Bytes> protect(std::span<const std::uint8_t> secret, std::string_view label) = 0;

  // Opens a blob sealed by `protect` with the same label. A blob of another protector, a missing
  // or different wrapping key, or a failed authentication: "vault_key_unavailable".
  virtual Result<Bytes> unprotect(std::span<const std::uint8_t> blob, std::string_view label) = 0;
};

// The protector of the current user on this system. On Linux: the Secret Service when one answers,
// else the user file (platform/linux/key_protectors.hpp).
std::unique_ptr<KeyProtector> make_default_key_protector();

}  // namespace qf::platform
