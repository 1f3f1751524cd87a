// The vault key's protector on Windows: DPAPI for the current user. The protected blob is what
// CryptProtectData returns, stored as it is; the label is passed as the optional entropy.
#include "platform/key_protector.hpp"

#include <windows.h>
#include <dpapi.h>

namespace qf::platform {
namespace {

DATA_BLOB blob_of(std::span<const std::uint8_t> bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

// Takes the system's output buffer, copies it and frees it.
Bytes take(DATA_BLOB& out) {
  Bytes bytes(out.pbData, out.pbData + out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

class DpapiProtector final : public KeyProtector {
 public:
  Result<Bytes> protect(std::span<const std::uint8_t> secret, std::string_view label) override {
    DATA_BLOB in = blob_of(secret);
    DATA_BLOB entropy = blob_of(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return fail(ErrorCode::vault_key_unavailable);
    return take(out);
  }

  Result<Bytes> unprotect(std::span<const std::uint8_t> blob, std::string_view label) override {
    DATA_BLOB in = blob_of(blob);
    DATA_BLOB entropy = blob_of(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return fail(ErrorCode::vault_key_unavailable);
    return take(out);
  }
};

}  // namespace

std::unique_ptr<KeyProtector> make_default_key_protector() { return std::make_unique<DpapiProtector>(); }

}  // namespace qf::platform
