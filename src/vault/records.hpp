// Plain records kept in a site's secrets and certificates files. Shared by the vault store, its
// endpoints and the code that uses secrets and certificates in outgoing requests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qf::vault {

// One stored secret. `hosts` holds normalised host patterns (secrets/references.hpp).
struct SecretRecord {
  std::string value;
  std::vector<std::string> hosts;
  std::string updated_at;

  friend bool operator==(const SecretRecord&, const SecretRecord&) = default;
};

// One stored client certificate: the PEM chain (leaf first) and the PEM key of the leaf, with the
// leaf's subject and validity end as summarised when it was written.
struct CertificateRecord {
  std::string certificate_pem;
  std::string key_pem;
  std::vector<std::string> hosts;
  std::string subject;
  std::optional<std::string> not_after;
  std::string updated_at;

  friend bool operator==(const CertificateRecord&, const CertificateRecord&) = default;
};

// Maps keyed by name, kept in ascending byte order of the names.
using SecretMap = std::map<std::string, SecretRecord, std::less<>>;
using CertificateMap = std::map<std::string, CertificateRecord, std::less<>>;

}  // namespace qf::vault
