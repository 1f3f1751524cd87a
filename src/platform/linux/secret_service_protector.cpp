// The Secret Service key protector: the wrapping key is an item of the user's default keyring
// (org.freedesktop.secrets on the session bus); the sealed blob holds only its id.
//
// Blob payload: 16-byte item id, 12-byte nonce, AES-256-GCM sealing of the secret under the
// wrapping key; the associated data binds the label, the tag and the item id.
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <libsecret/secret.h>

#include "crypto/aead.hpp"
#include "platform/linux/key_protectors.hpp"

namespace qf::platform {
namespace {

constexpr std::size_t kIdBytes = 16;
constexpr const char* kItemLabel = "Quillforge Local Agent vault key";
constexpr const char* kIdAttribute = "key-id";

const SecretSchema* wrapping_key_schema() {
  static const SecretSchema schema = {
      "org.quillforge.LocalAgent.VaultWrappingKey",
      SECRET_SCHEMA_NONE,
      {{kIdAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// A GCancellable that a watchdog thread cancels once `timeout` has passed, bounding the
// synchronous libsecret calls that take it.
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), watchdog_([this, timeout] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, timeout, [this] { return finished_; })) g_cancellable_cancel(cancellable_);
        }) {}
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;
  ~CancelAfter() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread watchdog_;
};

// Frees a GError when dropped.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
};

// True when the process can name a session bus without starting one: GDBus would otherwise try
// to autolaunch a bus, which is pointless without a desktop.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

Bytes associated_data(std::string_view label, std::span<const std::uint8_t> id) {
  std::string aad;
  aad.append(label).push_back('\0');
  aad.append(kSecretServiceTag).push_back('\0');
  aad.append(hex_lower(id));
  return Bytes(aad.begin(), aad.end());
}

class SecretServiceKeyProtector final : public SecretServiceProtector {
 public:
  explicit SecretServiceKeyProtector(SecretServiceSettings settings) : settings_(settings) {}

  // Answers when the service is reachable and has a default collection to store into; a service
  // started on demand without any keyring (a headless session) does not count.
  bool available() override {
    if (!session_bus_known()) return false;
    CancelAfter deadline(settings_.probe_timeout);
    ErrorSlot err;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &err.error);
    if (!service) return false;
    ErrorSlot alias_err;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &alias_err.error);
    g_object_unref(service);
    if (!collection) return false;
    g_object_unref(collection);
    return true;
  }

  Result<Bytes> protect(std::span<const std::uint8_t> secret, std::string_view label) override {
    std::array<std::uint8_t, kIdBytes> id{};
    crypto::SecretBytes<crypto::kAeadKeyBytes> wrap;
    std::array<std::uint8_t, crypto::kAeadNonceBytes> nonce{};
    if (!random_bytes(id) || !random_bytes(wrap.mutable_view()) || !random_bytes(nonce))
      return fail(ErrorCode::vault_key_unavailable);
    auto sealed = crypto::aes256gcm_seal(wrap.view(), nonce, associated_data(label, id), secret);
    if (!sealed) return fail(ErrorCode::vault_key_unavailable);

    std::string wrap_hex = hex_lower(wrap.view());
    std::string id_hex = hex_lower(id);
    bool stored;
    {
      CancelAfter deadline(settings_.call_timeout);
      ErrorSlot err;
      stored = secret_password_store_sync(wrapping_key_schema(), SECRET_COLLECTION_DEFAULT, kItemLabel,
                                          wrap_hex.c_str(), deadline.get(), &err.error, kIdAttribute, id_hex.c_str(),
                                          nullptr);
    }
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(wrap_hex.data()), wrap_hex.size()));
    if (!stored) return fail(ErrorCode::vault_key_unavailable);

    Bytes payload(id.begin(), id.end());
    payload.insert(payload.end(), nonce.begin(), nonce.end());
    payload.insert(payload.end(), sealed->begin(), sealed->end());
    return tagged_blob(kSecretServiceTag, payload);
  }

  Result<Bytes> unprotect(std::span<const std::uint8_t> blob, std::string_view label) override {
    auto payload = tagged_payload(blob, kSecretServiceTag);
    if (!payload || payload->size() < kIdBytes + crypto::kAeadNonceBytes + crypto::kAeadTagBytes ||
        !session_bus_known())
      return fail(ErrorCode::vault_key_unavailable);
    auto id = payload->first<kIdBytes>();
    std::string id_hex = hex_lower(id);

    gchar* wrap_hex;
    {
      CancelAfter deadline(settings_.call_timeout);
      ErrorSlot err;
      wrap_hex = secret_password_lookup_sync(wrapping_key_schema(), deadline.get(), &err.error, kIdAttribute,
                                             id_hex.c_str(), nullptr);
    }
    if (!wrap_hex) return fail(ErrorCode::vault_key_unavailable);
    crypto::SecretBytes<crypto::kAeadKeyBytes> wrap;
    bool decoded = hex_decode(wrap_hex, wrap.mutable_view());
    secret_password_free(wrap_hex);
    if (!decoded) return fail(ErrorCode::vault_key_unavailable);

    auto nonce = payload->subspan(kIdBytes).first<crypto::kAeadNonceBytes>();
    auto opened = crypto::aes256gcm_open(wrap.view(), nonce, associated_data(label, id),
                                         payload->subspan(kIdBytes + crypto::kAeadNonceBytes));
    if (!opened) return fail(ErrorCode::vault_key_unavailable);
    return std::move(*opened);
  }

 private:
  SecretServiceSettings settings_;
};

}  // namespace

std::unique_ptr<SecretServiceProtector> make_secret_service_protector(SecretServiceSettings settings) {
  return std::make_unique<SecretServiceKeyProtector>(settings);
}

}  // namespace qf::platform
