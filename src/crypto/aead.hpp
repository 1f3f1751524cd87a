// AES-256-GCM sealing of small byte strings with caller-supplied nonce and associated data. Used
// by the vault's record files and by the key protectors that wrap the vault key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/encoding.hpp"

namespace qf::crypto {

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 12;
inline constexpr std::size_t kAeadTagBytes = 16;

using AeadKey = std::span<const std::uint8_t, kAeadKeyBytes>;
using AeadNonce = std::span<const std::uint8_t, kAeadNonceBytes>;

// Ciphertext followed by the 16-byte tag; nullopt when the cipher fails.
std::optional<Bytes> aes256gcm_seal(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> plaintext);

// Verifies and decrypts ciphertext-with-tag; nullopt when the input is shorter than a tag, the
// tag does not verify (compared in constant time by the cipher) or the cipher fails. No partial
// plaintext survives a failure.
std::optional<Bytes> aes256gcm_open(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> sealed);

// aes256gcm_open writing the plaintext to `out`, which holds exactly sealed.size() - 16 bytes
// and does not overlap `sealed`; false (and `out` wiped) when aes256gcm_open gives nullopt.
bool aes256gcm_open_into(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

// Bytes of a text, for building associated data.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites memory in a way the compiler may not elide.
void wipe(std::span<std::uint8_t> bytes);
inline void wipe(Bytes& bytes) { wipe(std::span<std::uint8_t>(bytes)); }

// A fixed-size secret that wipes itself when destroyed.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { wipe(bytes_); }

  std::span<const std::uint8_t, N> view() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_view() { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace qf::crypto
