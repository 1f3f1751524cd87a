#include "crypto/aead.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace qf::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::optional<Bytes> aes256gcm_seal(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> plaintext) {
  if (!fits_int(aad.size()) || !fits_int(plaintext.size())) return std::nullopt;
  CipherCtx ctx = new_ctx();
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return std::nullopt;
  Bytes out(plaintext.size() + kAeadTagBytes);
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagBytes),
                          out.data() + plaintext.size()) != 1)
    return std::nullopt;
  return out;
}

bool aes256gcm_open_into(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < kAeadTagBytes || !fits_int(aad.size()) || !fits_int(sealed.size())) return false;
  const std::size_t n = sealed.size() - kAeadTagBytes;
  if (out.size() != n) return false;
  CipherCtx ctx = new_ctx();
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return false;
  // The tag is given before decrypting; EVP_DecryptFinal_ex compares it in constant time.
  std::array<std::uint8_t, kAeadTagBytes> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagBytes), tag.data()) != 1)
    return false;
  int len = 0;
  bool ok = aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  ok = ok && (n == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) == 1);
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) == 1;
  if (!ok) wipe(out);
  return ok;
}

std::optional<Bytes> aes256gcm_open(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kAeadTagBytes) return std::nullopt;
  Bytes out(sealed.size() - kAeadTagBytes);
  if (!aes256gcm_open_into(key, nonce, aad, sealed, out)) return std::nullopt;
  return out;
}

}  // namespace qf::crypto
